"""Capture adapters, capture threads and the stop sequence on real veth pairs.

Each test builds its own namespaces: `eng` holds the interfaces the adapters
open (eth0, eth1, ...), `peer` holds their far ends (p0, p1, ...), from which
frames are sent and on which injected frames are watched. The adapters are
opened by the lab_capture helper (tests/engine/lab_capture.cpp), which prints
what it opened and obeys command lines; see its header for the protocol.
"""

import time

import pytest

from lab import frames
from lab.engine import LabProgram
from lab.frames import TEST_ETHERTYPE, Sniffer, frame
from lab.netns import wait_until
from lab.procstat import context_switches

ERROR_6 = "Test ID_ERROR_6: no usable network adapter"
ERROR_7 = "Test ID_ERROR_7: cannot open adapter ''"


def make_pairs(lab, count, mtu=None):
    eng = lab.namespace("eng")
    peer = lab.namespace("peer")
    for i in range(count):
        lab.veth(eng, f"eth{i}", peer, f"p{i}", mtu=mtu)
        eng.disable_ipv6(f"eth{i}")
        peer.disable_ipv6(f"p{i}")
    return eng, peer


def start(ns, *args):
    """Starts lab_capture in `ns`; returns it and the lines up to READY."""
    prog = LabProgram(ns, "lab_capture", list(args))
    prog.expect("READY")
    return prog, list(prog.lines)


def opened(lines):
    return [line.split()[1] for line in lines if line.startswith("ADAPTER ")]


def value(lines, key):
    for line in lines:
        if line == key or line.startswith(key + " "):
            return line[len(key) + 1:]
    raise AssertionError(f"no {key} line in {lines!r}")


def frames_until_marker(prog, device, marker):
    """The frames of the test EtherType that reach the classifier of
    `device` (--print-frames), in order, up to and including `marker`."""
    seen = []
    while True:
        _, _, caplen, data = prog.expect(f"FRAME {device} ", timeout=20).split()
        data = bytes.fromhex(data)
        if data[12:14] != TEST_ETHERTYPE.to_bytes(2, "big"):
            continue
        assert int(caplen) == len(data)
        seen.append(data)
        if data == marker:
            return seen


def stop(prog):
    prog.send_line("q")
    prog.expect("STOPPED", timeout=30)
    assert prog.wait() == 0
    prog.assert_no_sanitizer_report()


def test_two_veth_pairs_both_open(lab):
    eng, _ = make_pairs(lab, 2)
    prog, lines = start(eng)
    assert opened(lines) == ["eth0", "eth1"]
    # No description on Linux: the name stands in as the friendly name.
    assert "ADAPTER eth0 eth0" in lines and "ADAPTER eth1 eth1" in lines
    assert value(lines, "CAPTURENAME") == "No Traffic Yet"
    assert not any(line.startswith("Test ID_ERROR") for line in lines)
    stop(prog)


def not_used(name):
    return f'zuvAdapter names "{name}", which is missing or unusable: every interface is used for this run'


@pytest.mark.parametrize("setting, expect_open, capture_name, setting_after, said", [
    ("eth1", ["eth1"], "eth1", "eth1", []),                                  # only the named device
    ("eth9", ["eth0", "eth1"], "No Traffic Yet", "", [not_used("eth9")]),    # absent: setting cleared, all open
    ("ETH1", ["eth0", "eth1"], "No Traffic Yet", "", [not_used("ETH1")]),    # names compare case-sensitively
    ("lo", ["eth0", "eth1"], "No Traffic Yet", "", [not_used("lo")]),        # present, but never a capture device
])
def test_adapter_setting(lab, setting, expect_open, capture_name, setting_after, said):
    eng, _ = make_pairs(lab, 2)
    prog, lines = start(eng, "--adapter", setting)
    assert opened(lines) == expect_open
    assert value(lines, "CAPTURENAME") == capture_name
    assert value(lines, "CONFIGADAPTER") == setting_after
    assert [line for line in lines if "zuvAdapter" in line] == said
    stop(prog)


