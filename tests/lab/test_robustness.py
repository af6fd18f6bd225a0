"""Two engines of the whole system (tests/lab/system.py) tunnel console
frames while everything around them misbehaves: seeded garbage datagrams,
cut and oversized messages to their peer ports (from strangers and with a
peer's own address), random console-prefixed frames on their LANs, garbage
UI datagrams, garbage and oversized Sylvane messages, and slow, half-open,
reset, idle and never-reading TCP clients on the UI stream port and the web
port. Afterwards the tunnel carries sequence-numbered frames both ways, each
exactly once, every port answers, both sessions are still logged in, the
resident memory grew by no more than a stated bound and the engines' CPU use
is back at idle.

ZUV_ROBUST_SEED=<n> replays a run with another seed (the seed is printed).
"""

import random
import threading
import time

from fakes.ui_client import DatagramUi, StreamUi
from lab import garbage
from lab.system import WholeSystem

SEED = garbage.seed_from_environment(20240917)
# The engines run with a small AddressSanitizer quarantine (freed memory it
# holds back to catch late uses): with the default 256 MiB the resident size
# would mostly measure the quarantine.
ENGINE_ENV = {"ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=16"}
# Growth of VmRSS per engine (KiB; the key tells whether it runs under
# AddressSanitizer), from before the garbage to after it, and from the end of
# the first round of garbage to the end of the last (more of the same garbage
# must not take more memory). Measured without ASan: 4 MiB in all (the peer
# send queue's slots keep their storage, the stream client's queue, the
# database's page cache), at most 3 MiB between the rounds. Under ASan the
# quarantine (16 MiB) and the allocator's caches of freed chunks, which it
# does not give back, come on top: 35 to 65 MiB in all, at most 4 MiB between
# the rounds; twelve rounds took no more than three.
RSS_GROWTH_LIMIT_KIB = {False: 24 * 1024, True: 128 * 1024}
RSS_ROUND_GROWTH_LIMIT_KIB = {False: 8 * 1024, True: 16 * 1024}
# Share of one core an engine may use once the garbage has stopped (idle
# capture wake-ups and timers, under ASan).
IDLE_CPU_LIMIT = 0.15
# Share of the tunnel frames sent while the garbage flows that must arrive,
# each way. Every run measured here delivered all of them (111 to 141 frames
# each way, five seeds, one of them with the unit tests running twice beside
# it at a load average of 18); the bound leaves room for a stall on a busy
# machine, not for a tunnel that stops.
DURING_GARBAGE_MIN_SHARE = 0.9


def peer_port(ws, user):
    """The peer port of `user`'s engine, from its registration datagram."""
    for entry in ws.sylvane.registrations():
        if entry.get("user") == user:
            return int(entry["peer"].rsplit(":", 1)[1])
    raise AssertionError(f"no registration of {user}")


def numbers(frames, marker):
    """The sequence numbers of the frames, in arrival order."""
    return [int(f[14 + len(marker):14 + len(marker) + 8]) for f in frames]


class Direction:
    """Sequence-numbered frames from one console to the other LAN."""

    def __init__(self, name, source, receiver_console):
        self.name = name
        self.source = source
        self.marker = f"robust {SEED} {name} ".encode()
        self.sender = garbage.FrameSender(source.ns, "con0")
        self.receiver = garbage.SequenceReceiver(receiver_console.ns, "con0", self.marker)
        self.sent = {}
        self.next = 0

    def send(self):
        f = garbage.sequence_frame(self.source.mac, self.marker, self.next)
        self.sent[self.next] = f
        self.next += 1
        self.sender.send(f)

    def received(self, first):
        """Arrived frames numbered `first` and up."""
        return [f for f in self.receiver.frames if numbers([f], self.marker)[0] >= first]

    def close(self):
        self.sender.close()
        self.receiver.close()


def exactly_once(direction, first, timeout=5):
    """Checks that frames `first` to the last sent arrive each exactly once
    and unchanged (waiting up to `timeout` for them, then a little longer for
    doubles)."""
    want = list(range(first, direction.next))
    end = time.monotonic() + timeout
    while time.monotonic() < end and len(direction.received(first)) < len(want):
        direction.receiver.take(0.2)
    direction.receiver.take(0.5)
    got = direction.received(first)
    assert sorted(numbers(got, direction.marker)) == want, direction.name
    for f in got:
        assert f == direction.sent[numbers([f], direction.marker)[0]], direction.name


