"""The engine object starts and stops cleanly inside a lab namespace."""

import os
import subprocess

from lab.engine import ProcessLines, program
from lab.netns import wait_until


def test_engine_starts_and_stops_in_a_namespace(lab, tmp_path):
    eng = lab.namespace("eng")
    con = lab.namespace("con")
    lab.veth(con, "con0", eng, "eth0")
    env = dict(os.environ, HOME=str(tmp_path))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = eng.popen([program("lab_engine")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    out = ProcessLines(proc)

    port = int(out.expect("Engine started: peer port ").split()[-1])
    assert port > 0
    # The peer socket is bound inside the namespace.
    assert wait_until(lambda: f":{port} " in eng.run(["ss", "-Hluan"]).stdout)

    # The database is there and the engine keeps it for itself.
    db = tmp_path / ".mirel" / "zuv.dat"
    assert db.exists()
    r = eng.run(["sqlite3", str(db), "create table intruder(a);"], check=False)
    assert r.returncode != 0
    assert "locked" in r.stderr

    proc.stdin.write(b"q\n")
    proc.stdin.flush()
    out.expect("Engine stopped", timeout=30)
    assert proc.wait(timeout=30) == 0