def test_adapter_setting_naming_a_device_that_will_not_open(lab):
    eng, _ = make_pairs(lab, 2)
    eng.ip("link", "set", "eth1", "down")            # listed, but will not open
    prog, lines = start(eng, "--adapter", "eth1")
    assert opened(lines) == ["eth0"]
    # The named device fails to open, the line says what became of the
    # setting, and the pass over every device meets eth1 failing again.
    shown = [line for line in lines if line.startswith("Test ") or "zuvAdapter" in line]
    assert shown == [ERROR_7, not_used("eth1"), ERROR_7]
    stop(prog)


def test_pseudo_devices_skipped_and_unopenable_device_reported(lab):
    eng, _ = make_pairs(lab, 2)
    eng.ip("link", "set", "eth1", "down")            # listed, but will not open
    eng.run(["ip", "tuntap", "add", "tun0", "mode", "tun"])   # no Ethernet framing
    eng.ip("link", "set", "tun0", "up")
    listed = eng.run(["tcpdump", "-D"]).stdout
    assert "nflog" in listed and "tun0" in listed     # libpcap offers them all

    prog, lines = start(eng)
    assert opened(lines) == ["eth0"]
    # Only the device that failed to open is reported; pseudo-devices, the
    # loopback and tun0 are skipped silently.
    assert [line for line in lines if line.startswith("Test ")] == [ERROR_7]
    stop(prog)

    lister = LabProgram(eng, "lab_capture", ["--list"])
    assert lister.wait() == 0
    lister.rest()
    assert [line for line in lister.lines if line.startswith("DEVICE ")] == [
        "DEVICE eth0|eth0", "DEVICE eth1|eth1"]


def test_only_loopback_is_fatal(lab):
    eng = lab.namespace("eng")
    prog = LabProgram(eng, "lab_capture")
    assert prog.wait() == 255
    assert prog.rest() == [ERROR_6]
    prog.assert_no_sanitizer_report()

    lister = LabProgram(eng, "lab_capture", ["--list"])
    assert lister.wait() == 0          # the settings list is not fatal: just empty
    assert lister.rest() == [ERROR_6, "LISTED 0"]


@pytest.mark.parametrize("perm_macs, machine_id", [
    ([], ""),                                                   # veths: all-zero permanent address
    (["eth0=001122334455", "eth1=000000000000"], "0EVAiRBM"),   # zero adds nothing
    (["eth1=001122334455"], "0EVAiRBM"),
    (["eth0=02fc00000001", "eth1=001122334455"], "AwBAAAvA0EVAiRBM"),  # opening order
])
def test_machine_identifier(lab, perm_macs, machine_id):
    eng, _ = make_pairs(lab, 2)
    args = [a for mac in perm_macs for a in ("--perm-mac", mac)]
    prog, lines = start(eng, *args)
    assert value(lines, "MACHINEID") == machine_id
    stop(prog)


def test_send_to_all(lab):
    eng, peer = make_pairs(lab, 3)
    sniffers = [Sniffer(peer, f"p{i}", TEST_ETHERTYPE) for i in range(3)]
    prog, _ = start(eng)

    prog.send_line("send ")                  # zero length: nothing sent, nothing counted
    assert prog.expect("SENT") == "SENT 0 0 0"
    first = frame(payload=b"to every adapter", length=60)
    prog.send_line("send " + first.hex())
    assert prog.expect("SENT") == "SENT 60 60 60"
    for s in sniffers:
        assert s.next_frame() == first      # the first frame each peer saw

    # After KeepOnly only the kept adapter sends.
    prog.send_line("keeponly eth1")
    prog.expect("KEPT eth1")
    second = frame(payload=b"only eth1", length=80)
    third = frame(payload=b"after", length=70)
    prog.send_line("send " + second.hex())
    prog.send_line("send " + third.hex())
    assert prog.expect("SENT") == "SENT 80 140 140"
    assert sniffers[1].next_frame() == second
    assert sniffers[1].next_frame() == third
    for i in (0, 2):
        assert sniffers[i].next_frame(timeout=1.0) is None
    stop(prog)


