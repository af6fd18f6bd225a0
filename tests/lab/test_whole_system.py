"""The first whole-system tunnel, with real processes only: two engines, each
in its own namespace with its own LAN of simulated consoles, log in to the
fake Sylvane servers (driven by fake UI clients) and enter the same vector.
Each learns the other as a vector peer from the join; system-link frames sent
on one LAN arrive on the other byte-identical and exactly once, the receiving
UI hears of the remote devices, and nothing echoes back."""

import struct
import time

from lab import frames
from lab.frames import TEST_ETHERTYPE, Sniffer, frame
from lab.system import VECTOR_HOLD_OFF, WholeSystem, psp_frame

IPV4 = 0x0800


def xbox_frame(src, mark, dst="ff:ff:ff:ff:ff:ff"):
    """A system-link datagram of an Xbox: IPv4/UDP between ports 3074, long
    enough to need no Ethernet padding (a bridge that hands IPv4 to the
    firewall cuts a frame to its IP length)."""
    payload = mark.encode().ljust(32, b".")
    udp = struct.pack("!HHHH", 3074, 3074, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(4), bytes([255] * 4))
    # A valid header checksum: a bridge that hands IPv4 to the firewall
    # drops headers that do not add up.
    total = sum(struct.unpack("!10H", ip))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    ip = ip[:10] + struct.pack("!H", ~total & 0xFFFF) + ip[12:]
    return frame(dst=dst, src=src, ethertype=IPV4, payload=ip + udp)


def arrivals(sniffer, seconds):
    """Every frame the sniffer reports within `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while True:
        f = sniffer.next_frame(timeout=end - time.monotonic())
        if f is None:
            return got
        got.append(f)


def test_two_engines_meet_in_a_vector_and_carry_console_traffic(lab, tmp_path):
    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"}) as ws:
        a, b = ws.start_engines()
        assert a.login("alice", "pw1") == "ZUV_CLIENT_USER_DATA;alice;"
        assert b.login("bob", "pw2") == "ZUV_CLIENT_USER_DATA;bob;"

        a.enter_vector("Games")
        b.enter_vector("Games")
        # Each learns the other from the join.
        assert b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;", timeout=20) == "ZUV_CLIENT_JOINS_VECTOR;alice;"
        assert a.ui.expect("ZUV_CLIENT_JOINS_VECTOR;", timeout=20) == "ZUV_CLIENT_JOINS_VECTOR;bob;"
        time.sleep(VECTOR_HOLD_OFF)

        xbox_a, psp_a = a.consoles
        xbox_b, psp_b = b.consoles
        # Watchers on each LAN: the PSP (PSP frames), the Xbox (IPv4 frames)
        # and, as a bystander, the Xbox again for PSP frames.
        psp_watch = {lan: Sniffer(e.consoles[1].ns, "con0", ethertype=TEST_ETHERTYPE) for lan, e in (("a", a), ("b", b))}
        xbox_watch = {lan: Sniffer(e.consoles[0].ns, "con0", ethertype=IPV4) for lan, e in (("a", a), ("b", b))}
        bystander = {lan: Sniffer(e.consoles[0].ns, "con0", ethertype=TEST_ETHERTYPE) for lan, e in (("a", a), ("b", b))}

        # Broadcasts both ways: each arrives once, byte for byte, on the
        # other LAN, and the receiving UI hears of the remote console.
        bcast_a = psp_frame(psp_a.mac, "psp broadcast from a")
        frames.send(psp_a.ns, "con0", [bcast_a])
        assert arrivals(psp_watch["b"], 3) == [bcast_a]
        mac_a = psp_a.mac.replace(":", "").upper()
        assert b.ui.expect("ZUV_CLIENT_REMOTE_ARENA_DEVICE;") == f"ZUV_CLIENT_REMOTE_ARENA_DEVICE;alice;{mac_a};"

        bcast_b = psp_frame(psp_b.mac, "psp broadcast from b")
        frames.send(psp_b.ns, "con0", [bcast_b])
        assert arrivals(psp_watch["a"], 3) == [bcast_b]
        mac_b = psp_b.mac.replace(":", "").upper()
        assert a.ui.expect("ZUV_CLIENT_REMOTE_ARENA_DEVICE;") == f"ZUV_CLIENT_REMOTE_ARENA_DEVICE;bob;{mac_b};"

        # Unicasts to the learned remote consoles, both ways.
        uni_a = psp_frame(psp_a.mac, "psp unicast a to b", dst=psp_b.mac)
        frames.send(psp_a.ns, "con0", [uni_a])
        assert arrivals(psp_watch["b"], 3) == [uni_a]
        uni_b = psp_frame(psp_b.mac, "psp unicast b to a", dst=psp_a.mac)
        frames.send(psp_b.ns, "con0", [uni_b])
        assert arrivals(psp_watch["a"], 3) == [uni_b]

        # Xbox system link: a broadcast each way.
        x_a = xbox_frame(xbox_a.mac, "xbox from a")
        frames.send(xbox_a.ns, "con0", [x_a])
        assert arrivals(xbox_watch["b"], 3) == [x_a]
        x_b = xbox_frame(xbox_b.mac, "xbox from b")
        frames.send(xbox_b.ns, "con0", [x_b])
        assert arrivals(xbox_watch["a"], 3) == [x_b]

        # Nothing came back: a bystander on each LAN saw each broadcast once,
        # its neighbour's and the one from the other LAN, and no unicast.
        assert arrivals(bystander["a"], 1) == [bcast_a, bcast_b]
        assert arrivals(bystander["b"], 1) == [bcast_a, bcast_b]

        assert a.stop() == 0 and b.stop() == 0
