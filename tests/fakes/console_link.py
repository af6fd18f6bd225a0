#!/usr/bin/python3
"""A simulated console playing a system-link game: run inside the console's
namespace once its interface has an address (from the engine's DHCP).

    /usr/bin/python3 tests/fakes/console_link.py --name l1c2 --if con0 --port 11452 --rate 20

Every 1/rate seconds it sends one broadcast datagram to its subnet's
broadcast address ("anyone there?", as a game looks for sessions) and one
unicast datagram to every partner it has heard from; a partner echoes each
unicast straight back, so the sender measures the round trip console to
console. Every datagram carries the sender's name, a kind, a sequence number
(per kind and destination) and the send time; the receiver checks the
sequence numbers.

Lines on standard output, one JSON object each:
    {"ready": ADDRESS}                      once the socket is bound
    {"report": ...}                         every --report seconds and at the end:
        "name", "address", "time",
        "sent":     {"b": N, "u": {partner: N}}   datagrams sent so far
        "last_seq": {"b": S, "u": {partner: S}}   last sequence number sent (-1: none)
        "rx":       {sender: {"b": [FIRST, LAST, COUNT, DUPS],
                              "u": [FIRST, LAST, COUNT, DUPS]}}
                    first and last sequence numbers received, distinct
                    datagrams and duplicates; datagrams missing between
                    FIRST and LAST are LAST - FIRST + 1 - COUNT
        "rtt_us":   [...]   round trips measured since the previous report
        "echo_lost": N      unicasts to partners still unanswered after 2 s
Standard input: "stop" stops sending (receiving and echoing go on), "q" or
the end of input prints the last report and exits.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

MAGIC = b"ZUVL"
HEADER = struct.Struct("!4sc16sQQ")  # magic, kind, sender name, sequence, send time (ns)
ECHO_TIMEOUT_NS = 2_000_000_000


def interface_address(ifname):
    """(address, broadcast) of the interface's IPv4 address, from `ip`."""
    import subprocess
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", ifname], capture_output=True, text=True).stdout
    for line in out.splitlines():
        words = line.split()
        if "inet" in words:
            address = words[words.index("inet") + 1].split("/")[0]
            brd = words[words.index("brd") + 1] if "brd" in words else None
            return address, brd
    return None, None


class Received:
    """Sequence numbers of one sender and kind."""

    def __init__(self):
        self.first = None
        self.last = None
        self.seen = set()
        self.dups = 0

    def add(self, seq):
        if seq in self.seen:
            self.dups += 1
            return
        self.seen.add(seq)
        self.first = seq if self.first is None else min(self.first, seq)
        self.last = seq if self.last is None else max(self.last, seq)

    def summary(self):
        return [self.first, self.last, len(self.seen), self.dups]