def test_frames_reach_the_io_thread_in_order_byte_identical(lab):
    eng, peer = make_pairs(lab, 1, mtu=1600)
    prog, _ = start(eng, "--print-frames")

    lengths = [42, 60, 1514, 1600, 1601, 100] + [14 + (n * 97) % 1587 for n in range(200)]
    sent = [frame(src="02:00:00:00:00:0a", payload=n.to_bytes(2, "big"), length=length)
            for n, length in enumerate(lengths)]
    marker = frame(src="02:00:00:00:00:0a", payload=b"marker", length=64)
    frames.send(peer, "p0", sent + [marker])

    seen = frames_until_marker(prog, "eth0", marker)
    # The 1601-byte frame does not fit a pool buffer and is dropped; the rest
    # arrive whole (veth does not pad short frames), in sending order.
    assert seen == [f for f in sent if len(f) <= 1600] + [marker]
    stop(prog)


def test_frames_cut_by_the_capture_are_dropped(lab):
    # The capture ring is sized for the interface's MTU when the adapter
    # opens (1500). Raised afterwards, the link carries longer frames, which
    # the capture cuts short (a length on the wire above the length
    # captured): those never reach the classifier, also when what is left
    # would fit a pool buffer; the whole ones around them do.
    eng, peer = make_pairs(lab, 1)
    prog, _ = start(eng, "--print-frames")
    for ns, ifname in ((eng, "eth0"), (peer, "p0")):
        ns.ip("link", "set", ifname, "mtu", "9000")

    def marked(n, length):
        return frame(src="02:00:00:00:00:0a", payload=b"cut %d" % n, length=length)

    sent = [marked(n, length) for n, length in enumerate((60, 1514, 1600, 4000, 1514, 9014, 100))]
    marker = frame(src="02:00:00:00:00:0a", payload=b"marker", length=64)
    frames.send(peer, "p0", sent + [marker])

    assert frames_until_marker(prog, "eth0", marker) == [f for f in sent if len(f) <= 1514] + [marker]
    stop(prog)


def test_keeponly_while_flooded_neither_hangs_nor_races(lab):
    eng, peer = make_pairs(lab, 3)
    # A slow classifier: the pool fills and the capture threads wait for
    # buffers while KeepOnly closes their adapters.
    prog, _ = start(eng, "--slow-frames", "300")
    for i in range(3):
        frames.flood(peer, f"p{i}")

    pool_busy = []

    def counts():
        prog.send_line("count")
        fields = prog.expect("COUNT", timeout=30).split()[1:]
        pool_busy.append(int(prog.expect("POOL", timeout=5).split()[1]))
        return {fields[i]: int(fields[i + 1]) for i in range(0, len(fields), 2)}

    # Every adapter captures, and the pool has run full: capture threads are
    # waiting for buffers.
    assert wait_until(lambda: all(n > 0 for n in counts().values()) and pool_busy[-1] == 500,
                      timeout=30), (counts(), pool_busy)

    prog.send_line("keeponly eth1")
    assert prog.expect("KEPT", timeout=30) == "KEPT eth1"
    assert prog.expect("CAPTURENAME", timeout=5) == "CAPTURENAME eth1"
    prog.send_line("ended eth0 eth2")
    assert prog.expect("ENDED", timeout=40) == "ENDED eth0 eth2"

    before = counts()["eth1"]
    assert wait_until(lambda: counts()["eth1"] > before, timeout=30)   # the kept adapter still captures

    stop(prog)                                  # the stop sequence, still flooded


def test_idle_adapters_let_their_threads_sleep(lab):
    # Nothing to capture: a capture thread should sleep until a frame comes
    # or its adapter closes, not wake up every millisecond to find nothing
    # (two adapters at a 1 ms read timeout: well over 1,000 wake-ups a
    # second).
    eng, peer = make_pairs(lab, 2)
    prog, _ = start(eng, "--print-frames")
    time.sleep(0.5)
    before = context_switches(prog.proc.pid)
    time.sleep(3)
    woken = context_switches(prog.proc.pid) - before
    assert woken < 100, woken
    # Still captured at once, and closed at once, as before.
    frames.send(peer, "p1", [frame(src="02:00:00:00:00:0b", payload=b"after a long sleep", length=64)])
    assert prog.expect("FRAME eth1 ", timeout=5)
    prog.send_line("keeponly eth1")
    assert prog.expect("KEPT", timeout=5) == "KEPT eth1"
    prog.send_line("ended eth0")
    assert prog.expect("ENDED", timeout=5) == "ENDED eth0"
    stop(prog)
