"""Consoles whose address breaks their family's plan, as a console that took
the home router's address does, on an engine that is logged in over an
uplink of 1 Mbit/s; the frames of every console come from one host of its
LAN, as fast as the lab sends them.

Two Playstation 3 consoles whose every frame breaks the plan are each
registered and reported once: one console line, one ZUV_LOCAL_CONSOLE line
to the server, one ZUV_CLIENT_LOCAL_DEVICE and one ZUV_CLIENT_DHCP_FAILURE
event, however many frames follow. Consoles that alternate a frame that
keeps the plan (their plan address, an address probe from 0.0.0.0, a DHCP
discover the engine answers) with one from the router's address are told no
more than that in a minute. The session stays. A console that keeps the plan
afterwards is told found again once the minute since it was told found is
over.

One engine of the whole system (tests/lab/system.py).
"""

import contextlib
import json
import struct
import time

from lab import frames
from lab.engine import Drain
from lab.system import WholeSystem

ROUTER_ADDRESS = (192, 168, 1, 1)
# Playstation 3 consoles (test prefix 12:5a:07); their plan addresses are
# 10.253.1.1 and 10.253.1.2.
CONSOLES = ("12:5a:07:00:01:01", "12:5a:07:00:01:02")
FLOOD_SECONDS = 10
# A console is told found, and told failed, at most once in this long.
MINUTE = 60
IPV4 = 0x0800
ARP = 0x0806


def console_frame(mac, address):
    """A broadcast UDP datagram of a game from `address`."""
    payload = frames.ipv4_udp(address, (255, 255, 255, 255), 3658, 3658, b"game".ljust(32, b"."))
    return frames.frame(dst="ff:ff:ff:ff:ff:ff", src=mac, ethertype=IPV4, payload=payload)


def mac_text(mac, sep=""):
    return sep.join(mac.upper().split(":"))


def plan_address(mac):
    """The address of a Playstation in its family's plan: 10.253.m4.m5."""
    b = frames.mac_bytes(mac)
    return (10, 253, b[4], b[5])


def address_probe(mac):
    """An ARP probe for the plan address, from a console without one yet
    (sender 0.0.0.0)."""
    payload = struct.pack("!HHBBH6s4s6s4s", 1, IPV4, 6, 4, 1, frames.mac_bytes(mac), bytes(4), bytes(6),
                          bytes(plan_address(mac)))
    return frames.frame(dst="ff:ff:ff:ff:ff:ff", src=mac, ethertype=ARP, payload=payload)


def dhcp_discover(mac):
    payload = frames.ipv4_udp((0, 0, 0, 0), (255, 255, 255, 255), 68, 67,
                              frames.dhcp_discover_payload(frames.mac_bytes(mac)))
    return frames.frame(dst="ff:ff:ff:ff:ff:ff", src=mac, ethertype=IPV4, payload=payload)


class Told:
    """Counts, by console, what the engine said of it: console lines, UI
    events of each kind and ZUV_LOCAL_CONSOLE server lines, among the lines
    given."""

    def __init__(self, console_lines, ui_events, server_lines):
        self.console_lines = console_lines
        self.ui_events = ui_events
        self.server_lines = server_lines

    def of(self, mac):
        return {"lines": self.console_lines.count(f"Found local console: {mac_text(mac, ':')}"),
                "found": self.ui_events.count(f"ZUV_CLIENT_LOCAL_DEVICE;{mac_text(mac)};"),
                "failed": self.ui_events.count(f"ZUV_CLIENT_DHCP_FAILURE;{mac_text(mac)};"),
                "reported": self.server_lines.count(f"ZUV_LOCAL_CONSOLE;{mac_text(mac)};")}

    def rates(self, seconds):
        """Console lines, UI events and ZUV_LOCAL_CONSOLE lines a second."""
        events = [e for e in self.ui_events if e.startswith(("ZUV_CLIENT_LOCAL_DEVICE;", "ZUV_CLIENT_DHCP_FAILURE;"))]
        return (sum(line.startswith("Found local console: ") for line in self.console_lines) / seconds,
                len(events) / seconds,
                sum(line.startswith("ZUV_LOCAL_CONSOLE;") for line in self.server_lines) / seconds)


