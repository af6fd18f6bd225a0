"""Sylvane servers that stop talking, against a whole engine
(tests/lab/system.py): a server that takes the TCP connection and then says
nothing, or stops after the login data ("#" without its "o"), is left 30 s
after the connect with one line, and the login goes on through the other
server; so does it when a server closes the connection half-way through the
login. (A path that dies without a close: test_sylvane_dead_path_lab.py.)"""

import time

import pytest

from lab.system import TEXTS, WholeSystem

DEADLINE_LINE = "Error: the Sylvane server did not finish the login in time"
LOSS_LINE = "Error: Sylvane read error"
SYNC_LOST_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_SYNC_LOST']}"


def status(text_id):
    return f"ZUV_CLIENT_STATUS;{TEXTS[text_id]};"


def tcp_lines(ws, server):
    return [e for e in ws.sylvane_lines() if e.get("transport") == "tcp" and e["server"] == server]


@pytest.mark.parametrize("session", ["mute", "login-data-only"])
def test_a_server_that_stops_talking_is_left_after_30_s_for_the_other(lab, tmp_path, session):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw"}) as ws:
        ws.sylvane.set_server(1, session=session)
        (eng,) = ws.start_engines()
        eng.ui.command("ZUV_CLIENT_LOGIN", "alice", "pw")
        # Server 1 answers the registration first and is attached.
        assert eng.ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_QUERYING")
        assert eng.ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_ATTACHING")
        deadline = time.monotonic() + 10
        while not tcp_lines(ws, "1"):
            assert time.monotonic() < deadline, "no session with server 1"
            time.sleep(0.05)
        # The engine status is its first line, sent as the connection is up.
        connected = tcp_lines(ws, "1")[0]["time"]
        if session == "login-data-only":
            # The login data came, and then nothing.
            assert eng.ui.expect("ZUV_CLIENT_USER_DATA;", timeout=10) == "ZUV_CLIENT_USER_DATA;alice;"

        eng.proc.expect(DEADLINE_LINE, timeout=40)
        left_after = time.time() - connected
        assert 29.5 <= left_after <= 32, left_after
        # The socket was closed: the server has no session of it any more.
        deadline = time.monotonic() + 5
        while [s for s in ws.sylvane.sessions() if s["server"] == "1"]:
            assert time.monotonic() < deadline, ws.sylvane.sessions()
            time.sleep(0.05)

        # The registration goes on and the other server takes the login.
        assert eng.ui.expect("ZUV_CLIENT_USER_DATA;", timeout=30) == "ZUV_CLIENT_USER_DATA;alice;"
        eng.proc.expect(f"{TEXTS['ID_STATUS_SYNCED']}: Test Sylvane 2", timeout=10)
        (s,) = [s for s in ws.sylvane.sessions() if s["user"] == "alice"]
        assert s["server"] == "2" and s["logged_in"]
        assert tcp_lines(ws, "2")[0]["text"].startswith("ZUV_ENGINE_STATUS;")
        # Leaving the server was no loss of a session.
        assert LOSS_LINE not in eng.proc.lines and eng.proc.lines.count(DEADLINE_LINE) == 1
        assert eng.stop() == 0


def test_a_server_that_closes_in_the_login_is_passed_over_for_the_other(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw"}) as ws:
        ws.sylvane.set_server(1, session="close-in-login")
        (eng,) = ws.start_engines()
        eng.ui.command("ZUV_CLIENT_LOGIN", "alice", "pw")
        assert eng.ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_QUERYING")
        assert eng.ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_ATTACHING")
        # Server 1 takes the connection, sends half a challenge and closes.
        eng.proc.expect(LOSS_LINE, timeout=10)
        (first,) = tcp_lines(ws, "1")
        assert first["text"].startswith("ZUV_ENGINE_STATUS;")
        # That was no session lost: the registration goes on (its next round
        # within 15 s), server 1 is passed over and server 2 takes the login.
        assert eng.ui.expect("ZUV_CLIENT_STATUS;", timeout=20) == status("ID_STATUS_REQUERYING")
        assert eng.ui.expect("ZUV_CLIENT_USER_DATA;", timeout=20) == "ZUV_CLIENT_USER_DATA;alice;"
        eng.proc.expect(f"{TEXTS['ID_STATUS_SYNCED']}: Test Sylvane 2", timeout=10)
        (s,) = [s for s in ws.sylvane.sessions() if s["user"] == "alice"]
        assert s["server"] == "2" and s["logged_in"]
        assert len(tcp_lines(ws, "1")) == 1
        assert SYNC_LOST_LINE not in eng.proc.lines
        assert "ZUV_CLIENT_DETACH;" not in eng.ui.events
        assert eng.stop() == 0
