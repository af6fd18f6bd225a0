"""The whole frame path on real sockets and real capture adapters.

Namespace `eng` runs the lab_tunnel helper (tests/engine/lab_tunnel.cpp): an
engine with its peer socket and a capture adapter per veth end (eth0, ...),
and the peers it plays on its own loopback. Namespace `con` holds the far
ends (con0, ...), where the test plays the consoles: it sends their frames
and watches what the engine injects or answers.
"""

import struct

from lab import frames
from lab.engine import LabProgram
from lab.frames import TEST_ETHERTYPE, Sniffer, frame

LOCAL_PSP = "12:5a:04:00:00:01"     # a console on this LAN
LOCAL_PS4 = "12:5a:08:00:03:03"     # its place in the plan: 10.253.3.3
REMOTE_PSP = "12:5a:04:00:00:99"    # a console behind the peer
REMOTE_VITA = "12:5a:05:00:00:98"


def start(lab, pairs=1):
    eng = lab.namespace("eng")
    con = lab.namespace("con")
    for i in range(pairs):
        lab.veth(eng, f"eth{i}", con, f"con{i}")
        eng.disable_ipv6(f"eth{i}")
        con.disable_ipv6(f"con{i}")
    prog = LabProgram(eng, "lab_tunnel", ["--holdoff-done"])
    prog.expect("READY")
    return eng, con, prog


def ask(prog, command, answer):
    prog.send_line(command)
    return prog.expect(answer)


def add_peer(prog, name, mode="contact"):
    ask(prog, f"peer {name}", f"PEER {name} ")
    ask(prog, f"{mode} {name} {name}", f"{mode.upper()} {name}")


def receive(prog, peer, timeout_ms=5000):
    """The next datagram at the peer, or None."""
    prog.send_line(f"recv {peer} {timeout_ms}")
    while True:
        line = prog.expect("")
        if line.startswith(f"NONE {peer}"):
            return None
        if line.startswith(f"DATAGRAM {peer}"):
            parts = line.split()
            return bytes.fromhex(parts[2]) if len(parts) > 2 else b""


def send(prog, peer, datagram):
    ask(prog, f"send {peer} {datagram.hex()}", f"SENT {peer}")


def console_frame(src, mark, dst="ff:ff:ff:ff:ff:ff"):
    return frame(dst=dst, src=src, ethertype=TEST_ETHERTYPE, payload=mark.encode(), length=60)


def stop(prog):
    prog.send_line("q")
    prog.expect("STOPPED", timeout=30)
    assert prog.wait() == 0
    prog.assert_no_sanitizer_report()


def test_console_frames_go_out_and_peer_frames_come_in(lab):
    eng, con, prog = start(lab)
    add_peer(prog, "al")
    ask(prog, "peer mallory", "PEER mallory ")
    sniffer = Sniffer(con, "con0", ethertype=TEST_ETHERTYPE)

    # A console frame leaves as letter, ';' and the frame, exactly.
    local = console_frame(LOCAL_PSP, "local one")
    frames.send(con, "con0", [local])
    assert receive(prog, "al") == b"p;" + local
    assert "Found local console: 12:5A:04:00:00:01" in prog.lines

    # The peer's console frame appears on the LAN byte for byte.
    remote = console_frame(REMOTE_PSP, "remote one")
    send(prog, "al", b"p;" + remote)
    assert sniffer.next_frame() == remote
    assert ask(prog, "devices al", "DEVICES al").split()[2] == "125A04000099"

    # Another engine may not speak for al's console, nor bring one of its own;
    # the frame after them arrives first.
    send(prog, "mallory", b"p;" + console_frame(REMOTE_PSP, "forged"))
    send(prog, "mallory", b"p;" + console_frame(REMOTE_VITA, "stranger"))
    after = console_frame(REMOTE_PSP, "remote two")
    send(prog, "al", b"p;" + after)
    assert sniffer.next_frame() == after

    # The injected frame captured again (here: sent back onto the LAN) is
    # not returned to the peer; the next console frame is what al gets.
    frames.send(con, "con0", [remote])
    local2 = console_frame(LOCAL_PSP, "local two")
    frames.send(con, "con0", [local2])
    assert receive(prog, "al") == b"p;" + local2
    # A vector letter in messenger mode is dropped by the transport.
    send(prog, "al", b"q;" + console_frame(REMOTE_PSP, "wrong mode"))
    last = console_frame(REMOTE_PSP, "remote three")
    send(prog, "al", b"p;" + last)
    assert sniffer.next_frame() == last
    assert receive(prog, "al", 300) is None
    stop(prog)


