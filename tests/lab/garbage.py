"""Seeded garbage and floods against running engines, for the robustness
scenario (tests/lab/test_robustness.py). Every generator takes a
random.Random, so a run is replayed by its seed; every socket is made inside
a lab namespace (fakes.ui_client.in_netns), so nothing leaves the lab.

    rng = random.Random(seed)
    peer_garbage(rng, ns, ("198.18.20.1", port), 500)          # from a stranger
    spoofed_peer_garbage(rng, ns, ("198.18.20.2", port_b), ("198.18.20.1", port_a), 500)
    lan_garbage(rng, console_ns, "con0", 1000, avoid={mac})
    ui_datagram_garbage(rng, engine_ns, 1000)
    with TcpAbuse(rng, engine_ns) as abuse:
        abuse.web(); abuse.stream()                 # slow, half-open, idle, never-reading
    sylvane_garbage(rng, control, "alice", 200)
    rx = SequenceReceiver(console_ns, "con0", marker)  # frames of one run, by sequence number
"""

import ctypes
import os
import select
import socket
import struct
import time

from fakes.ui_client import STREAM_PORT, UDP_PORT, in_netns
from lab import procstat
from lab.frames import ETH_P_ALL, PACKET_OUTGOING, TEST_ETHERTYPE, frame
from lab.system import WEB_PORT

# Maker prefixes of the fixture's console table: Xbox 360, Xbox One, PSP,
# Playstation 4, Switch, Wii U; and two that are nobody's.
CONSOLE_PREFIXES = ("0a:5a:02", "0a:5a:03", "12:5a:04", "12:5a:08", "1a:5a:0a", "1a:5a:0c")
OTHER_PREFIXES = ("02:00:00", "52:54:00")
# The peer datagram codes (tunnel letters of both modes, registration
# replies, pings and replies, messages, keepalive).
PEER_CODES = b"pqXRGHYSABCDEFKL0f1234P$}^"
VECTOR_LETTERS = b"qRHSBDFL"
# UI commands for garbage datagrams: none that ends the session, the
# attachment or the vector, which a stream UI's datagram neighbours may send
# by right.
UI_COMMANDS = ("ZUV_CLIENT_DISCOVER", "ZUV_CLIENT_CHAT", "ZUV_CLIENT_PM", "ZUV_CLIENT_GETSTATE", "ZUV_CLIENT_DB",
               "ZUV_CLIENT_GET_METRICS", "ZUV_CLIENT_ARENA_STATUS", "ZUV_CLIENT_CAPS")

SO_ATTACH_FILTER = 26


def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def random_mac(rng, prefixes=CONSOLE_PREFIXES + OTHER_PREFIXES, avoid=()):
    while True:
        mac = rng.choice(prefixes) + "".join(f":{rng.getrandbits(8):02x}" for _ in range(3))
        if mac not in avoid:
            return mac


def random_frame(rng, avoid=(), max_length=1514):
    """An Ethernet frame: broadcast or to a random MAC, from a console or
    another maker, of a random EtherType (never the test EtherType, so the
    scenario's own frames stay apart) and length; some carry IPv4/UDP."""
    dst = "ff:ff:ff:ff:ff:ff" if rng.random() < 0.5 else random_mac(rng, avoid=avoid)
    src = random_mac(rng, avoid=avoid)
    kind = rng.random()
    if kind < 0.3:
        ethertype = 0x0800
        port = rng.choice((3074, 14000, 67, 68, 53, rng.getrandbits(16)))
        payload = random_bytes(rng, rng.randint(0, 200))
        udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, random_bytes(rng, 4),
                         rng.choice((bytes([255] * 4), random_bytes(rng, 4))))
        body = ip + udp
    elif kind < 0.4:
        ethertype = 0x0806
        body = random_bytes(rng, 28)
    else:
        ethertype = rng.getrandbits(16)
        if ethertype == TEST_ETHERTYPE:
            ethertype ^= 1
        body = random_bytes(rng, rng.randint(0, max_length - 14))
    return frame(dst=dst, src=src, ethertype=ethertype, payload=body)[:max_length]


