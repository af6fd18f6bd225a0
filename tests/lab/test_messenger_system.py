"""Two engines of the whole system (tests/lab/system.py), each driven by its
own fake UI: contacts come online through the server's presence deliveries
and then ping each other directly; a private message and an invitation from
one reach the other's UI (through the server and directly); leaving the
vector stops the tunnel both ways."""

import time

from lab import frames
from lab.frames import TEST_ETHERTYPE, Sniffer
from lab.system import VECTOR_HOLD_OFF, WholeSystem, psp_frame


def events(ui, prefix, seconds):
    return [e for e in ui.quiet(seconds) if e.startswith(prefix)]


def test_contacts_messages_and_invitations_between_two_engines(lab, tmp_path):
    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"},
                     contacts={"alice": ["bob"], "bob": ["alice"]}) as ws:
        a, b = ws.start_engines()
        a.login("alice", "pw1")
        assert a.ui.expect("ZUV_CLIENT_ADD_CONTACT;") == "ZUV_CLIENT_ADD_CONTACT;bob;"
        b.login("bob", "pw2")
        # bob's engine announces itself to alice (6), alice's answers (7):
        # each brings the other online.
        assert a.ui.expect("ZUV_CLIENT_CONTACT_ONLINE;", timeout=20) == "ZUV_CLIENT_CONTACT_ONLINE;bob;"
        assert b.ui.expect("ZUV_CLIENT_CONTACT_ONLINE;", timeout=20) == "ZUV_CLIENT_CONTACT_ONLINE;alice;"
        # Then the engines ping each other directly; the first answer tells
        # each UI where the contact is (no vector) and how far.
        ping = a.ui.expect("ZUV_CLIENT_CONTACT_PING;bob;;", timeout=20)
        assert ping.startswith("ZUV_CLIENT_CONTACT_PING;bob;;")
        assert b.ui.expect("ZUV_CLIENT_CONTACT_PING;alice;;", timeout=20)

        # A private message: through the server and straight from the peer.
        a.command("ZUV_CLIENT_PM", "bob", "hello bob")
        assert events(b.ui, "ZUV_CLIENT_PM;", 2) == ["ZUV_CLIENT_PM;alice;hello bob;"] * 2
        # An invitation: the server's copy and the peer's, which carries the
        # sender's version as its fourth value.
        a.command("ZUV_CLIENT_INVITE", "bob", "Games", "come")
        assert sorted(events(b.ui, "ZUV_CLIENT_INVITE;", 2)) == [
            "ZUV_CLIENT_INVITE;alice;Games;come;",
            "ZUV_CLIENT_INVITE;alice;Games;come;7.4.33;",
        ]

        # Into one vector, and console frames cross; after alice leaves,
        # nothing crosses either way.
        a.enter_vector("Games")
        b.enter_vector("Games")
        assert b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;", timeout=20) == "ZUV_CLIENT_JOINS_VECTOR;alice;"
        time.sleep(VECTOR_HOLD_OFF)
        psp_a, psp_b = a.consoles[1], b.consoles[1]
        watch_a = Sniffer(psp_a.ns, "con0", ethertype=TEST_ETHERTYPE)
        watch_b = Sniffer(psp_b.ns, "con0", ethertype=TEST_ETHERTYPE)
        before_a = psp_frame(psp_a.mac, "a before leaving")
        frames.send(psp_a.ns, "con0", [before_a])
        assert watch_b.next_frame(5) == before_a
        before_b = psp_frame(psp_b.mac, "b before leaving")
        frames.send(psp_b.ns, "con0", [before_b])
        assert watch_a.next_frame(5) == before_b

        a.command("ZUV_CLIENT_VECTOR", "", "")
        assert b.ui.expect("ZUV_CLIENT_LEAVES_VECTOR;", timeout=20) == "ZUV_CLIENT_LEAVES_VECTOR;alice;"
        frames.send(psp_a.ns, "con0", [psp_frame(psp_a.mac, "a after leaving")])
        frames.send(psp_b.ns, "con0", [psp_frame(psp_b.mac, "b after leaving")])
        assert watch_b.next_frame(2) is None
        assert watch_a.next_frame(2) is None

        assert a.stop() == 0 and b.stop() == 0
