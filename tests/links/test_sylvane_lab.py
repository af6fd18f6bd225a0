"""The Sylvane session of a whole engine against the fake Sylvane servers and
the fake vendor host (tests/lab/system.py): registration, the secure login
that the fake checks with the client constant, a wrong password, the loss of
the session with no reconnect until the next login, the logout, and the same
login in UTF-8 with a non-ASCII user name."""

import time

from lab.system import TEXTS, WholeSystem

LOSS_LINE = "Error: Sylvane read error"
SYNC_LOST_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_SYNC_LOST']}"


def status(text_id):
    return f"ZUV_CLIENT_STATUS;{TEXTS[text_id]};"


def sessions_of(ws, user):
    return [s for s in ws.sylvane.sessions() if s["user"] == user]


def test_login_loss_and_login_again(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "s3cret pw", "bob": "x"},
                     contacts={"alice": ["bob"]}) as ws:
        (eng,) = ws.start_engines()
        ui = eng.ui

        # A wrong password: the server refuses and the UI hears it.
        ui.command("ZUV_CLIENT_LOGIN", "alice", "wrong")
        assert ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_QUERYING")
        assert ui.expect("ZUV_CLIENT_STATUS;") == status("ID_STATUS_ATTACHING")
        assert ui.expect("ZUV_CLIENT_STATUS;", timeout=20) == status("ID_STATUS_AUTH_FAILED")
        assert ui.expect("ZUV_CLIENT_AUTHENTICATION_FAILED;") == "ZUV_CLIENT_AUTHENTICATION_FAILED;"

        # Registration went to both servers from the peer socket, announcing
        # port 0 (any port), and the first answer was attached.
        regs = [e["text"] for e in ws.sylvane_lines() if e.get("transport") == "udp"]
        assert regs[:2] == ["ZUV_SYLVANE_REGISTER;alice;0;;0;"] * 2

        # The right password on the open session: the engine status starts
        # the login again and the fake accepts the response.
        ui.command("ZUV_CLIENT_LOGIN", "alice", "s3cret pw")
        assert ui.expect("ZUV_CLIENT_USER_DATA;", timeout=20) == "ZUV_CLIENT_USER_DATA;alice;"
        assert ui.expect("ZUV_CLIENT_CODEPAGE;").startswith("ZUV_CLIENT_CODEPAGE;")
        key = ui.expect("ZUV_CLIENT_SESSION_KEY;")
        assert len(key) == len("ZUV_CLIENT_SESSION_KEY;;") + 28
        assert ui.expect("ZUV_CLIENT_ADD_CONTACT;") == "ZUV_CLIENT_ADD_CONTACT;bob;"
        assert ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;")
        eng.proc.expect(f"{TEXTS['ID_STATUS_SYNCED']}: Test Sylvane 1")
        texts = [e["text"] for e in ws.sylvane_lines() if e.get("transport") == "tcp"]
        assert texts[0].startswith("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;")
        assert sum(t.startswith("ZUV_AUTH_SECURE;alice;") for t in texts) == 2
        assert "ZUV_GET_CONTACTS;" in texts
        (session,) = sessions_of(ws, "alice")
        assert session["logged_in"]

        # The server closes the session: one loss line, the UI is told and
        # detached, and nothing reconnects.
        ws.sylvane.close("alice")
        eng.proc.expect(LOSS_LINE)
        eng.proc.expect(SYNC_LOST_LINE)
        assert ui.expect("ZUV_CLIENT_DETACH;") == "ZUV_CLIENT_DETACH;"
        time.sleep(3)
        assert ws.sylvane.sessions() == []
        assert LOSS_LINE not in eng.proc.rest(timeout=0.5)

        # The next login registers again and opens a new session.
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
        ui.command("ZUV_CLIENT_LOGIN", "alice", "s3cret pw")
        assert ui.expect("ZUV_CLIENT_USER_DATA;", timeout=20) == "ZUV_CLIENT_USER_DATA;alice;"
        assert len(sessions_of(ws, "alice")) == 1

        # The logout detaches the UI and ends the process with status 0.
        ui.command("ZUV_CLIENT_LOGOUT")
        assert ui.expect("ZUV_CLIENT_DETACH;") == "ZUV_CLIENT_DETACH;"
        assert eng.proc.wait() == 0


def test_utf8_login_with_a_non_ascii_user(lab, tmp_path):
    user = "J\u00fcrgen \u03a9"
    with WholeSystem(lab, tmp_path, engines=1, accounts={user: "p\u00e4ss"}, utf8=True) as ws:
        (eng,) = ws.start_engines(args=["--utf8"])
        eng.ui.command("ZUV_CLIENT_LOGIN", user, "p\u00e4ss")
        assert eng.ui.expect("ZUV_CLIENT_USER_DATA;", timeout=20) == f"ZUV_CLIENT_USER_DATA;{user};"
        auth = [e for e in ws.sylvane_lines() if e.get("text", "").startswith("ZUV_AUTH_SECURE;")]
        assert auth and auth[0]["text"].startswith(f"ZUV_AUTH_SECURE;{user};")
        (session,) = sessions_of(ws, user)
        assert session["logged_in"]
        assert eng.stop() == 0
