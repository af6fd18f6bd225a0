"""The engine process: the root check, the start-up lines, the configuration
file of a first start, the standard-input loop that only `q` ends, a start
with standard descriptors closed, and a stop while a name lookup hangs.

Every engine runs in a lab namespace that has nothing but loopback. The
vendor's web host name resolves only to that namespace's loopback, where a
listener accepts connections and never answers, so a start-up download (when
there is one) neither leaves the namespace nor ends the process during a test;
or, for the stop during a lookup, the name is asked of a name server on that
loopback that never answers.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest


from lab.engine import SANITIZER_MARKERS, EngineProcess, ProcessLines, program
from lab.netns import wait_until

VENDOR_HOST = "vendor.zuvengine.invalid"
ROOT_ERROR = ("Error: Mirel Zuv be run with root privileges to capture console network traffic. "
              "Please run as root or use sudo.")
SOURCE_DIR = os.environ.get("ZUV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
GOLDEN = os.path.join(SOURCE_DIR, "tests", "app", "data", "zuvUserConfig.golden")

SILENT_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 80))
s.listen(64)
print("ready", flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
"""


def isolated_namespace(lab):
    """A namespace with loopback only, in which the vendor host name leads to a
    listener that never answers and every other name fails to resolve."""
    ns = lab.namespace("eng")
    ns.set_hosts({VENDOR_HOST: "127.0.0.1"})
    with open(f"/etc/netns/{ns.name}/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")  # nothing answers there
    server = ns.popen(["/usr/bin/python3", "-c", SILENT_SERVER], stdout=subprocess.PIPE)
    assert server.stdout.readline().strip() == b"ready"
    return ns


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    fields = data[data.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    ticks = int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def start(lab, home, stdin=subprocess.PIPE):
    ns = isolated_namespace(lab)
    eng = EngineProcess(ns, home=home, stdin=stdin, cwd=home)
    assert eng.expect("Config directory: ") == f"Config directory: {home}/.mirel/"
    assert eng.next_line(15) == "Initializing Mirel Zuv engine..."
    assert eng.next_line(15) == ""
    return eng


def test_not_root_refuses_to_start(lab):
    ns = isolated_namespace(lab)
    # The unprivileged user must reach the program and could create files in
    # HOME and the working directory, so nothing is missing only for lack of
    # permission.
    work = tempfile.mkdtemp(prefix="zuv-notroot-")
    try:
        os.chmod(work, 0o755)
        binary = os.path.join(work, "zuvengine")
        shutil.copy2(program("zuvengine"), binary)
        os.chmod(binary, 0o755)
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        env = dict(os.environ, HOME=home)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        proc = ns.popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=home)
        out = ProcessLines(proc)
        assert proc.wait(timeout=60) == 1
        assert out.rest(timeout=5) == [ROOT_ERROR]
        assert os.listdir(home) == []
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_start_lines_config_file_and_q(lab, tmp_path):
    eng = start(lab, tmp_path)
    config_dir = tmp_path / ".mirel"
    config_file = config_dir / "zuvUserConfig.txt"
    assert stat.S_IMODE(os.lstat(config_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.lstat(config_file).st_mode) == 0o600
    with open(GOLDEN, "rb") as f:
        assert config_file.read_bytes() == f.read()
    eng.send("q")
    assert eng.wait() == 0


def test_other_input_does_nothing_until_q(lab, tmp_path):
    eng = start(lab, tmp_path)
    eng.send("abc\n\nQ\nhello world\n")
    time.sleep(1.0)
    assert eng.proc.poll() is None
    eng.send("xyz\nq")
    assert eng.wait() == 0


def test_end_of_input_keeps_running_without_spinning(lab, tmp_path):
    eng = start(lab, tmp_path, stdin=subprocess.DEVNULL)
    pid = eng.proc.pid
    # `ip netns exec` execs the program, so the pid is the engine's own.
    assert os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "zuvengine"
    # Let start-up work settle before measuring.
    time.sleep(0.5)
    before = cpu_seconds(pid)
    time.sleep(2.0)
    after = cpu_seconds(pid)
    assert eng.proc.poll() is None
    assert after - before < 0.1, f"{after - before:.3f} s of CPU in 2 s at end of input"
    os.killpg(pid, signal.SIGKILL)
    assert eng.wait() == -signal.SIGKILL


# A settings file with a line the engine skips: the start prints a line about
# it and copies the file to zuvUserConfig.txt.bak before the rewrite, so it
# writes two files while its first console lines go out.
BAD_LINE_CONFIG = b"[ZuvUserConfig]\nzuvUsername=alice\nzuvHTTPPassword=pw\nthis line is malformed\n"
# Starts with descriptors closed, each on one core (as on the small boxes
# that run engines), where the console writer thread runs while the main
# thread gives way, inside the writes of the start: there a start used to
# write its console lines into one of its files about two times in three.
CLOSED_STARTS = 12


def test_closed_standard_input_and_output_never_reach_the_files(lab, tmp_path):
    ns = isolated_namespace(lab)
    config_dir = tmp_path / ".mirel"
    config_dir.mkdir(mode=0o700)
    config_file = config_dir / "zuvUserConfig.txt"
    copy = config_dir / "zuvUserConfig.txt.bak"

    # A start with its descriptors open: the rewrite and the copy it makes.
    config_file.write_bytes(BAD_LINE_CONFIG)
    eng = EngineProcess(ns, home=tmp_path, cwd=tmp_path)
    eng.expect("Initializing Mirel Zuv engine...")
    assert any(line.startswith("Error reading the configuration file: ") for line in eng.lines)
    eng.send("q")
    assert eng.wait() == 0
    rewritten = config_file.read_bytes()
    assert b"zuvUsername=alice\n" in rewritten and b"zuvHTTPPassword=pw\n" in rewritten
    assert copy.read_bytes() == BAD_LINE_CONFIG

    # The same start as `zuvengine 0<&- 1>&-`, again and again: the files
    # hold what they held above, never a console line.
    env = dict(os.environ, HOME=str(tmp_path), ASAN_OPTIONS="detect_leaks=0")
    core = str(min(os.sched_getaffinity(0)))
    for start in range(CLOSED_STARTS):
        config_file.write_bytes(BAD_LINE_CONFIG)
        copy.unlink()
        proc = ns.popen(["taskset", "-c", core, "sh", "-c", 'exec "$0" 0<&- 1>&-', program("zuvengine")], env=env,
                        cwd=tmp_path)
        assert wait_until(lambda: copy.exists() and config_file.read_bytes() != BAD_LINE_CONFIG, timeout=30), start
        # Time for the console lines of the start to go out.
        time.sleep(0.3)
        # `ip netns exec`, taskset and the shell exec the engine: the pid is
        # its own.
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, start
        assert config_file.read_bytes() == rewritten, start
        assert copy.read_bytes() == BAD_LINE_CONFIG, start


SILENT_NAME_SERVER = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    print("query", flush=True)
"""


@pytest.mark.parametrize("stop", ["q", "SIGTERM"])
def test_a_name_lookup_that_never_ends_holds_no_stop(lab, tmp_path, stop):
    # The vendor's host is asked of a name server that never answers, which
    # the resolver asks 15 s at a time, twice.
    ns = lab.namespace("eng")
    ns.set_hosts({})
    with open(f"/etc/netns/{ns.name}/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:15 attempts:2\n")
    name_server = ProcessLines(ns.popen(["/usr/bin/python3", "-c", SILENT_NAME_SERVER], stdout=subprocess.PIPE))
    assert name_server.next_line(10) == "ready"

    # With the leak check on: the end of the process is a normal exit, whose
    # check still runs.
    eng = EngineProcess(ns, home=tmp_path, cwd=tmp_path, env={"ASAN_OPTIONS": "detect_leaks=1"},
                        stderr=subprocess.PIPE)
    eng.expect("Initializing Mirel Zuv engine...")
    assert name_server.next_line(10) == "query"
    time.sleep(1.0)
    start = time.monotonic()
    if stop == "q":
        eng.send("q")
    else:
        os.kill(eng.proc.pid, signal.SIGTERM)
    try:
        status = eng.proc.wait(timeout=40)
    finally:
        took = time.monotonic() - start
        print(f"stop by {stop} while the lookup hangs: ended after {took:.2f} s")
    assert status == 0
    assert took < 2.0
    errors = eng.proc.stderr.read().decode("latin-1")
    for marker in SANITIZER_MARKERS:
        assert marker not in errors, errors