@contextlib.contextmanager
def logged_in_engine(lab, tmp_path):
    """One engine of the whole system, logged in over an uplink of 1 Mbit/s;
    yields the system, the engine and the host of its LAN that the consoles'
    frames come from."""
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw1"},
                     consoles=("02:00:00:00:{lan:02x}:66",)) as ws:
        (engine,) = ws.start_engines()
        engine.ns.run(["tc", "qdisc", "add", "dev", "wan0", "root", "tbf", "rate", "1mbit", "burst", "16kb",
                       "latency", "400ms"])
        engine.login("alice", "pw1")
        engine.ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;", timeout=30)
        yield ws, engine, engine.consoles[0]


def assert_session_kept(ws, engine):
    sessions = {s["user"]: s for s in ws.sylvane.sessions()}
    assert sessions["alice"]["logged_in"], sessions
    assert engine.proc.proc.poll() is None


def test_two_consoles_off_the_plan_are_told_once_and_the_session_stays(lab, tmp_path):
    with logged_in_engine(lab, tmp_path) as (ws, engine, host):
        lines_before = len(engine.proc.lines)
        events_before = len(engine.ui.events)
        sylvane_before = len(ws.sylvane.lines(user="alice"))
        console_lines = Drain(engine.proc.next_line)
        ui_events = Drain(engine.ui.recv)
        flood_started = time.monotonic()
        flood = frames.repeat(host.ns, "con0", FLOOD_SECONDS, [console_frame(mac, ROUTER_ADDRESS) for mac in CONSOLES])
        sent = json.loads(flood.communicate(timeout=60)[0])["sent"]
        time.sleep(1.5)  # what the engine still had to process
        console_lines.stop()
        ui_events.stop()

        lines = [line for line in engine.proc.lines[lines_before:] if line.startswith("Found local console: ")]
        events = [e for e in engine.ui.events[events_before:]
                  if e.startswith(("ZUV_CLIENT_LOCAL_DEVICE;", "ZUV_CLIENT_DHCP_FAILURE;"))]
        reports = [entry["text"] for entry in ws.sylvane.lines(user="alice")[sylvane_before:]
                   if entry["text"].startswith("ZUV_LOCAL_CONSOLE;")]
        print(f"{sent} frames of two consoles off the plan in {FLOOD_SECONDS} s: {len(lines)} console lines, "
              f"{len(reports)} ZUV_LOCAL_CONSOLE lines, {len(events)} UI events")
        assert sent >= 10000
        assert sorted(lines) == [f"Found local console: {mac_text(mac, ':')}" for mac in CONSOLES]
        assert sorted(reports) == [f"ZUV_LOCAL_CONSOLE;{mac_text(mac)};" for mac in CONSOLES]
        assert sorted(events) == sorted(f"ZUV_CLIENT_{kind};{mac_text(mac)};" for mac in CONSOLES
                                        for kind in ("LOCAL_DEVICE", "DHCP_FAILURE"))
        assert_session_kept(ws, engine)

        # The console reported first now uses its plan address: a new
        # console again once the minute since it was told found is over,
        # and, as another was reported after it, reported to the server
        # again.
        first = next(mac for mac in CONSOLES if reports[0] == f"ZUV_LOCAL_CONSOLE;{mac_text(mac)};")
        since = ws.sylvane.request("lines", since=1 << 62)["next"]
        frames.send(host.ns, "con0", [console_frame(first, (10, 253, 1, int(first[-2:], 16)))])
        wait = MINUTE + 15 - (time.monotonic() - flood_started)
        assert engine.proc.expect("Found local console: ", timeout=wait) == \
            f"Found local console: {mac_text(first, ':')}"
        assert time.monotonic() - flood_started >= MINUTE - 1
        assert engine.ui.expect("ZUV_CLIENT_LOCAL_DEVICE;") == f"ZUV_CLIENT_LOCAL_DEVICE;{mac_text(first)};"
        ws.sylvane.wait_line(f"ZUV_LOCAL_CONSOLE;{mac_text(first)};", user="alice", since=since, timeout=10)
        assert engine.stop() == 0


