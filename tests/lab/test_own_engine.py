"""The README's "Your own engine on this machine", run as it stands: its
first block (the stand-ins on addresses it adds to loopback, the engine's
own folder, scripts/run.sh, and after the engine's stop the stand-ins' stop)
and its second (log in, enter a vector, read the status). Both run in a
network namespace of the test's that stands for the user's machine: its
loopback and one veth for the engine to capture on. The clone they run in
is a copy of scripts/run.sh with stand-ins for its install and build steps,
this build's engine as build/release/zuvengine, and this tree's tests/.

Also the login script that "Running it at home" gives a service, with its
placeholders filled in, started with the engine: it waits for the engine,
logs in and enters the vector."""

import os
import re
import shutil
import subprocess
import time

import pytest

from lab.engine import ProcessLines, program
from lab.scenario import SOURCE_DIR
from lab.system import STARTED_LINE

README = os.path.join(SOURCE_DIR, "README.md")


def code_blocks(title):
    """The indented code blocks of the README section `title`, in order,
    each as the text of its lines."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    return ["".join(line[4:] for line in block.splitlines(keepends=True))
            for block in re.findall(r"(?:^    .*\n)+", section, re.M)]


def stand_in(path, body="exit 0"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)


@pytest.fixture
def machine(lab, tmp_path):
    """(namespace, clone folder, environment) of the user's machine."""
    clone = tmp_path / "clone"
    (clone / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(SOURCE_DIR, "scripts", "run.sh"), clone / "scripts" / "run.sh")
    # Installing and building have tests of their own (tests/test_scripts.py).
    stand_in(clone / "scripts" / "install-deps.sh")
    stand_in(tmp_path / "bin" / "cmake")
    (clone / "build" / "release").mkdir(parents=True)
    (clone / "build" / "release" / "zuvengine").symlink_to(os.path.abspath(program("zuvengine")))
    (clone / "tests").symlink_to(os.path.join(SOURCE_DIR, "tests"))
    ns = lab.namespace("home")
    lan = lab.namespace("lan")
    lab.veth(ns, "eth0", lan, "x0")
    ns.disable_ipv6("eth0")
    env = dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    return ns, clone, env


def start_first_block(machine, block):
    ns, clone, env = machine
    proc = ns.popen(["bash", "-c", block], cwd=clone, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT)
    return ProcessLines(proc)


def stop_first_block(lines):
    """'q' to the engine; the block's last line then stops the stand-ins and
    removes the address. Returns the block's status."""
    try:
        lines.proc.stdin.write(b"q\n")
        lines.proc.stdin.flush()
    except OSError:
        pass  # the block ended already
    status = lines.proc.wait(timeout=30)
    while lines.next_line(1) is not None:
        pass
    return status


def status_of(ns):
    done = ns.run(["curl", "-s", "http://127.0.0.1:34522/api/v1/getstatus"], check=False, timeout=30)
    return done.stdout


def test_the_recipe_logs_in_and_enters_a_vector(machine):
    ns, clone, env = machine
    first, second = code_blocks("Your own engine on this machine")
    lines = start_first_block(machine, first)
    try:
        lines.expect(f"Config directory: {clone}/build/own/.mirel/", timeout=60)
        lines.expect(STARTED_LINE, timeout=60)
        done = ns.run(["bash", "-c", second], cwd=clone, env=env, timeout=120, check=False)
        out = done.stdout.replace("\ufeff", "")
        assert done.returncode == 0, done.stdout + done.stderr
        assert "ZUV_CLIENT_USER_DATA;me;" in out.splitlines(), out
        assert "OK\nrequestedVector:Home\n" in out, out
        status = out[out.rindex("OK\nconnectedToSyl:"):]
        assert "\nusername:me\n" in status and "\nvector:Home\n" in status, out
    finally:
        status = stop_first_block(lines)
    assert status == 0, lines.lines
    # The stand-ins ended with the engine, and the address went with them.
    left = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True, check=False).stdout
    assert left.split() == [], lines.lines
    assert "198.18.10.1" not in ns.ip("addr", "show", "dev", "lo").stdout
    with open(clone / "build" / "own" / ".mirel" / "zuvUserConfig.txt") as f:
        assert "zuvProxyServer=198.18.10.1\n" in f.read()


def home_login_script(clone):
    """The login script of "Running it at home", for the user me (password
    secret) and the vector Home, in `clone` instead of /opt/zuv."""
    script = next(b for b in code_blocks("Running it at home") if b.startswith("#!/bin/sh\n"))
    for placeholder, value in (("USER", "me"), ("PASSWORD", "secret"), ("NAME", "Home"), ("/opt/zuv", str(clone))):
        assert placeholder in script, placeholder
        script = script.replace(placeholder, value)
    return script


def test_the_home_login_script_logs_in_after_the_start(machine):
    ns, clone, env = machine
    script = clone / "login.sh"
    script.write_text(home_login_script(clone))
    script.chmod(0o700)
    first = code_blocks("Your own engine on this machine")[0]
    lines = start_first_block(machine, first)
    try:
        # At once, as a service's ExecStartPost runs: the script waits for
        # the engine.
        done = ns.run([str(script)], env=env, timeout=120, check=False)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "ZUV_CLIENT_USER_DATA;me;" in done.stdout.splitlines(), done.stdout
        end = time.monotonic() + 10
        while "\nvector:Home\n" not in status_of(ns):
            assert time.monotonic() < end, status_of(ns)
            time.sleep(0.2)
    finally:
        status = stop_first_block(lines)
    assert status == 0, lines.lines
