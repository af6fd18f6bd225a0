"""What a server makes a logged-in engine write, and how the engine stops.

- Console lines: a reader that stops reading the engine's standard output
  (a full pipe, a stalled terminal or log collector) must not stop the
  engine. While a server sends tens of thousands of lines that each print
  one, the status API, the UI port and the session keep answering; the
  lines that did not fit are counted and told once the reader is back; and
  the orderly stop still ends the process, waiting at most a second for the
  reader.
- The persist file is rewritten at most about once a second however fast
  the server flips a contact, and ends up holding the last state.
- SIGTERM, SIGINT and SIGHUP (the terminal or SSH session closed) stop the
  engine as 'q' does: exit status 0, and the contact change held back for
  the persist file is written; so does the UI's logout, which ends the
  process at once.

One engine of the whole system (tests/lab/system.py), logged in to the fake
Sylvane server.
"""

import ctypes
import os
import signal
import socket
import struct
import time

import pytest

from fakes.ui_client import in_netns
from lab.system import WEB_PORT, WholeSystem

PERSIST = "zuvEnginePersist.txt"
# Lines the server sends while nobody reads the engine's output: each prints
# one console line of about 100 bytes, some 5 MB in all, five times what the
# engine's console buffer holds. They go in rounds of 5,000, each read to its
# end before the next (the fake server closes a session that lets more than
# 1 MiB pile up).
FLOOD_LINES = 50000
FLOOD_ROUND = 5000
FLOOD_NAME = "Flood " + "x" * 80


