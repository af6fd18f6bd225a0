"""Chat lines between two homes, sent through the web UI bridge of one engine
and read from the web UI bridge of the other (the poll answers decoded by
the test web UI's own script), on Sylvane sessions of both kinds. It shows
where the lines that the demo's page refuses would be lost, and that what a
session carries arrives exactly: on a session that is not UTF-8 the engine
can encode ASCII only and sends the server an empty message in place of any
other line; a ';' ends the text's field on the server whatever the
session."""

import urllib.parse

import pytest

from fakes.webui_page import page_calls
from lab.system import WholeSystem

ACCOUNTS = {"alice": "alice-pw", "bob": "bob-pw"}
WEB = "http://127.0.0.1:34522"
SAME = object()

# (text alice sends, what bob's page gets on a session that is not UTF-8,
# on a UTF-8 session): SAME, the text; None, nothing; else that text.
CASES = [
    ("plain words, 123!", SAME, SAME),
    ("100% = 50%+50% <b>/</b> & a=b?c #1", SAME, SAME),
    ("quotes \"double\" 'single' \\ ~^`|{}[]", SAME, SAME),
    ("accents \u00fcn\u00efc\u00f6d\u00e9", None, SAME),
    ("check \u2713 mark", None, SAME),
    ("pad \U0001f3ae emoji", None, SAME),
    ("semi; colon", "semi", "semi"),
]
LAST = "last line of the cases"


def curl(engine, *args):
    done = engine.ns.run(["curl", "-s", "--max-time", "25", *args], check=False, text=False)
    return done.stdout


def web_attach(engine):
    session = curl(engine, "-X", "POST", WEB + "/connector/attach").decode()
    assert session.isdigit(), session
    return session


def web_chat(engine, session, text):
    form = "command=" + urllib.parse.quote("ZUV_CLIENT_CHAT\t" + text, safe="") + "&sessionid=" + session
    assert curl(engine, "-X", "POST", "--data", form, WEB + "/connector/command") == b"OK"


def web_events_until(engine, session, last):
    """The event lines of the engine's web UI, as the page decodes its poll
    answers, up to the line `last`."""
    lines = []
    for _ in range(20):
        body = curl(engine, WEB + "/connector/poll?sessionid=" + session).decode("utf-8")
        [records] = page_calls([("zuvRecords", body)])
        lines += records
        if last in lines:
            return lines
    raise AssertionError(f"no {last!r} among {lines!r}")


@pytest.mark.parametrize("utf8", [False, True], ids=["not-utf8", "utf8"])
def test_chat_lines_between_two_web_uis(lab, tmp_path, utf8):
    with WholeSystem(lab, tmp_path, accounts=ACCOUNTS, utf8=utf8) as ws:
        a, b = ws.start_engines()
        a.login("alice", ACCOUNTS["alice"])
        b.login("bob", ACCOUNTS["bob"])
        a.enter_vector("Demo")
        b.enter_vector("Demo")
        b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;alice;", timeout=30)
        alice, bob = web_attach(a), web_attach(b)
        for text, _, _ in CASES:
            web_chat(a, alice, text)
        web_chat(a, alice, LAST)

        prefix = "ZUV_CLIENT_CHAT;Demo;alice;"
        got = [line[len(prefix):-1] for line in web_events_until(b, bob, prefix + LAST + ";")
               if line.startswith(prefix)]
        want = []
        for text, plain, wide in CASES:
            arrives = wide if utf8 else plain
            if arrives is not None:
                want.append(text if arrives is SAME else arrives)
        assert got == want + [LAST]

        # What alice's engine sent the server: each line, or an empty
        # message where it could not encode one.
        sent = [entry["text"] for entry in ws.sylvane_lines()
                if entry.get("user") == "alice" and entry.get("text", "ZUV").split(";")[0] in ("ZUV_CHAT", "")]
        want = []
        for text, plain, wide in CASES:
            carried = wide if utf8 else plain
            want.append("" if carried is None else f"ZUV_CHAT;General Chat;{text};")
        assert sent == want + [f"ZUV_CHAT;General Chat;{LAST};"]
        for e in (a, b):
            assert e.stop() == 0
