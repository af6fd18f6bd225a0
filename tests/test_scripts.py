"""The set-up scripts of the README (scripts/demo.sh, run.sh, test.sh), each
run from a copy of the scripts folder with stand-ins for the programs it
calls: --help answers before anything is installed or built and names
ZUV_BUILD_JOBS, and every build runs with ZUV_BUILD_JOBS compile jobs, one
per core without it. run.sh, with a stand-in engine: an engine that ends
at its start with status 255 gets one more line naming the vendor host it
asked and the README's section on stand-ins; the engine's status is run.sh's;
'q' and the stop signals reach the engine."""

import os
import shutil
import signal
import subprocess

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(TOP, "scripts")
OWN_ENGINE_SECTION = "Your own engine on this machine"
# Script: its builds (cmake --build calls) in a run.
BUILDS = {"demo.sh": 1, "run.sh": 1, "test.sh": 3}


@pytest.fixture
def tree(tmp_path):
    """A copy of the scripts under tmp_path/top (nothing else of the tree:
    whatever the scripts would run after building is missing) and a PATH
    whose dpkg-query says every package is installed, whose apt-get, git and
    clang-format do nothing, and whose cmake writes its arguments to
    tmp_path/cmake.log."""
    top = tmp_path / "top"
    (top / "scripts").mkdir(parents=True)
    for name in (*BUILDS, "install-deps.sh", "test-deps.txt"):
        shutil.copy2(os.path.join(SCRIPTS, name), top / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fakes = {
        "dpkg-query": "printf 'install ok installed'",
        "apt-get": f"touch {tmp_path}/ran-apt-get",
        "cmake": f'echo "$*" >> {tmp_path}/cmake.log',
        "git": "exit 0",
        "clang-format": "exit 0",
    }
    for name, body in fakes.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    return tmp_path


def run(tree, script, *args, jobs=None):
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}")
    env.pop("ZUV_BUILD_JOBS", None)
    if jobs is not None:
        env["ZUV_BUILD_JOBS"] = jobs
    env["ZUV_SKIP_TSAN"] = "0"
    return subprocess.run(["bash", str(tree / "top" / "scripts" / script), *args], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL, timeout=60, check=False)


def cmake_calls(tree):
    log = tree / "cmake.log"
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("script", sorted(BUILDS))
def test_help_before_anything_else(tree, script):
    done = run(tree, script, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: scripts/{script} ")
    assert "ZUV_BUILD_JOBS=N" in done.stdout
    if script == "run.sh":
        assert f'"{OWN_ENGINE_SECTION}"' in done.stdout
    assert cmake_calls(tree) == [] and not list(tree.glob("ran-*"))


@pytest.mark.parametrize("jobs", [None, "3"])
@pytest.mark.parametrize("script", sorted(BUILDS))
def test_builds_run_with_the_jobs_asked_for(tree, script, jobs):
    done = run(tree, script, jobs=jobs)
    width = jobs or str(len(os.sched_getaffinity(0)))  # what nproc says
    builds = [call for call in cmake_calls(tree) if call.startswith("--build ")]
    assert len(builds) == BUILDS[script], (cmake_calls(tree), done.stderr)
    assert all(f" -j{width} " in f" {call} " for call in builds), builds
    assert not list(tree.glob("ran-*"))
    if script != "test.sh":
        # No engine built yet: the script says what is coming.
        assert f"first build of the engine into build/release with {width} compile jobs" in done.stdout


# An engine for run.sh: "exit N" prints a line and ends with status N at
# once; otherwise it holds the stop signals blocked, as the engine does, and
# ends with status 0 on 'q' or the first of them (naming what stopped it).
STAND_IN_ENGINE = """#!/usr/bin/python3
import select, signal, sys
if sys.argv[1:2] == ["exit"]:
    print("the engine's own last line", flush=True)
    sys.exit(int(sys.argv[2]))
stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
signal.pthread_sigmask(signal.SIG_BLOCK, stops)
print("started", flush=True)
while True:
    pending = signal.sigpending() & stops
    if pending:
        print("stopped by", signal.Signals(min(pending)).name, flush=True)
        sys.exit(0)
    if select.select([sys.stdin], [], [], 0.05)[0] and "q" in sys.stdin.readline():
        print("stopped by q", flush=True)
        sys.exit(0)
"""


@pytest.fixture
def engine_tree(tree):
    """The tree with a stand-in engine in build/release and a HOME of its own."""
    engine = tree / "top" / "build" / "release" / "zuvengine"
    engine.parent.mkdir(parents=True)
    engine.write_text(STAND_IN_ENGINE)
    engine.chmod(0o755)
    (tree / "home" / ".mirel").mkdir(parents=True)
    return tree


def run_engine(tree, *args, stdin=subprocess.DEVNULL):
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}", HOME=str(tree / "home"))
    return subprocess.Popen(["bash", str(tree / "top" / "scripts" / "run.sh"), *args], stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            start_new_session=True)


