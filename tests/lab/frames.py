"""Raw Ethernet frames on lab interfaces: build them, send them, watch them.

Run inside a namespace as a small program (PYTHONPATH=tests):

    /usr/bin/python3 -m lab.frames send p0 <hex> [<hex>...]   # in order, then exits
    /usr/bin/python3 -m lab.frames sniff p0 [--ethertype 88b5]
        # prints LISTENING, then "FRAME <length> <hex>" per received frame
    /usr/bin/python3 -m lab.frames flood p0 [--ethertype 88b5]  # until killed
    /usr/bin/python3 -m lab.frames flood-consoles p0 <seconds> <prefix>:<kind>...
        # frames from ever-new console MACs as fast as it can, then one line
        # {"sent": N, "seconds": S}; kinds: dhcp (a DHCP discover), link (an
        # Xbox system-link broadcast, UDP 3074 -> 3074)
    /usr/bin/python3 -m lab.frames repeat p0 <seconds> <hex> [<hex>...]
        # the frames in turn, again and again, as fast as it can, then the
        # same line

or from a test through the Namespace helpers:

    sniffer = Sniffer(peer_ns, "p0", ethertype=TEST_ETHERTYPE)
    sender_ns.run(frames.send_argv("p0", [frame(...)]))
    assert sniffer.next_frame() == expected_bytes
"""

import socket
import struct
import sys

# IEEE local experimental EtherType: test frames are easy to pick out of the
# namespace's own chatter (IPv6 neighbour discovery and the like).
TEST_ETHERTYPE = 0x88B5

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

PYTHON = "/usr/bin/python3"


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def frame(dst="02:00:00:00:00:02", src="02:00:00:00:00:01", ethertype=TEST_ETHERTYPE, payload=b"", length=None):
    """An Ethernet frame; with `length` the payload is cut or padded with a
    counting pattern to give exactly that many bytes."""
    head = mac_bytes(dst) + mac_bytes(src) + struct.pack("!H", ethertype)
    data = head + payload
    if length is not None:
        pad = bytes(i & 0xFF for i in range(max(0, length - len(data))))
        data = (data + pad)[:length]
    return data


def send_argv(ifname, frames):
    return [PYTHON, "-m", "lab.frames", "send", ifname, *(f.hex() for f in frames)]


def sniff_argv(ifname, ethertype=None):
    argv = [PYTHON, "-m", "lab.frames", "sniff", ifname]
    if ethertype is not None:
        argv += ["--ethertype", f"{ethertype:04x}"]
    return argv


def flood_argv(ifname, ethertype=TEST_ETHERTYPE):
    return [PYTHON, "-m", "lab.frames", "flood", ifname, "--ethertype", f"{ethertype:04x}"]


def _socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    return s


def _send(ifname, hexes):
    s = _socket(ifname)
    for h in hexes:
        s.send(bytes.fromhex(h))


def _sniff(ifname, ethertype):
    s = _socket(ifname)
    print("LISTENING", flush=True)
    while True:
        data, addr = s.recvfrom(65536)
        if addr[2] == PACKET_OUTGOING:
            continue
        if ethertype is not None and (len(data) < 14 or struct.unpack("!H", data[12:14])[0] != ethertype):
            continue
        print(f"FRAME {len(data)} {data.hex()}", flush=True)


def _flood(ifname, ethertype):
    s = _socket(ifname)
    base = frame(dst="ff:ff:ff:ff:ff:ff", ethertype=ethertype, length=60)
    n = 0
    while True:
        n += 1
        try:
            s.send(base[:14] + n.to_bytes(8, "big") + base[22:])
        except OSError:
            pass  # a full queue: go on


