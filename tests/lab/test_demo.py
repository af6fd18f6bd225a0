"""The README's first command, kept working: the demo's driver (what
scripts/demo.sh runs after building) in its --check form, against the
engine of this build. Every console gets its lease from its engine, the
system-link game crosses the tunnel both ways with nothing lost, engine 1's
web UI answers through the forwarder on the host's loopback, and nothing of
the demo is left behind."""

import os
import signal
import subprocess

from lab.netns import _ip

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")


def lab_namespaces():
    out = _ip("netns", "list", check=False).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def test_demo_check_passes_and_leaves_nothing_behind():
    proc = subprocess.Popen(["/usr/bin/python3", DEMO, "--check", "--seconds", "10"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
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
    status = [line for line in out.splitlines() if " leases " in line]
    assert len(status) >= 8, status
    assert "leases 6/6 | peers 1/1 |" in status[-1], status[-1]
    assert "lost 0 |" in status[-1], status[-1]
    # The demo's namespaces (named after its process id) are gone.
    assert not [ns for ns in lab_namespaces() if ns.startswith(f"zuv-{proc.pid}-")]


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