PROXY_FILE = "[ZuvUserConfig]\nzuvProxyServer=198.18.10.1\nzuvProxyPort=8080\n"


# The engine's end, the configuration file (in HOME's .mirel, or the one
# --configfile names) and the vendor host that run.sh then names; None: no
# line of run.sh's own.
@pytest.mark.parametrize("status, config, configfile, named", [
    (255, None, False, "vendor.zuvengine.invalid port 80"),
    (255, "[ZuvUserConfig]\nzuvProxyServer=!\nzuvProxyPort=0\n", False, "vendor.zuvengine.invalid port 80"),
    (255, PROXY_FILE, False, "the proxy 198.18.10.1 port 8080 (zuvProxyServer in {home}/.mirel/zuvUserConfig.txt)"),
    (255, PROXY_FILE, True, "the proxy 198.18.10.1 port 8080 (zuvProxyServer in {tree}/elsewhere.txt)"),
    (0, None, False, None),
    (1, PROXY_FILE, False, None),
], ids=["no file", "no proxy", "proxy", "--configfile", "status 0", "status 1"])
def test_an_engine_that_ends_at_its_start(engine_tree, status, config, configfile, named):
    args = ["exit", str(status)]
    if config is not None:
        path = engine_tree / "elsewhere.txt" if configfile else engine_tree / "home" / ".mirel" / "zuvUserConfig.txt"
        path.write_text(config)
        if configfile:
            args += ["--configfile", str(path)]
    proc = run_engine(engine_tree, *args)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == status, out
    lines = out.splitlines()
    after = lines[lines.index("the engine's own last line") + 1:]
    if named is None:
        assert after == [], out
        return
    named = named.format(home=engine_tree / "home", tree=engine_tree)
    assert after == [f"scripts/run.sh: the engine ended at its start (status 255); it asked its vendor web host at"
                     f' {named}. For stand-ins of the vendor host and the Sylvane servers, see "{OWN_ENGINE_SECTION}"'
                     " in README.md."], out
    with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
        assert f"\n## {OWN_ENGINE_SECTION}\n" in f.read()


# How the engine is told to stop: 'q' on its standard input, or a signal to
# run.sh alone (a service manager, kill) or to its whole process group (the
# terminal's Ctrl-C, a closed terminal), which then reaches the engine twice.
@pytest.mark.parametrize("stop, group", [
    ("q", False),
    (signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, False),
    (signal.SIGTERM, True), (signal.SIGHUP, True), (signal.SIGINT, True),
], ids=lambda v: getattr(v, "name", str(v)))
def test_the_engine_gets_the_stop(engine_tree, stop, group):
    proc = run_engine(engine_tree, stdin=subprocess.PIPE)
    try:
        lines = []
        while not lines or lines[-1] != "started":
            line = proc.stdout.readline()
            assert line, lines
            lines.append(line.rstrip("\n"))
        if stop == "q":
            proc.stdin.write("q\n")
            proc.stdin.flush()
        elif group:
            os.killpg(proc.pid, stop)
        else:
            proc.send_signal(stop)
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0, out
    assert out.splitlines() == [f"stopped by {getattr(stop, 'name', stop)}"], out
