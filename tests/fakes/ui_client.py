"""A fake UI for the engine's UI command protocol, over both transports.

Datagrams (engine UDP port 34522): one command per datagram, UTF-8, fields
separated by ';' (a trailing ';' is added by default); each event comes back
as one datagram.
Stream (engine TCP port 34528): commands are ISO 8859-1 bytes, fields
separated by TAB, each command ended by byte 0x01; each event comes as a
16-bit big-endian length and that many bytes of UTF-8.

As a module (sockets can be made inside a lab namespace, so a test can talk
to an engine that runs there):

    with DatagramUi(netns=sc.eng) as ui:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
    with StreamUi(netns=sc.eng) as ui:
        assert ui.recv() == "ZUV_CLIENT_ATTACH;"
        ui.command("ZUV_CLIENT_DETACH")

As a program (inside the engine's namespace, or with --netns), sending each
argument as one command (fields separated by ';') and printing every event
that arrives within --listen seconds; options may stand before, between or
after the commands:

    ip netns exec NS /usr/bin/python3 tests/fakes/ui_client.py udp ZUV_CLIENT_DISCOVER
    /usr/bin/python3 tests/fakes/ui_client.py stream --netns NS --listen 5 "ZUV_CLIENT_GETSTATE"
"""

import argparse
import contextlib
import ctypes
import os
import select
import socket
import struct
import sys
import time

