"""A LAN host floods its engine with frames from ever-new console MACs while
the engine is logged in to the Sylvane server and a real console plays a
system-link game across the tunnel: DHCP discovers of Playstation 4 consoles
(which the engine answers), of Playstation 3 consoles (whose leases are off,
so each breaks the address plan and is reported as a DHCP failure) and
Xbox 360 system-link broadcasts, as fast as the lab sends them.

The engine lives and its session stays; it announces at most 256 new
consoles per table within the minute (console lines, ZUV_LOCAL_CONSOLE lines
to the server, ZUV_CLIENT_LOCAL_DEVICE and ZUV_CLIENT_DHCP_FAILURE events),
and the console that was playing keeps its tunnel throughout: its datagrams
reach its twin on the other LAN every second of the flood.
"""

import json
import threading
import time

from lab import frames
from lab.engine import Drain
from lab.system import WholeSystem, console_pattern

TABLE_BOUND = 256
FLOOD_SECONDS = 12
# Flooding processes, each sending the three kinds in turn.
FLOODERS = 2
FLOOD_KINDS = ("12:5a:08:dhcp", "12:5a:07:dhcp", "0a:5a:02:link")
GAME_RATE = 50.0  # datagrams a second each way, broadcast and unicast


class GameWatch:
    """The game reports of a console (tests/fakes/console_link.py), taken on
    a thread as they come (one a second)."""

    def __init__(self, console):
        self.console = console
        self.reports = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            line = self.console.link.next_line(0.2)
            if line and line.startswith('{"report"'):
                self.reports.append((time.monotonic(), json.loads(line)["report"]))

    def received(self, partner, since, until):
        """Datagrams from `partner` counted by the reports of each second
        from `since` to `until`: the differences between reports."""
        counts = [(t, received_from(r, partner.name)) for t, r in list(self.reports)]
        before = [n for t, n in counts if t < since]
        counts = [before[-1] if before else 0] + [n for t, n in counts if since <= t <= until]
        return [n - m for m, n in zip(counts, counts[1:])]

    def stop(self):
        self.stopped.set()
        self.thread.join()


def received_from(report, partner):
    """Datagrams `partner` got through to the reporting console so far."""
    rx = report["rx"].get(partner, {})
    return sum(rx[kind][2] for kind in ("b", "u") if kind in rx)


def test_a_flood_of_new_console_macs_is_bounded_and_the_game_goes_on(lab, tmp_path):
    # LAN i: a Switch that plays (console 1) and a host that floods
    # (console 2's namespace; its own MAC is never used).
    consoles = (console_pattern(10, 1), "02:00:00:00:{lan:02x}:66")
    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"}, consoles=consoles) as ws:
        a, b = ws.start_engines(config=ws.dhcp_config() + ["zuvDHCPAssignPS3=0"])
        a.login("alice", "pw1")
        b.login("bob", "pw2")
        ws.meet_in_vector(a, b)

        # The game: each Switch leases its address and plays with its twin.
        switch_a, switch_b = a.consoles[0], b.consoles[0]
        for console in (switch_a, switch_b):
            assert console.lease(), console.name
            console.start_link(rate=GAME_RATE, report=1.0)
        watch = {console.name: GameWatch(console) for console in (switch_a, switch_b)}
        time.sleep(3)
        for console, partner in ((switch_a, switch_b), (switch_b, switch_a)):
            assert sum(watch[console.name].received(partner, 0, time.monotonic())) > 0, console.name

        # What the engine has said so far.
        ui_events = Drain(a.ui.recv)
        console_lines = Drain(a.proc.next_line)
        lines_before = len(a.proc.lines)
        events_before = len(a.ui.events)
        sylvane_before = len(ws.sylvane.lines(user="alice"))

        flood_start = time.monotonic()
        flooders = [frames.flood_consoles(a.consoles[1].ns, "con0", FLOOD_SECONDS, FLOOD_KINDS)
                    for _ in range(FLOODERS)]
        sent = [json.loads(f.communicate(timeout=60)[0]) for f in flooders]
        flood_end = time.monotonic()
        total = sum(s["sent"] for s in sent)
        print(f"flood: {total} frames from as many console MACs in {flood_end - flood_start:.1f} s "
              f"({total / (flood_end - flood_start):.0f} frames/s)")
        time.sleep(1.5)  # what the engine still had to process, and the last reports
        console_lines.stop()
        ui_events.stop()
        for w in watch.values():
            w.stop()

        flood_lines = [line for line in a.proc.lines[lines_before:] if line.startswith("Found local console: ")]
        events = a.ui.events[events_before:]
        local_events = [e for e in events if e.startswith("ZUV_CLIENT_LOCAL_DEVICE;")]
        failure_events = [e for e in events if e.startswith("ZUV_CLIENT_DHCP_FAILURE;")]
        reports_to_server = [entry for entry in ws.sylvane.lines(user="alice")[sylvane_before:]
                             if entry["text"].startswith("ZUV_LOCAL_CONSOLE;")]
        print(f"announced in the flood: {len(flood_lines)} console lines, {len(reports_to_server)} "
              f"ZUV_LOCAL_CONSOLE lines, {len(local_events)} ZUV_CLIENT_LOCAL_DEVICE and {len(failure_events)} "
              f"ZUV_CLIENT_DHCP_FAILURE events")
        crossed = {console.name: watch[console.name].received(partner, flood_start, flood_end)
                   for console, partner in ((switch_b, switch_a), (switch_a, switch_b))}
        for name, per_second in crossed.items():
            print(f"game datagrams that reached {name}, second by second of the flood: {per_second}")
        print(f"engine running: {a.proc.proc.poll() is None}")

        # The engine lives, still logged in and in the vector.
        assert a.proc.proc.poll() is None
        sessions = {s["user"]: s for s in ws.sylvane.sessions()}
        assert sessions["alice"]["logged_in"] and sessions["alice"]["vector"] == "Games", sessions

        # At most 256 consoles announced per table in the minute (the flood
        # and the checks take less than one), and the flood did fill the
        # tables.
        assert total >= 20000
        assert time.monotonic() - flood_start < 55
        for count in (len(flood_lines), len(reports_to_server), len(local_events), len(failure_events)):
            assert TABLE_BOUND // 2 <= count <= TABLE_BOUND

        # The game went on both ways: every second of the flood brought each
        # Switch datagrams from its twin.
        for name, per_second in crossed.items():
            assert len(per_second) >= FLOOD_SECONDS - 2, (name, per_second)
            assert all(n > 0 for n in per_second), (name, per_second)

        for console in (switch_a, switch_b):
            console.link_command("q")
        assert a.stop() == 0 and b.stop() == 0