def status_request(engine, timeout=20.0):
    """(seconds, status line) of one GET /api/v1/getstatus on the engine's
    web port, from inside its namespace; status None when no answer came
    within `timeout`."""
    with in_netns(engine.ns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    start = time.monotonic()
    try:
        sock.connect(("127.0.0.1", WEB_PORT))
        sock.sendall(f"GET /api/v1/getstatus HTTP/1.1\r\nHost: 127.0.0.1:{WEB_PORT}\r\n"
                     "Connection: close\r\n\r\n".encode())
        answer = b""
        while b"\r\n" not in answer:
            data = sock.recv(4096)
            if not data:
                break
            answer += data
        return time.monotonic() - start, answer.split(b"\r\n")[0].decode("latin-1") or None
    except OSError:
        return time.monotonic() - start, None
    finally:
        sock.close()


def next_line_index(ws):
    """The index the fake server gives the next session line it receives."""
    return ws.sylvane.request("lines", since=1 << 62)["next"]


def flood(ws):
    """Sends FLOOD_LINES login-data lines ("o", each printing a console line),
    and returns once the engine has read them all: the keepalive request
    after each round is answered."""
    for _ in range(FLOOD_LINES // FLOOD_ROUND):
        since = next_line_index(ws)
        ws.sylvane.send_raw("alice", f"o;{FLOOD_NAME}\x01".encode() * FLOOD_ROUND + b"k\x01")
        ws.sylvane.wait_line("ZUV_KEEPALIVE;", user="alice", since=since, timeout=60)


def drop_count(line):
    """The count of a drop notice, None for any other line."""
    words = line.split()
    if line.startswith("Warning: ") and "dropped because standard output was not read" in line:
        return int(words[1])
    return None


def login(ws, user="alice", password="pw1"):
    (engine,) = ws.start_engines()
    engine.login(user, password)
    engine.ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;", timeout=30)
    return engine


def test_a_reader_that_stops_reading_stops_nothing(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw1"}) as ws:
        engine = login(ws)
        seconds, status = status_request(engine)
        assert status == "HTTP/1.1 200 OK", status
        print(f"status API with standard output read: {seconds * 1000:.1f} ms")

        engine.proc.pause_reading()
        flood(ws)
        seconds, status = status_request(engine)
        assert status == "HTTP/1.1 200 OK", status
        print(f"status API with standard output not read: {seconds * 1000:.1f} ms")
        engine.ui.quiet(0.2)
        engine.ui.command("ZUV_CLIENT_GETSTATE")
        engine.ui.expect("ZUV_CLIENT_LOGGED_IN;", timeout=10)
        assert [s["logged_in"] for s in ws.sylvane.sessions() if s["user"] == "alice"] == [True]

        # The reader is back: the lines that fitted, and in their places how
        # many did not; then the lines that come later (the first ones may
        # still find the buffer full: they are sent again until one is seen).
        engine.proc.resume_reading()
        kept = dropped = 0
        deadline = time.monotonic() + 60
        while True:
            ws.sylvane.send("alice", "o;End of the flood")
            line = engine.proc.next_line(2)
            while line is not None and not line.endswith(": End of the flood"):
                if line.endswith(FLOOD_NAME):
                    kept += 1
                elif drop_count(line) is not None:
                    dropped += drop_count(line)
                line = engine.proc.next_line(2)
            if line is not None:
                break
            assert time.monotonic() < deadline, "no line after the flood"
        print(f"console lines with a stalled reader: {kept} kept, {dropped} dropped")
        assert kept > 0 and dropped > 0
        assert kept + dropped >= FLOOD_LINES

        # The orderly stop while nobody reads: ended within the bound of the
        # wait for the reader.
        engine.proc.pause_reading()
        flood(ws)
        start = time.monotonic()
        engine.proc.send("q")
        assert engine.proc.wait(timeout=30) == 0
        print(f"orderly stop with a stalled reader: {time.monotonic() - start:.2f} s")


class RenameWatch:
    """Counts the files renamed into a folder under one name (inotify): each
    rewrite of the persist file ends with one. The moves out of the temporary
    names are watched too: the kernel merges an event into the one before it
    when the two are alike, so a queue of moves to one name alone would count
    as one."""

    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80
    IN_NONBLOCK = 0o4000

    def __init__(self, folder, name):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0
        mask = self.IN_MOVED_FROM | self.IN_MOVED_TO
        assert self.libc.inotify_add_watch(self.fd, folder.encode(), mask) >= 0
        self.name = name.encode()
        self.count = 0

    def renames(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.count
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                self.count += bool(mask & self.IN_MOVED_TO) and name == self.name
                at += 16 + length

    def close(self):
        os.close(self.fd)


def test_a_flipping_contact_rewrites_the_persist_file_at_most_once_a_second(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw1", "bob": "pw2"},
                     contacts={"alice": ["bob"]}) as ws:
        engine = login(ws)
        path = os.path.join(engine.config_dir, PERSIST)
        watch = RenameWatch(engine.config_dir, PERSIST)
        try:
            # Removed and added again, 20 times every 50 ms: 800 changes a
            # second for 5 s.
            burst = b"|;bob\x01/;bob\x01" * 20
            start = time.monotonic()
            changes = 0
            while time.monotonic() - start < 5.0:
                ws.sylvane.send_raw("alice", burst)
                changes += 40
                time.sleep(0.05)
            # Every change is taken (the keepalive after them is answered);
            # the last one (bob added) reaches the file a second or so later.
            since = next_line_index(ws)
            ws.sylvane.send("alice", "k")
            ws.sylvane.wait_line("ZUV_KEEPALIVE;", user="alice", since=since, timeout=60)
            time.sleep(2.0)
            elapsed = time.monotonic() - start
            rewrites = watch.renames()
        finally:
            watch.close()
        print(f"{changes} contact changes in 5 s: {rewrites} rewrites in {elapsed:.1f} s")
        assert 1 <= rewrites <= elapsed + 1, rewrites
        with open(path) as f:
            assert "\nalice;contacts;bob;\n" in f.read()
        assert engine.stop() == 0


# How the engine is told to stop: SIGTERM, SIGINT and SIGHUP as 'q' is, and
# the UI's logout, which ends the process at once.
STOPS = {
    "SIGTERM": lambda engine: os.kill(engine.pid, signal.SIGTERM),
    "SIGINT": lambda engine: os.kill(engine.pid, signal.SIGINT),
    "SIGHUP": lambda engine: os.kill(engine.pid, signal.SIGHUP),
    "logout": lambda engine: engine.ui.command("ZUV_CLIENT_LOGOUT"),
}


@pytest.mark.parametrize("stop", sorted(STOPS))
def test_signals_and_the_logout_end_the_engine_with_the_held_back_change_written(lab, tmp_path, stop):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw1", "bob": "pw2"}) as ws:
        engine = login(ws)
        path = os.path.join(engine.config_dir, PERSIST)

        def stored():
            try:
                with open(path) as f:
                    return "alice;contacts;bob;" in f.read()
            except FileNotFoundError:
                return False

        # A contact change, and the stop while it is held back (on a slow
        # machine the file may have been written already: then the change is
        # undone and made again).
        held_back = False
        for _ in range(5):
            added = not stored()
            ws.sylvane.send("alice", "/;bob" if added else "|;bob")
            engine.ui.expect("ZUV_CLIENT_ADD_CONTACT;bob;" if added else "ZUV_CLIENT_REMOVE_CONTACT;bob;")
            if stored() != added:
                held_back = True
                STOPS[stop](engine)
                break
        assert held_back
        assert engine.proc.wait(timeout=30) == 0
        assert stored() == added