def peer_datagram(rng, avoid=()):
    """One datagram for a peer port: random bytes; a code and random bytes;
    a truncated message; a tunnel frame of random contents."""
    kind = rng.random()
    if kind < 0.2:
        return random_bytes(rng, rng.randint(0, 300))
    if kind < 0.45:
        code = bytes([rng.choice(PEER_CODES)])
        return code + rng.choice((b"", b";")) + random_bytes(rng, rng.randint(0, 100))
    if kind < 0.6:
        whole = rng.choice((b"1;bob;0;7.4.33;", b"3;Games;bob;7.4.33;", b"2;bob;Games;1;2;3;text;",
                            b"4;bob;1;2;3;text;", b"^;bob;", b"$;bob;hello;", b"P;bob;hi;7.4.33",
                            b"};bob;Games;come;7.4.33", b"0;198.18.20.1;34567", b"f;198.18.20.1"))
        return whole[:rng.randint(0, len(whole) - 1)]
    return bytes([rng.choice(VECTOR_LETTERS)]) + b";" + random_frame(rng, avoid=avoid, max_length=1400)


def peer_garbage(rng, ns, target, count, oversized=8):
    """`count` datagrams to an engine's peer port from a stranger's socket in
    `ns`, and `oversized` ones larger than any peer message (up to the
    largest UDP datagram)."""
    with in_netns(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with s:
        for _ in range(count):
            _send_quietly(s, peer_datagram(rng), target)
        for _ in range(oversized):
            big = bytes([rng.choice(PEER_CODES)]) + b";" + random_bytes(rng, rng.randint(2100, 65000))
            _send_quietly(s, big, target)


def spoofed_peer_garbage(rng, ns, source, target, count, avoid=()):
    """`count` datagrams to `target` that carry the source address and port
    of `source` (another engine's peer socket): raw IPv4 from `ns`, which
    must hold the source address. Each fits one packet."""
    src_ip = socket.inet_aton(source[0])
    dst_ip = socket.inet_aton(target[0])
    with in_netns(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    with s:
        for _ in range(count):
            payload = peer_datagram(rng, avoid=avoid)[:1400]
            udp = struct.pack("!HHHH", source[1], target[1], 8 + len(payload), 0) + payload
            # The kernel fills in the total length and the header checksum.
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0x4000, 64, 17, 0, src_ip, dst_ip)
            _send_quietly(s, ip + udp, (target[0], 0))


def lan_garbage(rng, ns, ifname, count, avoid=()):
    """`count` random frames sent from `ifname` in `ns`, none from a MAC in
    `avoid` (the LAN's real consoles)."""
    with in_netns(ns):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    with s:
        s.bind((ifname, 0))
        for _ in range(count):
            f = random_frame(rng, avoid=avoid)
            if len(f) < 60:
                f += bytes(60 - len(f))
            _send_quietly(s, f)


def ui_datagram(rng):
    kind = rng.random()
    if kind < 0.3:
        return random_bytes(rng, rng.randint(0, 200))
    if kind < 0.5:
        return random_bytes(rng, rng.randint(1601, 9000))
    fields = [rng.choice(UI_COMMANDS)] + [
        rng.choice(("", "al", "x" * rng.randint(0, 2000), random_bytes(rng, 20).decode("latin-1")))
        for _ in range(rng.randint(0, 5))]
    data = ";".join(fields).encode("utf-8", "surrogatepass")
    if kind < 0.6:
        data += b"\xff\xfe"
    return data


def ui_datagram_garbage(rng, ns, count, port=UDP_PORT):
    """`count` datagrams to the UI port on loopback in `ns` from a socket
    that is not the attached UI's."""
    with in_netns(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with s:
        for _ in range(count):
            _send_quietly(s, ui_datagram(rng), ("127.0.0.1", port))


def sylvane_garbage(rng, control, user, count):
    """Messages from the fake Sylvane server to `user`'s engine that no
    handler may act on: random bytes (no ';', NUL or terminator, so no field
    0 names a code), messages cut short of the fields their code needs, and
    one far beyond the message bound."""
    allowed = bytes(b for b in range(2, 256) if b != ord(";"))
    data = bytearray()
    for _ in range(count):
        if rng.random() < 0.7:
            data += bytes(rng.choice(allowed) for _ in range(rng.randint(2, 300))) + b"\x01"
        else:
            data += rng.choice((b"E;Games", b"G;x;y", b"SYL_PM;", b"A;r;u", b"F;Games", b"6;al;1.2.3.4", b"D;a;b",
                                b"=;1;2", b"SYL_INVITE;")) + b"\x01"
    data += bytes(rng.choice(allowed) for _ in range(100 * 1024)) + b"\x01"
    control.send_raw(user, bytes(data))


def _send_quietly(s, data, to=None):
    try:
        if to is None:
            s.send(data)
        else:
            s.sendto(data, to)
    except OSError:
        pass  # a full queue or a refused size: garbage may be lost


class TcpAbuse:
    """Connections to an engine's TCP ports on loopback inside `ns` that
    misbehave: idle ones, slow ones sending a byte at a time, half-closed
    ones, reset ones and clients that never read. `tick()` sends the slow
    bytes; `close()` ends them all."""

    # An answer of about 64 KB, a stream line's most.
    DB_COMMAND = b"ZUV_CLIENT_DB\t1\tSELECT hex(randomblob(32000)) AS x\x01"

    def __init__(self, rng, ns):
        self.rng = rng
        self.ns = ns
        self.sockets = []
        self.slow = []  # (socket, remaining bytes)
        self.asking = []  # [socket, database commands still to send]
        self.never_reading = []

    def connect(self, port, rcvbuf=None):
        with in_netns(self.ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        self.sockets.append(s)
        return s

    def send(self, s, data, timeout=2.0):
        """Sends what the socket takes within `timeout`; returns the count."""
        sent = 0
        end = time.monotonic() + timeout
        while sent < len(data) and time.monotonic() < end:
            try:
                sent += s.send(data[sent:])
            except (BlockingIOError, InterruptedError):
                select.select([], [s], [], 0.05)
            except OSError:
                break
        return sent

    def web(self, port=WEB_PORT, idle=70):
        """The web port: a slow request line, a slow body, a header line
        beyond the bound, a half-closed request, a reset, a client that
        pipelines requests and never reads, then idle connections beyond the
        connection limit."""
        self.slow.append((self.connect(port), b"GET /client.htm HTTP/1.1\r\nX-Slow: " + b"a" * 200 + b"\r\n\r\n"))
        s = self.connect(port)
        self.send(s, b"POST /connector/command HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n")
        self.slow.append((s, random_bytes(self.rng, 400)))
        self.send(self.connect(port), b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n")
        s = self.connect(port)
        self.send(s, b"GET /client.htm HTTP/1.1\r\nHost: x\r\n")
        _shutdown_quietly(s, socket.SHUT_WR)
        s = self.connect(port)
        self.send(s, b"GET /client.htm HTTP/1.1\r\n")
        _reset(s)
        s = self.connect(port, rcvbuf=4096)
        self.send(s, b"GET /client.htm HTTP/1.1\r\n\r\n" * 2000)
        self.never_reading.append(s)
        for _ in range(idle):
            self.connect(port)

    def stream(self, port=STREAM_PORT, idle=10):
        """The stream port: a client that asks for large answers and never
        reads them (the first to connect becomes the stream UI), then a slow
        one, a half-closed one, a reset one and idle ones waiting behind it."""
        s = self.connect(port, rcvbuf=4096)
        time.sleep(0.2)
        # The engine runs one statement at a time and answers ERROR to one
        # that comes while another runs, so the large answers are asked for
        # one per tick, each after the last had time to end.
        self.asking.append([s, 150])
        self.never_reading.append(s)
        self.slow.append((self.connect(port), b"ZUV_CLIENT_GET_METRICS\t\x01" + random_bytes(self.rng, 100)))
        s = self.connect(port)
        self.send(s, b"ZUV_CLIENT_GETSTATE")
        _shutdown_quietly(s, socket.SHUT_WR)
        _reset(self.connect(port))
        for _ in range(idle):
            self.connect(port)

    def tick(self):
        """One byte more on every slow connection, and one more large
        database answer asked for on every never-reading stream."""
        for asking in self.asking:
            if asking[1] > 0:
                self.send(asking[0], self.DB_COMMAND, timeout=1.0)
                asking[1] -= 1
        left = []
        for s, rest in self.slow:
            if rest and self.send(s, rest[:1], timeout=0) == 1:
                rest = rest[1:]
            if rest:
                left.append((s, rest))
        self.slow = left

    def asked_all(self):
        return all(asking[1] == 0 for asking in self.asking)

    def close(self):
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        self.sockets.clear()
        self.slow.clear()
        self.never_reading.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _shutdown_quietly(s, how):
    try:
        s.shutdown(how)
    except OSError:
        pass


def _reset(s):
    """Closes with a reset instead of an orderly end."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass


def closed_by_peer(s, timeout):
    """Reads (and drops) what arrives until the other side ends the
    connection; True when it did within `timeout`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            continue
        try:
            if not s.recv(1 << 20):
                return True
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            return True
    return False


class SequenceReceiver:
    """Frames of the test EtherType arriving on `ifname` inside `ns` (a
    kernel filter keeps all others out, so a flood on the same LAN can't
    crowd them out of the socket's queue); `take()` returns the payloads that
    start with `marker`."""

    def __init__(self, ns, ifname, marker):
        self.marker = marker
        with in_netns(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        # ldh [12]; jeq #TEST_ETHERTYPE; ret #65535; ret #0
        program = [(0x28, 0, 0, 12), (0x15, 0, 1, TEST_ETHERTYPE), (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
        self._filter = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                             struct.pack("HL", len(program), ctypes.addressof(self._filter)))
        self.sock.bind((ifname, 0))
        self.sock.setblocking(False)
        self.frames = []

    def take(self, seconds):
        """Every matching frame that arrives within `seconds`, added to
        `frames` as (payload, whole frame)."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return self.frames
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            while True:
                try:
                    data, addr = self.sock.recvfrom(65536)
                except (BlockingIOError, InterruptedError):
                    break
                if addr[2] == PACKET_OUTGOING or len(data) < 14 or data[12:14] != struct.pack("!H", TEST_ETHERTYPE):
                    continue  # outgoing, or from before the filter
                if data[14:].startswith(self.marker):
                    self.frames.append(data)

    def close(self):
        self.sock.close()


def sequence_frame(src, marker, number, length=80):
    """A PSP broadcast of the test EtherType whose payload is the marker and
    a sequence number."""
    return frame(dst="ff:ff:ff:ff:ff:ff", src=src, ethertype=TEST_ETHERTYPE,
                 payload=marker + b"%08d;" % number, length=length)


class FrameSender:
    """Sends frames from `ifname` inside `ns` (a packet socket of its own)."""

    def __init__(self, ns, ifname):
        with in_netns(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, 0))

    def send(self, data):
        self.sock.send(data)

    def close(self):
        self.sock.close()


def rss_kib(pid):
    """VmRSS of a process in KiB."""
    kib = procstat.status_kb(pid, "VmRSS", default=None)
    if kib is None:
        raise AssertionError(f"no VmRSS for {pid}")
    return kib


def runs_with_asan(pid):
    """Whether the process has AddressSanitizer's runtime loaded."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def cpu_share(pid, seconds):
    """The share of one core the process used over the next `seconds`."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def seed_from_environment(default):
    """ZUV_ROBUST_SEED replays a run; otherwise `default`."""
    return int(os.environ.get("ZUV_ROBUST_SEED", default))

