"""A host of the engine's LAN that asks for large answers and never reads
them, as one did: it attaches as the web UI (a program shows whatever Origin
and Referer it likes), has the engine run database statements whose answers
are 7 MB each (21 MB once URL-encoded for a poll), and polls for each on a
connection of its own that it never reads, sixteen in all. Every poll's
answer used to be built whole and held until its write ended or the
connection idled out after 120 s: the engine's resident memory went from
12.6 to 344 MiB.

Now the answers not yet written stay within 64 MiB over all connections (a
poll finds no room, its lines stay queued), the engine's memory grows by no
more than a stated bound, the engine answers others meanwhile, and after 30 s
without progress the stalled writes are closed and a poll that reads gets a
large answer."""

import select
import socket
import time
import urllib.parse

from fakes.ui_client import in_netns
from lab import garbage, procstat
from lab.system import WholeSystem

ENGINE_ADDRESS = "198.19.2.1"
HOST_ADDRESS = "198.19.2.2"
PORT = 34522
ORIGIN = f"http://{ENGINE_ADDRESS}:{PORT}"
# A small AddressSanitizer quarantine (freed memory it holds back), so that
# resident memory measures the engine, not the quarantine.
ENGINE_ENV = {"ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=16"}
# Seven values of 1 MB, each byte one that a poll's answer sends as three.
SEVEN_MB = ("with v(s) as (select printf('%.1000000c', '/')) "
            "select s as a, s as b, s as c, s as d, s as e, s as f, s as g from v")
STALLED = 16
# How often a stalled poll asks again after a statement that stopped.
ASKS_PER_STALLED_POLL = 5
# Growth of the engine's peak resident memory (KiB, by whether it runs under
# AddressSanitizer) while the sixteen polls stall. What the engine holds then:
# the answers not yet written (at most 64 MiB counted as they are sent, in
# fact their lines, a third of that), the queued line, SQLite's page cache
# and heap for the statement, the answer it builds (7 MB). Measured: 51 MiB
# in a plain build, 74 MiB under AddressSanitizer (its redzones and
# quarantine on top); with every poll's answer built whole, 327 MiB.
RSS_GROWTH_LIMIT_KIB = {False: 96 * 1024, True: 160 * 1024}


