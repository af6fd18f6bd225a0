"""The consoles an engine learns behind a peer: at most 64, and a place frees
once its console has been silent for 60 s.

A host of LAN 1 sends one frame from each of 64 forged console MACs; they
cross to LAN 2, whose engine learns all 64 for LAN 1's engine, filling its
list. A new console of LAN 1 then sends a frame a second: its frames are
dropped at LAN 2's engine while every place is a console seen within 60 s,
and cross from the moment the forged consoles have been silent for 60 s.

Two engines of the whole system (tests/lab/system.py) in one vector.
"""

import time

from lab import frames
from lab.frames import TEST_ETHERTYPE, Sniffer
from lab.system import WholeSystem, psp_frame

PLACES = 64
SILENCE = 60.0
# How long the new console keeps trying: longer than the forged consoles
# ever held the places before (for good).
GIVE_UP_AFTER = 75.0


def test_a_peer_s_full_device_list_frees_a_place_after_60_s_of_silence(lab, tmp_path):
    # LAN i: a PSP that arrives late (console 1) and a host that forges
    # (console 2's namespace; its own MAC is no console's).
    consoles = ("12:5a:04:00:{lan:02x}:01", "02:00:00:00:{lan:02x}:66")
    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"}, consoles=consoles) as ws:
        a, b = ws.start_engines()
        a.login("alice", "pw1")
        b.login("bob", "pw2")
        ws.meet_in_vector(a, b)
        late, forger = a.consoles
        watch = Sniffer(b.consoles[0].ns, "con0", ethertype=TEST_ETHERTYPE)

        forged = [psp_frame(f"12:5a:04:ee:00:{i:02x}", f"forged {i}") for i in range(PLACES)]
        frames.send(forger.ns, "con0", forged)
        crossed = []
        while (f := watch.next_frame(timeout=3)) is not None:
            crossed.append(f)
            forged_at = time.monotonic()
        assert crossed == forged

        # One frame of the late console a second, each looked for on LAN 2
        # for a second: a frame either crosses at once or is dropped.
        crossed_after = None
        dropped = 0
        while crossed_after is None and time.monotonic() - forged_at < GIVE_UP_AFTER:
            mark = f"late console {dropped}"
            sent_after = time.monotonic() - forged_at
            frames.send(late.ns, "con0", [psp_frame(late.mac, mark)])
            if watch.next_frame(timeout=1.0) == psp_frame(late.mac, mark):
                crossed_after = sent_after
            else:
                dropped += 1
        print(f"64 forged consoles, then a new one: its frames crossed from {crossed_after} s after the forged ones "
              f"({dropped} dropped before)")
        assert crossed_after is not None
        assert SILENCE - 1.5 <= crossed_after <= SILENCE + 3
        assert b.ui.expect("ZUV_CLIENT_REMOTE_ARENA_DEVICE;alice;125A04000101;", timeout=5)
        assert a.stop() == 0 and b.stop() == 0
