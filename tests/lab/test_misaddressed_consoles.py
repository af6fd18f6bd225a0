"""Consoles whose address breaks their family's plan, as a console that took
the home router's address does: two Playstation 3 consoles send frames in
turn, as fast as the lab sends them, to an engine that is logged in over an
uplink of 1 Mbit/s.

Each is registered and reported once: one console line, one
ZUV_LOCAL_CONSOLE line to the server, one ZUV_CLIENT_LOCAL_DEVICE and one
ZUV_CLIENT_DHCP_FAILURE event, however many frames follow. The session
stays. Once one of them uses its plan address, it is registered again as a
new console.

One engine of the whole system (tests/lab/system.py); both consoles' frames
come from one host of its LAN.
"""

import json
import time

from lab import frames
from lab.engine import Drain
from lab.system import WholeSystem

ROUTER_ADDRESS = (192, 168, 1, 1)
# Playstation 3 consoles (test prefix 12:5a:07); their plan addresses are
# 10.253.1.1 and 10.253.1.2.
CONSOLES = ("12:5a:07:00:01:01", "12:5a:07:00:01:02")
FLOOD_SECONDS = 10
IPV4 = 0x0800


def console_frame(mac, address):
    """A broadcast UDP datagram of a game from `address`."""
    payload = frames.ipv4_udp(address, (255, 255, 255, 255), 3658, 3658, b"game".ljust(32, b"."))
    return frames.frame(dst="ff:ff:ff:ff:ff:ff", src=mac, ethertype=IPV4, payload=payload)


def mac_text(mac, sep=""):
    return sep.join(mac.upper().split(":"))


def test_two_consoles_off_the_plan_are_told_once_and_the_session_stays(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw1"},
                     consoles=("02:00:00:00:{lan:02x}:66",)) as ws:
        (engine,) = ws.start_engines()
        engine.ns.run(["tc", "qdisc", "add", "dev", "wan0", "root", "tbf", "rate", "1mbit", "burst", "16kb",
                       "latency", "400ms"])
        engine.login("alice", "pw1")
        engine.ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;", timeout=30)
        host = engine.consoles[0]

        lines_before = len(engine.proc.lines)
        events_before = len(engine.ui.events)
        sylvane_before = len(ws.sylvane.lines(user="alice"))
        console_lines = Drain(engine.proc.next_line)
        ui_events = Drain(engine.ui.recv)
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
        sessions = {s["user"]: s for s in ws.sylvane.sessions()}
        assert sessions["alice"]["logged_in"], sessions
        assert engine.proc.proc.poll() is None

        # The console reported first now uses its plan address: a new
        # console again, and, as another was reported after it, reported to
        # the server again.
        first = next(mac for mac in CONSOLES if reports[0] == f"ZUV_LOCAL_CONSOLE;{mac_text(mac)};")
        since = ws.sylvane.request("lines", since=1 << 62)["next"]
        frames.send(host.ns, "con0", [console_frame(first, (10, 253, 1, int(first[-2:], 16)))])
        assert engine.proc.expect("Found local console: ") == f"Found local console: {mac_text(first, ':')}"
        assert engine.ui.expect("ZUV_CLIENT_LOCAL_DEVICE;") == f"ZUV_CLIENT_LOCAL_DEVICE;{mac_text(first)};"
        ws.sylvane.wait_line(f"ZUV_LOCAL_CONSOLE;{mac_text(first)};", user="alice", since=since, timeout=10)
        assert engine.stop() == 0
