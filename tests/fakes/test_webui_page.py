"""The test web UI's logic, its own script run in Node.js (no browser, no
engine): which chat texts it sends and which it refuses with a reason (the
demo's table of chat lines among them), the event lines in plain words with
their secrets hidden, the vector in words, and poll answers split and
decoded back into the engine's lines exactly."""

import pytest

from fakes.webui_page import page_calls
from lab.demo import CHAT_CASES

# More chat texts than the demo types: (text, None when it is sent, else a
# part of the reason the page gives for not sending it).
MORE_CHAT_CASES = [
    ("/engine status", None),
    ("a+b=c&d", None),
    ("%E2%9C%93 stays as typed", None),
    ("x" * 1000, None),
    ("Latin-1 \u00e9 too", "\u201c\u00e9\u201d can't be sent"),
    ("first;", "A \u201c;\u201d can't be sent"),
    ("bell \x07", "control characters"),
    ("del \x7f", "control characters"),
    ("nul \x00", "control characters"),
    ("soh \x01", "control characters"),
    ("line\nbreak", "control characters"),
    ("no-break\u00a0space", "\u201c\u00a0\u201d can't be sent"),
    ("a file:///etc/passwd link", "\u201cfile:\u201d"),
]


@pytest.mark.parametrize("text, refusal", CHAT_CASES + MORE_CHAT_CASES,
                         ids=[repr(t[:40]) for t, _ in CHAT_CASES + MORE_CHAT_CASES])
def test_chat_text_sent_or_refused_with_a_reason(text, refusal):
    # The page trims the text before it looks at it, as before it sends it.
    [problem] = page_calls([("zuvChatProblem", text.strip())])
    if refusal is None:
        assert problem is None
    else:
        assert problem is not None and refusal in problem, problem


# Event lines and what the page makes of them: None (not listed), or
# (kind, text, the line kept in the row's data).
EVENT_CASES = [
    ("ZUV_CLIENT_STATUS;[ID_STATUS_ONLINE] online;", ("state", "online", None)),
    ("ZUV_CLIENT_STATUS;Querying servers;", ("state", "Querying servers", None)),
    ("ZUV_CLIENT_STATUS;;", None),
    ("ZUV_CLIENT_CODEPAGE;0;", None),
    ("ZUV_CLIENT_SESSION_KEY;dGhlIGtleQ==;", None),
    ("ZUV_CLIENT_NOT_LOGGED_IN;alice;secret-pw;1;",
     ("warn", "not logged in", "ZUV_CLIENT_NOT_LOGGED_IN;alice;(hidden);1;")),
    ("ZUV_CLIENT_NOT_LOGGED_IN;;;0;", ("warn", "not logged in", None)),
    ("ZUV_CLIENT_ARENA_STATUS;1;1;", None),
    ("ZUV_CLIENT_ARENA_STATUS;2;0;", ("state", "this vector is your own", None)),
    ("ZUV_CLIENT_CONNECTED_ARENA;", ("state", "the consoles here play with the vector's players", None)),
    ("ZUV_CLIENT_CONNECTED_MESSENGER;", ("state", "in no vector: the consoles here play with online contacts", None)),
    ("ZUV_CLIENT_VECTOR;Demo;;", ("state", "in the vector Demo", None)),
    ("ZUV_CLIENT_VECTOR_DISALLOWED;Full;[ID_ERROR_ARENA_FULL] the vector is full;",
     ("warn", "could not enter the vector Full: the vector is full", None)),
    ("ZUV_CLIENT_AUTHENTICATION_FAILED;", ("warn", "login refused: the user name or the password is wrong", None)),
    ("ZUV_CLIENT_CHATMODE;General Chat;", ("state", "in the chat room General Chat", None)),
    ("ZUV_CLIENT_JOINS_VECTOR;bob;", ("join", "bob joined the vector", None)),
    ("ZUV_CLIENT_REMOTE_ARENA_DEVICE;bob;1A5A0A000203;", ("device", "console at bob's home: 1A:5A:0A:00:02:03", None)),
    ("ZUV_CLIENT_ADD_CONTACT;carol;", ("state", "carol is on your contact list", None)),
    ("ZUV_CLIENT_SOMETHING_NEW;a;b;", ("other", "SOMETHING_NEW: a \u00b7 b", None)),
]


@pytest.mark.parametrize("line, want", EVENT_CASES, ids=[line.split(";")[0][11:] for line, _ in EVENT_CASES])
def test_events_in_plain_words_without_secrets(line, want):
    [event] = page_calls([("zuvDescribe", line)])
    if want is None:
        assert event is None
        return
    kind, text, kept = want
    assert (event["kind"], event["text"], event["line"]) == (kind, text, kept or line)


def test_ping_chat_and_detach_events():
    ping, chat, long_chat, detach = page_calls([
        ("zuvDescribe", "ZUV_CLIENT_ARENA_PING;bob;3;1;0;;"),
        ("zuvDescribe", "ZUV_CLIENT_CHAT;Demo;bob;hello;"),
        ("zuvDescribe", "ZUV_CLIENT_CHAT2;Demo;bob;one line\n;0;0;"),
        ("zuvDescribe", "ZUV_CLIENT_DETACH;"),
    ])
    assert (ping["kind"], ping["peer"], ping["text"]) == ("ping", "ARENA_PING;bob", "bob's engine answers in 3 ms")
    assert (chat["user"], chat["text"], chat["room"]) == ("bob", "hello", "Demo")
    assert long_chat["text"] == "one line"
    assert detach["kind"] == "detach"


# The status answer's vector line (the engine reports "Messenger" outside a
# vector) and what the page shows: (text, class).
@pytest.mark.parametrize("line, shown", [
    ("vector:Messenger", ["not in a vector", "empty"]),
    ("vector:Demo", ["Demo", ""]),
    ("vector:Messenger Cup", ["Messenger Cup", ""]),
    ("vector:", ["\u2013", ""]),
])
def test_the_vector_in_words(line, shown):
    [values] = page_calls([("zuvParseStatus", "\ufeffOK\nusername:alice\n" + line + "\n")])
    assert page_calls([("zuvVector", values.get("vector"))]) == [shown]


def engine_url_encode(text):
    """What the engine does to a poll answer's text before it sends it as
    UTF-8: only these six characters are replaced."""
    codes = {" ": "%20", "%": "%25", "/": "%2F", "<": "%3C", "=": "%3D", ">": "%3E"}
    return "".join(codes.get(c, c) for c in text)


@pytest.mark.parametrize("lines", [
    ["ZUV_CLIENT_CHAT;Demo;bob;hello;"],
    ["ZUV_CLIENT_CHAT;Demo;bob;100% = 50%+50% <b>/</b> & a=b?c #1;", "ZUV_CLIENT_JOINS_VECTOR;bob;"],
    ["ZUV_CLIENT_CHAT;Demo;bob;accents \u00fcn\u00efc\u00f6d\u00e9;", "ZUV_CLIENT_CHAT;Demo;bob;check \u2713 mark;",
     "ZUV_CLIENT_CHAT;Demo;bob;pad \U0001f3ae emoji;"],
    ["ZUV_CLIENT_CHAT;Demo;bob;%E2%9C%93 and %25 typed as such;"],
    ["ZUV_CLIENT_CHAT;Demo;bob;line one\nline two;"],
])
def test_poll_answers_decode_into_the_engine_lines(lines):
    body = "".join(engine_url_encode(line) + "\x01" for line in lines)
    [records] = page_calls([("zuvRecords", body)])
    assert records == lines
