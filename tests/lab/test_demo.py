"""The README's first command, kept working: the demo's driver (what
scripts/demo.sh runs after building) in its --check form, against the
engine of this build. Every console gets its lease from its engine, the
system-link game crosses the tunnel both ways with nothing lost, both
engines' web UIs answer through the forwarders on the host's loopback, their
pages in headless chromium show their homes, list the other home's consoles,
carry a chat line each way and give the UI back, a screenshot of each lands
in the output folder, and nothing of the demo is left behind."""

import os
import signal
import subprocess

from lab.netns import _ip

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")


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
    status = [line for line in out.splitlines() if " leases " in line]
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
    assert "[browser] both pages detached; the demo's UI clients attached again" in lines
    for name in ("home1.png", "home2.png"):
        with open(out_dir / name, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", name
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
