"""The README's first command, kept working: the demo's driver (what
scripts/demo.sh runs after building) in its --check form, against the
engine of this build. Every console gets its lease from its engine, the
system-link game crosses the tunnel both ways with nothing lost, both
engines' web UIs answer through the forwarders on the host's loopback, their
pages in headless chromium show their homes, say within 3 s that their
stopped engine does not answer (each engine in turn), list the other home's
consoles, carry a chat line each way, carry or refuse with a reason each
line of the chat table, and give the UI back (by Detach, and by a reload at
once), a screenshot of each lands in the output folder, and nothing of the
demo is left behind. The terminal shows one address per home (printed
again, set apart, once both homes are in the vector), no secret, one status
line per second and no flicker of the peers when a UI client attaches
again. An engine that dies stops the demo within 3 s, naming it and its last
output; --help answers before anything is built."""

import os
import re
import signal
import subprocess
import threading
import time

from lab import demo
from lab.netns import _ip

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")
DEMO_SH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                       "demo.sh")


def lab_namespaces():
    out = _ip("netns", "list", check=False).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def test_demo_check_passes_and_leaves_nothing_behind(tmp_path):
    out_dir = tmp_path / "out"
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, "--check", "--seconds", "10", "--out", str(out_dir)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    print(out[-8000:])
    assert proc.returncode == 0, out[-8000:]
    assert "check passed" in out
    # One status line a second, the last with every lease, each engine with
    # its peer, and frames both ways.
    status = [line for line in out.splitlines() if re.match(r"\[ *[0-9]+ s\] leases ", line)]
    assert len(status) >= 8, status
    assert "leases 6/6 | peers 1/1 |" in status[-1], status[-1]
    assert "lost 0 |" in status[-1], status[-1]
    # Both homes in the browser, each page at the address printed for it.
    lines = out.splitlines()
    assert f"output folder: {out_dir}" in lines
    urls = {}
    for n, user in ((1, "alice"), (2, "bob")):
        urls[user] = next(line.split(": ", 1)[1] for line in lines
                          if line.startswith(f"engine {n}'s web UI ({user}'s home): http://127.0.0.1:"))
        assert f"[browser] {urls[user]} shows user {user}, vector Demo and " in out
    assert urls["alice"] != urls["bob"]
    assert f"[browser] {urls['alice']} listed the 3 consoles at bob's home as they appeared" in lines
    assert f"[browser] {urls['bob']} listed the 3 consoles at alice's home as they appeared" in lines
    assert """[browser] alice's page sent "hello from alice's page"; bob's page shows it""" in lines
    assert "[browser] bob's page sent 'hi alice, bob here'; alice's page shows it" in lines
    # Each engine stopped in turn: its page turned within 3 s and came back.
    for n, user in ((1, "alice"), (2, "bob")):
        stopped = next(line for line in lines if line.startswith(f"[browser] engine {n} stopped (SIGSTOP): "))
        assert stopped.startswith(f"[browser] engine {n} stopped (SIGSTOP): {urls[user]} said "), stopped
        assert float(re.search(r'said "engine not answering" after ([0-9.]+) s', stopped).group(1)) <= 3.0, stopped
        assert re.search(r"\(no answer since [0-9]{2}:[0-9]{2}:[0-9]{2}\)", stopped), stopped
    # The chat table: each line arrived exactly, or was refused with its reason.
    for text, refusal in demo.CHAT_CASES:
        if refusal is None:
            assert f"[browser] chat {text!r} from bob's page arrived on alice's page exactly" in lines
        else:
            assert any(line.startswith(f"[browser] chat {text!r} refused on bob's page: ") and refusal in line
                       for line in lines), text
    # Given back by the Detach button, and at once by a reload.
    given = next(line for line in lines if line.startswith("[browser] alice's page detached; bob's page, reloaded,"))
    assert float(re.search(r"\(([0-9.]+) s until", given).group(1)) < 5, given
    for name in ("home1.png", "home2.png"):
        with open(out_dir / name, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", name
    # The terminal: one address per home (the engines' own lines name their
    # addresses inside their namespaces), no session key, each status line a
    # later second, and the peers steady once both engines have theirs.
    assert not [line for line in lines if "Connect to: " in line]
    assert len([line for line in lines if "'s web UI (" in line and "http://" in line]) == 2
    # The same addresses again, set apart, once both homes are in the vector.
    again = lines.index('both homes are in the vector "Demo"; their web UIs in a browser on this machine:')
    assert lines[again - 1:again + 4] == ["", lines[again], f"  alice's home {urls['alice']}",
                                          f"  bob's home   {urls['bob']}", ""], lines[again - 1:again + 4]
    assert again > lines.index("engine 2: logging in as bob")
    keys = [line for line in lines if "ZUV_CLIENT_SESSION_KEY;" in line]
    assert keys and all(line.endswith("ZUV_CLIENT_SESSION_KEY;(hidden);") for line in keys), keys
    seconds = [int(re.match(r"\[ *([0-9]+) s\]", line).group(1)) for line in status]
    assert seconds == sorted(set(seconds)), seconds
    steady = status[next(i for i, line in enumerate(status) if "| peers 1/1 |" in line):]
    assert all("| peers 1/1 |" in line for line in steady), steady
    assert "[ui 2]       attached to engine 2 again; it replays its state" in lines
    # The demo's namespaces (named after its process id) are gone.
    assert not [ns for ns in lab_namespaces() if ns.startswith(f"zuv-{proc.pid}-")]


def test_a_dead_engine_stops_the_demo():
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, "--quiet"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    seen = []
    try:
        pid = None
        for line in proc.stdout:
            seen.append(line)
            if line.startswith("engine 2 started (process "):
                pid = int(line.split("process ")[1].rstrip(")\n"))
            if " leases 6/6 " in line and "rtt -" not in line:
                break
        assert pid and proc.poll() is None, "".join(seen)
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        noticed = None
        for line in proc.stdout:
            seen.append(line)
            if line.startswith("demo failed: engine 2 (bob's home) ended (killed by SIGKILL); its last output:"):
                noticed = time.monotonic() - killed
                break
            if time.monotonic() - killed > 30:
                break
        # The rest of its output, to its end (the lines read ahead included).
        timer = threading.Timer(120, proc.kill)
        timer.start()
        rest = proc.stdout.read()
        timer.cancel()
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    out = "".join(seen) + rest
    assert noticed is not None and noticed <= 3.0, out[-4000:]
    # Its last lines follow, then the demo ends and removes what it made.
    assert rest.splitlines()[0].startswith("  [engine 2] "), rest
    assert proc.returncode == 1, out[-4000:]
    assert not [ns for ns in lab_namespaces() if ns.startswith(f"zuv-{proc.pid}-")]


def test_help_comes_before_any_build(tmp_path):
    # Programs that installing or building would run leave a mark.
    for name in ("apt-get", "dpkg-query", "cmake"):
        path = tmp_path / name
        path.write_text(f"#!/bin/sh\ntouch {tmp_path}/ran-{name}\nexit 1\n")
        path.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    done = subprocess.run(["bash", DEMO_SH, "--help"], capture_output=True, text=True, env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: scripts/demo.sh ")
    assert not list(tmp_path.glob("ran-*"))
    # It names every option of the demo's driver.
    for action in demo.parser()._actions:
        for option in action.option_strings:
            if option.startswith("--"):
                assert option in done.stdout, option


def test_interrupt_stops_everything_and_removes_the_namespaces():
    # As Ctrl-C in a terminal: SIGINT once the game runs.
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, "--quiet"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    seen = []
    try:
        for line in proc.stdout:
            seen.append(line)
            if " leases 6/6 " in line and "rtt -" not in line:
                break
        assert proc.poll() is None, "".join(seen)
        proc.send_signal(signal.SIGINT)
        rest, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    out = "".join(seen) + rest
    assert proc.returncode == 0, out[-6000:]
    assert "every namespace removed" in out
    assert not [ns for ns in lab_namespaces() if ns.startswith(f"zuv-{proc.pid}-")]