UDP_PORT = 34522
STREAM_PORT = 34528
CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def in_netns(netns):
    """Sockets made inside this block (on this thread) belong to the network
    namespace `netns` (a name, or an object with a `name` such as
    lab.netns.Namespace); None means the current one."""
    if netns is None:
        yield
        return
    name = getattr(netns, "name", netns)
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
        try:
            if libc.setns(target, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns {name}: {os.strerror(err)}")
            try:
                yield
            finally:
                if libc.setns(own, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns back: {os.strerror(err)}")
        finally:
            os.close(target)
    finally:
        os.close(own)


def datagram_command(fields, trailing=True):
    """The bytes of one datagram command."""
    text = ";".join(fields) + (";" if trailing else "")
    return text.encode("utf-8")


def stream_command(fields):
    """The bytes of one stream command, its 0x01 included."""
    return "\t".join(fields).encode("latin-1") + b"\x01"


def _decode(payload):
    return payload.decode("utf-8", errors="backslashreplace")


class _Ui:
    """What both transports share: waiting for events with timeouts. Every
    event received is also kept in `events`, in order."""

    def __init__(self):
        self.events = []

    def recv(self, timeout=10.0):
        """The next event as text, or None when none came within `timeout`."""
        payload = self.recv_raw(timeout)
        return None if payload is None else _decode(payload)

    def expect(self, prefix, timeout=10.0):
        """The first further event that starts with `prefix`; raises
        AssertionError when none comes within `timeout`. Events before it are
        skipped (they stay in `events`)."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            line = self.recv(max(left, 0)) if left > 0 else None
            if line is None:
                raise AssertionError(f"no event starting {prefix!r}; got {self.events!r}")
            if line.startswith(prefix):
                return line

    def quiet(self, duration=0.5):
        """Every event that arrives within `duration` seconds (a test that
        expects nothing asserts the list is empty)."""
        end = time.monotonic() + duration
        got = []
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            line = self.recv(left)
            if line is not None:
                got.append(line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class DatagramUi(_Ui):
    """A UI that speaks to the engine in datagrams from its own UDP socket.
    `bind` chooses the source address (and port); the engine sees that
    address as the UI's."""

    def __init__(self, host="127.0.0.1", port=UDP_PORT, bind=("0.0.0.0", 0), netns=None):
        super().__init__()
        self.engine = (host, port)
        with in_netns(netns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(bind)

    @property
    def endpoint(self):
        return self.sock.getsockname()

    def command(self, *fields, trailing=True):
        self.send_raw(datagram_command(fields, trailing))

    def send_raw(self, data):
        self.sock.sendto(data, self.engine)

    def recv_raw(self, timeout=10.0):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return None
        payload, _ = self.sock.recvfrom(65536)
        self.events.append(_decode(payload))
        return payload

    def close(self):
        self.sock.close()


class StreamUi(_Ui):
    """A UI on the engine's stream port. `rcvbuf` (bytes) shrinks the socket's
    receive buffer before connecting, for a client that stops reading."""

    def __init__(self, host="127.0.0.1", port=STREAM_PORT, bind=None, netns=None, rcvbuf=None, timeout=10.0):
        super().__init__()
        with in_netns(netns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if bind:
            self.sock.bind(bind)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.sock.setblocking(False)
        self._buffer = b""
        self.closed = False

    def command(self, *fields):
        self.send_raw(stream_command(fields))

    def send_raw(self, data):
        self.sock.setblocking(True)
        try:
            self.sock.sendall(data)
        finally:
            self.sock.setblocking(False)

    def _frame(self):
        if len(self._buffer) < 2:
            return None
        (n,) = struct.unpack(">H", self._buffer[:2])
        if len(self._buffer) < 2 + n:
            return None
        payload, self._buffer = self._buffer[2:2 + n], self._buffer[2 + n:]
        self.events.append(_decode(payload))
        return payload

    def recv_raw(self, timeout=10.0):
        """The next event's bytes; None on timeout or once the engine closed
        the connection (then `closed` is true)."""
        end = time.monotonic() + timeout
        while True:
            payload = self._frame()
            if payload is not None:
                return payload
            if self.closed:
                return None
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                data = b""
            if not data:
                self.closed = True
            self._buffer += data

    def wait_closed(self, timeout=10.0):
        """Reads (and keeps) events until the engine closes the connection;
        True when it did within `timeout`."""
        end = time.monotonic() + timeout
        while not self.closed:
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.recv_raw(left)
        return True

    def close(self):
        self.sock.close()


def parser():
    """The command line (--help describes every option)."""
    ap = argparse.ArgumentParser(
        usage="%(prog)s {udp,stream} [COMMAND ...] [option ...]",
        description="Fake UI client of the engine's UI command protocol: sends each COMMAND to the engine, in"
        " order, then prints every event that arrives within --listen seconds, one line each. Options may stand"
        " before, between or after the commands. For example:  ui_client.py udp ZUV_CLIENT_TAKEOVER"
        " \"ZUV_CLIENT_LOGIN;USER;PASSWORD\" --listen 15")
    ap.add_argument("transport", choices=["udp", "stream"],
                    help="udp: one datagram a command (engine port 34522); stream: a TCP connection (engine port"
                    " 34528), which the engine attaches as its UI at once")
    ap.add_argument("commands", nargs="*", metavar="COMMAND",
                    help="a command and its fields separated by ';', such as ZUV_CLIENT_ATTACH or"
                    " \"ZUV_CLIENT_VECTOR;NAME;\" (udp adds a trailing ';')")
    ap.add_argument("--host", default="127.0.0.1", help="the engine's address (default 127.0.0.1)")
    ap.add_argument("--port", type=int, help="the engine's port (default 34522 for udp, 34528 for stream)")
    ap.add_argument("--bind", default=None, metavar="ADDR", help="the source address (default: any)")
    ap.add_argument("--netns", default=None, metavar="NAME",
                    help="make the socket in this network namespace (as root)")
    ap.add_argument("--listen", type=float, default=2.0, metavar="SECONDS",
                    help="how long to print events after the last command (default 2)")
    return ap


def main(argv=None):
    args = parser().parse_intermixed_args(argv)

    if args.transport == "udp":
        ui = DatagramUi(args.host, args.port or UDP_PORT, bind=(args.bind or "0.0.0.0", 0), netns=args.netns)
    else:
        ui = StreamUi(args.host, args.port or STREAM_PORT, bind=(args.bind, 0) if args.bind else None,
                      netns=args.netns)
    with ui:
        for text in args.commands:
            ui.command(*text.split(";"))
        end = time.monotonic() + args.listen
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            line = ui.recv(left)
            if line is not None:
                print(line, flush=True)
            elif isinstance(ui, StreamUi) and ui.closed:
                print("(closed by the engine)", flush=True)
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