def ipv4_udp(src_ip, dst_ip, sport, dport, payload):
    """An IPv4 header (valid checksum: a bridge that hands IPv4 to the
    firewall drops headers that do not add up) and UDP datagram."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(src_ip), bytes(dst_ip))
    total = sum(struct.unpack("!10H", ip))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return ip[:10] + struct.pack("!H", ~total & 0xFFFF) + ip[12:] + udp


def dhcp_discover_payload(mac):
    """A BOOTP request with the DHCP discover option, from `mac` (bytes)."""
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, 0x5A5A0000, 0, 0x8000, bytes(4), bytes(4),
                        bytes(4), bytes(4), mac + bytes(10), bytes(64), bytes(128))
    return bootp + bytes([0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255]) + bytes(42)


def console_flood_frames(prefix, kind):
    """A function of a 24-bit number that gives the frame of console
    `prefix`:<number> (the prefix a "0a:5a:02" text) of `kind`."""
    head = mac_bytes("ff:ff:ff:ff:ff:ff")
    maker = mac_bytes(prefix)
    if kind == "dhcp":
        ip_udp = ipv4_udp((0, 0, 0, 0), (255,) * 4, 68, 67, dhcp_discover_payload(bytes(6)))
        before, after = ip_udp[:28 + 28], ip_udp[28 + 34:]  # around the client MAC of the BOOTP request

        def build(n):
            mac = maker + n.to_bytes(3, "big")
            return head + mac + b"\x08\x00" + before + mac + after
    elif kind == "link":
        body = b"\x08\x00" + ipv4_udp((0, 0, 0, 0), (255,) * 4, 3074, 3074, b"system link".ljust(32, b"."))

        def build(n):
            return head + maker + n.to_bytes(3, "big") + body
    else:
        raise SystemExit(f"unknown flood kind {kind}")
    return build


def _send_for(ifname, seconds, next_frame):
    """Sends next_frame() after next_frame() as fast as it can for `seconds`,
    then prints {"sent": N, "seconds": S}."""
    import json
    import time
    # Protocol 0: the socket sends and receives nothing (the answers the
    # frames draw need no reader).
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    s.bind((ifname, 0))
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for _ in range(256):
            try:
                s.send(next_frame())
                sent += 1
            except OSError:
                pass  # a full queue: go on
    print(json.dumps({"sent": sent, "seconds": time.monotonic() - start}), flush=True)


def _flood_consoles(ifname, seconds, specs):
    import itertools
    import os
    builders = itertools.cycle([console_flood_frames(*spec.rsplit(":", 1)) for spec in specs])
    # Every MAC a new one: a random start, then counting.
    numbers = itertools.count(int.from_bytes(os.urandom(3), "big") + 1)
    _send_for(ifname, seconds, lambda: next(builders)(next(numbers) & 0xFFFFFF))


def _repeat(ifname, seconds, hexes):
    import itertools
    frames = itertools.cycle([bytes.fromhex(h) for h in hexes])
    _send_for(ifname, seconds, lambda: next(frames))


def main(argv):
    command, ifname = argv[0], argv[1]
    rest = argv[2:]
    ethertype = None
    if "--ethertype" in rest:
        i = rest.index("--ethertype")
        ethertype = int(rest[i + 1], 16)
        del rest[i:i + 2]
    if command == "send":
        _send(ifname, rest)
    elif command == "sniff":
        _sniff(ifname, ethertype)
    elif command == "flood-consoles":
        _flood_consoles(ifname, float(rest[0]), rest[1:])
    elif command == "repeat":
        _repeat(ifname, float(rest[0]), rest[1:])
    elif command == "flood":
        _flood(ifname, ethertype if ethertype is not None else TEST_ETHERTYPE)
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv[1:])


def _env():
    """Environment for a frames program: finds this package from anywhere."""
    import os
    e = dict(os.environ)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    e["PYTHONPATH"] = tests_dir + (os.pathsep + e["PYTHONPATH"] if e.get("PYTHONPATH") else "")
    return e


def send(ns, ifname, frames):
    """Sends the frames, in order, from `ifname` inside `ns`."""
    ns.run(send_argv(ifname, frames), env=_env())


def flood_consoles(ns, ifname, seconds, specs):
    """Starts `flood-consoles` (see the top) in `ns`; returns the process,
    whose one line of output tells how many frames it sent."""
    import subprocess
    argv = [PYTHON, "-m", "lab.frames", "flood-consoles", ifname, str(seconds), *specs]
    return ns.popen(argv, env=_env(), stdout=subprocess.PIPE)


def repeat(ns, ifname, seconds, frames):
    """Starts `repeat` (see the top) in `ns`; returns the process, whose one
    line of output tells how many frames it sent."""
    import subprocess
    argv = [PYTHON, "-m", "lab.frames", "repeat", ifname, str(seconds), *(f.hex() for f in frames)]
    return ns.popen(argv, env=_env(), stdout=subprocess.PIPE)


def flood(ns, ifname, ethertype=TEST_ETHERTYPE):
    """Starts sending frames on `ifname` as fast as it can; the lab stops it."""
    import subprocess
    return ns.popen(flood_argv(ifname, ethertype), env=_env(), stdout=subprocess.DEVNULL)


class Sniffer:
    """Frames arriving on `ifname` inside `ns` (outgoing ones left out),
    optionally only those of one EtherType."""

    def __init__(self, ns, ifname, ethertype=None):
        import subprocess
        from lab.engine import ProcessLines
        proc = ns.popen(sniff_argv(ifname, ethertype), env=_env(), stdout=subprocess.PIPE)
        self.lines = ProcessLines(proc)
        self.lines.expect("LISTENING")

    def next_frame(self, timeout=10.0):
        """The next frame's bytes, or None when none came within `timeout`."""
        import time
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            line = self.lines.next_line(left)
            if line is not None and line.startswith("FRAME "):
                return bytes.fromhex(line.split()[2]) if len(line.split()) > 2 else b""