def test_engines_survive_garbage_and_floods(lab, tmp_path):
    print(f"robustness seed {SEED} (ZUV_ROBUST_SEED replays it)")
    rng = random.Random(SEED)
    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"}) as ws:
        a, b = ws.engines
        for engine in (a, b):
            engine.start(env=ENGINE_ENV)
        a.login("alice", "pw1")
        b.login("bob", "pw2")
        ws.meet_in_vector(a, b)
        pids = {"a": a.proc.proc.pid, "b": b.proc.proc.pid}
        for pid in pids.values():
            with open(f"/proc/{pid}/comm") as f:
                assert f.read().strip() == "zuvengine"
        port_a, port_b = peer_port(ws, "alice"), peer_port(ws, "bob")
        psp_a, psp_b = a.consoles[1], b.consoles[1]
        real_macs = {c.mac for e in (a, b) for c in e.consoles}

        ab = Direction("a>b", psp_a, psp_b)
        ba = Direction("b>a", psp_b, psp_a)
        directions = (ab, ba)
        # The tunnel before: 50 frames each way, each exactly once.
        for _ in range(50):
            for d in directions:
                d.send()
            time.sleep(0.004)
        for d in directions:
            exactly_once(d, 0)

        rss_before = {k: garbage.rss_kib(pid) for k, pid in pids.items()}
        cpu_before = {k: garbage.cpu_share(pid, 2) for k, pid in pids.items()}

        # The garbage, while the tunnel carries frames both ways (20 a
        # second each way) and the slow clients trickle.
        during_first = {d.name: d.next for d in directions}
        stop = threading.Event()

        def tunnel_traffic():
            while not stop.is_set():
                for d in directions:
                    d.send()
                time.sleep(0.05)

        traffic = threading.Thread(target=tunnel_traffic, daemon=True)
        traffic.start()
        abuse = {key: garbage.TcpAbuse(random.Random(rng.getrandbits(32)), e.ns) for key, e in (("a", a), ("b", b))}
        try:
            for key in abuse:
                abuse[key].web()
                abuse[key].stream()
            never_reading_streams = [abuse[key].never_reading[-1] for key in abuse]
            r = [random.Random(rng.getrandbits(32)) for _ in range(11)]
            to_a, to_b = ("198.18.20.1", port_a), ("198.18.20.2", port_b)
            jobs = [
                lambda: garbage.peer_garbage(r[0], ws.wan, to_a, 1500),
                lambda: garbage.peer_garbage(r[1], b.ns, to_a, 1500),
                lambda: garbage.peer_garbage(r[2], ws.wan, to_b, 1500),
                lambda: garbage.spoofed_peer_garbage(r[3], b.ns, to_b, to_a, 1500, avoid=real_macs),
                lambda: garbage.spoofed_peer_garbage(r[4], a.ns, to_a, to_b, 1500, avoid=real_macs),
                lambda: garbage.lan_garbage(r[5], a.consoles[0].ns, "con0", 3000, avoid=real_macs),
                lambda: garbage.lan_garbage(r[6], b.consoles[0].ns, "con0", 3000, avoid=real_macs),
                lambda: garbage.ui_datagram_garbage(r[7], a.ns, 2000),
                lambda: garbage.ui_datagram_garbage(r[8], b.ns, 2000),
                lambda: garbage.sylvane_garbage(r[9], ws.sylvane, "alice", 300),
                lambda: garbage.sylvane_garbage(r[10], ws.sylvane, "bob", 300),
            ]
            # Three rounds, each source in a thread of its own; the slow
            # clients trickle meanwhile.
            rss_rounds = []
            for _ in range(3):
                workers = [threading.Thread(target=job) for job in jobs]
                for w in workers:
                    w.start()
                while any(w.is_alive() for w in workers):
                    for key in abuse:
                        abuse[key].tick()
                    time.sleep(0.05)
                for w in workers:
                    w.join()
                rss_rounds.append({k: garbage.rss_kib(pid) for k, pid in pids.items()})
            end = time.monotonic() + 60
            for _ in range(40):
                for key in abuse:
                    abuse[key].tick()
                time.sleep(0.05)
            while not all(abuse[key].asked_all() for key in abuse) and time.monotonic() < end:
                for key in abuse:
                    abuse[key].tick()
                time.sleep(0.05)
            # A stream client that never reads is closed once its events
            # pass the bound, instead of the engine keeping them.
            for s in never_reading_streams:
                assert garbage.closed_by_peer(s, 20)
        finally:
            stop.set()
            traffic.join()
            for key in abuse:
                abuse[key].close()

        # During the garbage a few frames could be lost, never doubled or
        # changed; the tunnel goes on carrying them.
        for d in directions:
            d.receiver.take(2)
            got = d.received(during_first[d.name])
            sent = d.next - during_first[d.name]
            print(f"{d.name}: {len(got)} of {sent} frames arrived during the garbage")
            assert len(numbers(got, d.marker)) == len(set(numbers(got, d.marker))), d.name
            for f in got:
                assert f == d.sent[numbers([f], d.marker)[0]], d.name
            assert sent >= 50, (d.name, sent)
            assert len(got) >= DURING_GARBAGE_MIN_SHARE * sent, (d.name, len(got), sent)

        # Both engines still run and all is quiet again.
        assert a.proc.proc.poll() is None and b.proc.proc.poll() is None
        time.sleep(2)
        cpu_after = {k: garbage.cpu_share(pid, 3) for k, pid in pids.items()}
        rss_after = {k: garbage.rss_kib(pid) for k, pid in pids.items()}
        for key in pids:
            print(f"engine {key}: VmRSS {rss_before[key]} KiB before, {rss_rounds[0][key]} KiB after the first "
                  f"round, {rss_after[key]} KiB after; "
                  f"CPU {cpu_before[key]:.1%} of a core before, {cpu_after[key]:.1%} after")
        for key, pid in pids.items():
            asan = garbage.runs_with_asan(pid)
            assert rss_after[key] - rss_before[key] <= RSS_GROWTH_LIMIT_KIB[asan], key
            assert rss_rounds[-1][key] - rss_rounds[0][key] <= RSS_ROUND_GROWTH_LIMIT_KIB[asan], key
            assert cpu_after[key] <= IDLE_CPU_LIMIT, key

        # The tunnel: 100 frames each way, each exactly once.
        after_first = {d.name: d.next for d in directions}
        for _ in range(100):
            for d in directions:
                d.send()
            time.sleep(0.004)
        for d in directions:
            exactly_once(d, after_first[d.name])

        # The Sylvane sessions are logged in and in the vector.
        sessions = {s["user"]: s for s in ws.sylvane.sessions()}
        for user in ("alice", "bob"):
            assert sessions[user]["logged_in"] and sessions[user]["vector"] == "Games", sessions

        for engine in (a, b):
            # The UI port: a new UI finds the engine and takes it over, and
            # the engine tells it the session is logged in.
            with DatagramUi(netns=engine.ns) as ui:
                time.sleep(2.1)  # past the discovery hold-off of a garbage DISCOVER
                ui.command("ZUV_CLIENT_DISCOVER")
                assert ui.expect("ZUV_CLIENT_ENGINE_HERE") == "ZUV_CLIENT_ENGINE_HERE;"
                ui.command("ZUV_CLIENT_TAKEOVER")
                assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
                ui.command("ZUV_CLIENT_GETSTATE")
                assert ui.expect("ZUV_CLIENT_LOGGED_IN") == "ZUV_CLIENT_LOGGED_IN;"
            # The stream port: a stream UI is taken and told the same.
            with StreamUi(netns=engine.ns) as ui:
                assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
                ui.command("ZUV_CLIENT_GETSTATE")
                assert ui.expect("ZUV_CLIENT_LOGGED_IN") == "ZUV_CLIENT_LOGGED_IN;"
            # The web port answers a real client.
            page = engine.ns.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                  "http://127.0.0.1:34522/client.htm"], check=False)
            assert page.stdout == "200", (page.stdout, page.stderr)

        for d in directions:
            d.close()
        assert a.stop() == 0 and b.stop() == 0