# The traffic of one LAN host for FLOOD_SECONDS: for each of its consoles
# (Playstation 3, test prefix 12:5a:07), a frame that keeps the plan, then
# one from the router's address, in turn.
FLOODS = (
    ("one MAC, its plan address and the router's", ("12:5a:07:00:02:01",),
     lambda mac: console_frame(mac, plan_address(mac))),
    ("two MACs, their plan addresses and the router's", ("12:5a:07:00:03:01", "12:5a:07:00:03:02"),
     lambda mac: console_frame(mac, plan_address(mac))),
    ("two MACs, ARP probes from 0.0.0.0 and the router's address", ("12:5a:07:00:04:01", "12:5a:07:00:04:02"),
     address_probe),
    ("two MACs, DHCP discovers and the router's address", ("12:5a:07:00:05:01", "12:5a:07:00:05:02"),
     dhcp_discover),
)


def test_consoles_going_in_and_out_of_the_plan_are_told_once_a_minute(lab, tmp_path):
    with logged_in_engine(lab, tmp_path) as (ws, engine, host):
        console_lines = Drain(engine.proc.next_line)
        ui_events = Drain(engine.ui.recv)

        def told_since(marks):
            lines, events, server = marks
            return Told(engine.proc.lines[lines:], engine.ui.events[events:],
                        [entry["text"] for entry in ws.sylvane.lines(user="alice", since=server)])

        def marks():
            return (len(engine.proc.lines), len(engine.ui.events),
                    ws.sylvane.request("lines", since=1 << 62)["next"])

        first_marks = marks()
        started = {}
        rows = []
        for name, macs, keeping in FLOODS:
            before = marks()
            started[name] = time.monotonic()
            traffic = [frame for mac in macs for frame in (keeping(mac), console_frame(mac, ROUTER_ADDRESS))]
            flood = frames.repeat(host.ns, "con0", FLOOD_SECONDS, traffic)
            sent = json.loads(flood.communicate(timeout=60)[0])["sent"]
            # The flood ends anywhere in its turn: the last frame of each
            # console keeps the plan.
            frames.send(host.ns, "con0", [keeping(mac) for mac in macs])
            time.sleep(1.5)  # what the engine still had to process
            told = told_since(before)
            lines, events, reports = told.rates(FLOOD_SECONDS)
            rows.append(f"{name}: {sent / FLOOD_SECONDS:.0f} frames/s; {lines:.1f} console lines/s, "
                        f"{events:.1f} UI events/s, {reports:.1f} ZUV_LOCAL_CONSOLE/s")
            assert sent >= 10000, name
            for mac in macs:
                assert told.of(mac) == {"lines": 1, "found": 1, "failed": 1, "reported": 1}, (name, mac)
        print("\n".join(["during the floods:", *rows]))
        assert_session_kept(ws, engine)

        # Each console is told found once more when the minute since it was
        # told found ends, not before; and nothing else.
        for name, macs, _ in FLOODS:
            left = started[name] + MINUTE - 1 - time.monotonic()
            if left > 0:
                time.sleep(left)
            assert all(told_since(first_marks).of(mac)["lines"] == 1 for mac in macs), name
        end = time.monotonic() + 15
        expected = {"lines": 2, "found": 2, "failed": 1, "reported": 2}
        while time.monotonic() < end:
            told = told_since(first_marks)
            if all(told.of(mac) == expected for _, macs, _ in FLOODS for mac in macs):
                break
            time.sleep(0.2)
        time.sleep(2)  # and nothing after it
        told = told_since(first_marks)
        for name, macs, _ in FLOODS:
            for mac in macs:
                assert told.of(mac) == expected, (name, mac)
        console_lines.stop()
        ui_events.stop()
        assert_session_kept(ws, engine)
        assert engine.stop() == 0