def request(method, target, body=""):
    """An HTTP request as a program on the LAN sends it: with the engine's
    own origin as its Origin and Referer."""
    return (f"{method} {target} HTTP/1.1\r\nHost: {ENGINE_ADDRESS}:{PORT}\r\nOrigin: {ORIGIN}\r\n"
            f"Referer: {ORIGIN}/\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def content_length(head):
    return int(head.split(b"Content-length: ")[1].split(b"\r\n")[0])


class Client:
    """One connection from namespace `ns` to the engine at `address`;
    `rcvbuf` makes a small receive buffer for one that never reads."""

    def __init__(self, ns, rcvbuf=None, address=ENGINE_ADDRESS):
        with in_netns(ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect((address, PORT))
        self.pending = b""

    def answer(self, timeout=10):
        """The next whole answer: (status, body)."""
        self.sock.settimeout(timeout)
        while b"\r\n\r\n" not in self.pending:
            self.pending += self._recv()
        head, rest = self.pending.split(b"\r\n\r\n", 1)
        length = content_length(head)
        while len(rest) < length:
            rest += self._recv()
        self.pending = rest[length:]
        return int(head.split()[1]), rest[:length]

    def _recv(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("the engine closed the connection")
        return chunk

    def ask(self, method, target, body="", timeout=10):
        self.sock.sendall(request(method, target, body))
        return self.answer(timeout)

    def closed_by_engine(self):
        """The engine closed (or reset) the connection; what it had sent is
        dropped unread."""
        try:
            while True:
                ready, _, _ = select.select([self.sock], [], [], 0)
                if not ready:
                    return False
                if not self.sock.recv(1 << 20):
                    return True
        except OSError:
            return True

    def took_short_answer(self):
        """Reads the answer that came whole within the receive buffer, and
        says whether one did; a larger one is left unread."""
        ready, _, _ = select.select([self.sock], [], [], 0)
        if not ready:
            return False
        data = self.sock.recv(1 << 20, socket.MSG_PEEK)
        if b"\r\n\r\n" not in data:
            return False
        head, rest = data.split(b"\r\n\r\n", 1)
        if len(rest) < content_length(head):
            return False
        self.answer()
        return True

    def close(self):
        self.sock.close()


def command(session, fields):
    return urllib.parse.urlencode({"command": "\t".join(fields), "sessionid": session})


def peak_kib(pid):
    return procstat.status_kb(pid, "VmHWM")


def test_polls_that_are_never_read_hold_no_more_than_the_bound(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, consoles=()) as ws:
        engine = ws.engines[0]
        host = engine.lan_computer("host", HOST_ADDRESS, ENGINE_ADDRESS)
        engine.start(env=ENGINE_ENV, attach=False)
        pid = engine.pid

        attach = Client(host)
        status, session = attach.ask("POST", "/connector/attach")
        assert status == 200
        session = session.decode()
        attach.close()
        before = garbage.rss_kib(pid)
        # As many connections as the engine takes from one address other than
        # loopback: each asks for an answer and polls for it.
        stalled = []
        try:
            for i in range(STALLED):
                poll = Client(host, rcvbuf=4096)
                stalled.append(poll)
                # On a busy machine a statement may stop at the time limit: a
                # poll that takes such a short error line holds nothing, so it
                # reads that and asks again, to stall on a large answer.
                for attempt in range(ASKS_PER_STALLED_POLL):
                    status, body = poll.ask("POST", "/connector/command",
                                            command(session, ["ZUV_CLIENT_DB", f"q{i}.{attempt}", SEVEN_MB]))
                    assert (status, body) == (200, b"OK")
                    poll.sock.sendall(request("GET", f"/connector/poll?sessionid={session}"))
                    # Until its answer starts to come, or it waits for room.
                    select.select([poll.sock], [], [], 1.5)
                    if not poll.took_short_answer():
                        break
            peak = peak_kib(pid)
            asan = garbage.runs_with_asan(pid)
            print(f"{STALLED} polls never read: VmRSS {before} KiB before, peak {peak} KiB "
                  f"({(peak - before) / 1024:.1f} MiB more){' under AddressSanitizer' if asan else ''}")
            assert peak - before <= RSS_GROWTH_LIMIT_KIB[asan]

            # The engine answers others meanwhile (here on its own loopback:
            # the LAN host holds all its address may).
            start = time.monotonic()
            assert Client(engine.ns, address="127.0.0.1").ask("GET", "/api/v1/isalive") == (200, b"OK\n")
            assert time.monotonic() - start < 2

            # A page that reads (here on loopback) gets a large answer once the
            # stalled writes are closed (30 s without progress). Its first poll
            # ends the wait of a stalled poll that may still wait, so the
            # answer it asks for next can only be its own; it polls again
            # after each poll answered empty (20 s without room). Which
            # answers the stalled polls took, or kept queued, depends on when
            # each came; and on a busy machine a statement may stop at the
            # time limit or find the one before it still running (short error
            # lines, that any poll may take): the page then asks again.
            reader = Client(engine.ns, address="127.0.0.1")
            reader.sock.sendall(request("GET", f"/connector/poll?sessionid={session}"))
            time.sleep(0.5)
            polled = True
            end = time.monotonic() + 150
            answer = None
            attempt = 0
            while answer is None and time.monotonic() < end:
                name = f"last{attempt}".encode()
                asker = Client(engine.ns, address="127.0.0.1")
                assert asker.ask("POST", "/connector/command",
                                 command(session, ["ZUV_CLIENT_DB", name.decode(), SEVEN_MB])) == (200, b"OK")
                asker.close()
                result = None
                while result is None and time.monotonic() < end:
                    if not polled:
                        reader.sock.sendall(request("GET", f"/connector/poll?sessionid={session}"))
                    status, body = reader.answer(timeout=60)
                    polled = False
                    assert status == 200
                    result = next((line for line in body.split(b"\x01")
                                   if line.startswith(b"ZUV_CLIENT_DBRESULT;" + name + b";")), None)
                if result is not None and result.startswith(b"ZUV_CLIENT_DBRESULT;" + name + b";OK;"):
                    answer = result
                elif result is not None:
                    print(f"asked again after {urllib.parse.unquote_to_bytes(result)[:100]!r}")
                    attempt += 1
                    time.sleep(1)
            assert answer is not None, "no large answer reached the page that reads"
            assert answer.startswith(b"ZUV_CLIENT_DBRESULT;" + name + b";OK;{%20\"rows\":%201,"), answer[:80]
            assert len(answer) > 21000000
            closed = [p.closed_by_engine() for p in stalled]
            print(f"{closed.count(True)} of {STALLED} stalled connections closed by the engine")
            # How many held an answer when they stalled depends on when each
            # poll came (three when all came within 30 s, more when the first
            # were closed while others still polled) and on the engine's
            # queue, which keeps only the newest 7 MB line; the room came back
            # by closing them.
            assert closed.count(True) >= 1
        finally:
            for p in stalled:
                p.close()
        assert engine.stop() == 0