class ConsoleLink:
    def __init__(self, name, ifname, port, rate, address=None, broadcast=None):
        self.name = name
        self.tag = name.encode()[:16].ljust(16, b"\0")
        self.port = port
        self.interval = 1.0 / rate
        if address is None:
            address, found = interface_address(ifname)
            broadcast = broadcast or found
        if address is None:
            raise SystemExit(f"console_link: {ifname} has no IPv4 address")
        self.address = address
        self.broadcast = broadcast or "255.255.255.255"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
        self.sock.bind(("0.0.0.0", port))
        self.sending = True
        self.partners = {}          # name -> address
        self.sent = {"b": 0, "u": {}}
        self.seq = {"b": -1, "u": {}}
        self.rx = {}                # sender -> {"b": Received, "u": Received}
        self.rtt_us = []
        self.pending = {}           # (partner, seq) -> send time of an unanswered unicast
        self.echo_lost = 0

    def packet(self, kind, seq, sent_ns):
        return HEADER.pack(MAGIC, kind, self.tag, seq, sent_ns)

    def send_round(self):
        now = time.monotonic_ns()
        self.seq["b"] += 1
        self._send(self.packet(b"b", self.seq["b"], now), (self.broadcast, self.port))
        self.sent["b"] += 1
        for partner, address in self.partners.items():
            seq = self.seq["u"].get(partner, -1) + 1
            self.seq["u"][partner] = seq
            self.pending[(partner, seq)] = now
            self._send(self.packet(b"u", seq, now), (address, self.port))
            self.sent["u"][partner] = self.sent["u"].get(partner, 0) + 1

    def _send(self, data, to):
        try:
            self.sock.sendto(data, to)
        except OSError:
            pass  # counted as lost by the receiver

    def receive(self):
        try:
            data, (address, port) = self.sock.recvfrom(2048)
        except OSError:
            return
        if len(data) < HEADER.size:
            return
        magic, kind, tag, seq, sent_ns = HEADER.unpack_from(data)
        if magic != MAGIC:
            return
        sender = tag.rstrip(b"\0").decode(errors="replace")
        if sender == self.name:
            return  # our own broadcast, looped back
        if kind == b"e":
            started = self.pending.pop((sender, seq), None)
            if started is not None:
                self.rtt_us.append((time.monotonic_ns() - started) // 1000)
            return
        if kind not in (b"b", b"u"):
            return
        # A game learns its partners from their announcements.
        if kind == b"b" and sender not in self.partners:
            self.partners[sender] = address
        entry = self.rx.setdefault(sender, {"b": Received(), "u": Received()})
        entry[kind.decode()].add(seq)
        if kind == b"u":
            self._send(HEADER.pack(MAGIC, b"e", self.tag, seq, sent_ns), (address, port))

    def expire_echoes(self):
        limit = time.monotonic_ns() - ECHO_TIMEOUT_NS
        for key in [k for k, t in self.pending.items() if t < limit]:
            del self.pending[key]
            self.echo_lost += 1

    def report(self):
        self.expire_echoes()
        line = {"report": {
            "name": self.name, "address": self.address, "time": time.time(),
            "sent": {"b": self.sent["b"], "u": dict(self.sent["u"])},
            "last_seq": {"b": self.seq["b"], "u": dict(self.seq["u"])},
            "rx": {s: {k: r.summary() for k, r in e.items()} for s, e in self.rx.items()},
            "rtt_us": self.rtt_us, "echo_lost": self.echo_lost,
        }}
        self.rtt_us = []
        print(json.dumps(line), flush=True)

    def run(self, report_every):
        print(json.dumps({"ready": self.address}), flush=True)
        next_send = time.monotonic()
        next_report = next_send + report_every
        stdin = sys.stdin.fileno()
        stdin_open = True
        buffered = b""
        while True:
            now = time.monotonic()
            if self.sending and now >= next_send:
                self.send_round()
                next_send += self.interval
                if next_send < now:  # fell behind (a stall): no burst to catch up
                    next_send = now + self.interval
            if now >= next_report:
                self.report()
                next_report += report_every
            wait = next_report - now
            if self.sending:
                wait = min(wait, next_send - now)
            watched = [self.sock] + ([stdin] if stdin_open else [])
            ready, _, _ = select.select(watched, [], [], max(0.0, wait))
            if self.sock in ready:
                for _ in range(64):
                    self.receive()
                    if not select.select([self.sock], [], [], 0)[0]:
                        break
            if stdin_open and stdin in ready:
                chunk = os.read(stdin, 4096)
                if not chunk:
                    break
                buffered += chunk
                while b"\n" in buffered:
                    line, buffered = buffered.split(b"\n", 1)
                    command = line.strip()
                    if command == b"stop":
                        self.sending = False
                    elif command == b"q":
                        self.report()
                        return 0
        self.report()
        return 0


def parser():
    """The command line (--help describes every option)."""
    ap = argparse.ArgumentParser(description="A simulated console's system-link traffic.")
    ap.add_argument("--name", required=True, help="the console's name in its datagrams (at most 16 bytes)")
    ap.add_argument("--if", dest="ifname", default="con0", help="the console's interface")
    ap.add_argument("--port", type=int, required=True, help="the game's UDP port (both ends)")
    ap.add_argument("--rate", type=float, default=10.0, help="rounds per second (one broadcast and one "
                    "unicast to each partner per round)")
    ap.add_argument("--address", help="own address (default: the interface's)")
    ap.add_argument("--broadcast", help="broadcast address (default: the interface's)")
    ap.add_argument("--report", type=float, default=1.0, help="seconds between reports")
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    link = ConsoleLink(args.name, args.ifname, args.port, args.rate, args.address, args.broadcast)
    return link.run(args.report)


if __name__ == "__main__":
    sys.exit(main())