def test_vector_mode(lab):
    eng, con, prog = start(lab)
    add_peer(prog, "vp", "arena")
    ask(prog, "vector v1", "VECTOR v1")
    sniffer = Sniffer(con, "con0", ethertype=TEST_ETHERTYPE)
    local = console_frame(LOCAL_PSP, "local")
    frames.send(con, "con0", [local])
    assert receive(prog, "vp") == b"q;" + local
    remote = console_frame(REMOTE_PSP, "remote", dst=LOCAL_PSP)
    send(prog, "vp", b"p;" + console_frame(REMOTE_PSP, "messenger letter"))
    send(prog, "vp", b"q;" + remote)
    assert sniffer.next_frame() == remote
    # A console frame for the peer's device goes to it as unicast.
    to_remote = console_frame(LOCAL_PSP, "unicast", dst=REMOTE_PSP)
    frames.send(con, "con0", [to_remote])
    assert receive(prog, "vp") == b"q;" + to_remote
    assert ask(prog, "counters", "COUNTERS").split()[1:] == ["1", "1", "1", "0"]
    stop(prog)


def test_only_the_adapter_of_the_first_console_frame_stays_open(lab):
    eng, con, prog = start(lab, pairs=2)
    add_peer(prog, "al")
    assert ask(prog, "adapters", "ADAPTERS").split()[1:] == ["eth0", "eth1"]
    # Frames that are no console's change nothing.
    frames.send(con, "con0", [console_frame("02:00:00:00:00:01", "no console")])
    local = console_frame(LOCAL_PSP, "on the second pair")
    frames.send(con, "con1", [local])
    assert receive(prog, "al") == b"p;" + local
    assert ask(prog, "adapters", "ADAPTERS").split()[1:] == ["eth1"]
    stop(prog)


def test_gateway_arp_is_answered_on_the_wire(lab):
    eng, con, prog = start(lab)
    own_mac = bytes.fromhex(eng.mac("eth0").replace(":", ""))
    console = bytes.fromhex(LOCAL_PS4.replace(":", ""))
    sniffer = Sniffer(con, "con0", ethertype=0x0806)
    request = (b"\xff" * 6 + console + b"\x08\x06" + bytes.fromhex("0001080006040001") + console +
               bytes([10, 253, 3, 3]) + b"\x00" * 6 + bytes([10, 253, 0, 1]))
    frames.send(con, "con0", [request])
    reply = sniffer.next_frame()
    assert reply is not None and len(reply) == 60
    assert reply[0:6] == console and reply[6:12] == own_mac
    opcode, = struct.unpack("!H", reply[20:22])
    assert opcode == 2
    assert reply[22:28] == own_mac and reply[28:32] == bytes([10, 253, 0, 1])
    assert reply[32:38] == console and reply[38:42] == bytes([10, 253, 3, 3])
    stop(prog)


def test_a_burst_of_peer_frames_reaches_every_lan_complete_and_in_order(lab):
    # The engine takes the burst in batches and injects each batch together
    # on each adapter; one frame too long for the link is lost alone.
    eng, con, prog = start(lab, pairs=2)
    add_peer(prog, "al")
    sniffers = [Sniffer(con, f"con{i}", ethertype=TEST_ETHERTYPE) for i in range(2)]
    burst = [console_frame(REMOTE_PSP, f"burst {n}") for n in range(100)]
    too_long = frame(dst="ff:ff:ff:ff:ff:ff", src=REMOTE_PSP, ethertype=TEST_ETHERTYPE, payload=b"too long",
                     length=1600)
    datagrams = [b"p;" + f for f in burst[:40]] + [b"p;" + too_long] + [b"p;" + f for f in burst[40:]]
    assert ask(prog, "burst al " + " ".join(d.hex() for d in datagrams), "SENT al") == f"SENT al {len(datagrams)}"
    for sniffer in sniffers:
        got = []
        while len(got) < len(burst):
            f = sniffer.next_frame(timeout=5)
            if f is None:
                break
            got.append(f)
        assert got == burst, prog.stderr()[-3000:]
        assert sniffer.next_frame(timeout=0.5) is None
    # Frames after the burst go out one by one as before.
    after = console_frame(REMOTE_PSP, "after the burst")
    send(prog, "al", b"p;" + after)
    for sniffer in sniffers:
        assert sniffer.next_frame() == after
    stop(prog)
