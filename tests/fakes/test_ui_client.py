"""tests/fakes/ui_client.py as a program: its options may stand before, between
or after the commands. A stand-in engine on loopback records the commands
and answers each with one event, which the program prints."""

import os
import socket
import struct
import subprocess
import threading

import pytest

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ui_client.py")
COMMANDS = ["ZUV_CLIENT_DISCOVER", "ZUV_CLIENT_GETSTATE"]


def udp_engine(received):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10)

    def serve():
        with sock:
            for _ in COMMANDS:
                data, sender = sock.recvfrom(65536)
                received.append(data.decode())
                sock.sendto(b"ZUV_CLIENT_ENGINE_HERE;", sender)

    return sock.getsockname()[1], serve


def stream_engine(received):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)

    def serve():
        with listener:
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(10)
                data = b""
                while data.count(b"\x01") < len(COMMANDS):
                    chunk = peer.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                received.extend(c.decode("latin-1") for c in data.split(b"\x01") if c)
                event = b"ZUV_CLIENT_ENGINE_HERE;"
                peer.sendall(struct.pack(">H", len(event)) + event)

    return listener.getsockname()[1], serve


# {port}: the stand-in engine's port.
@pytest.mark.parametrize("argv", [
    ["udp", *COMMANDS, "--host", "127.0.0.1", "--port", "{port}", "--listen", "1"],
    ["--host", "127.0.0.1", "--port", "{port}", "udp", *COMMANDS, "--listen", "1"],
    ["udp", "--host", "127.0.0.1", "--port", "{port}", "--listen", "1", *COMMANDS],
    ["udp", COMMANDS[0], "--port", "{port}", COMMANDS[1], "--listen", "1"],
    ["stream", "--port", "{port}", *COMMANDS, "--listen", "1"],
])
def test_options_anywhere(argv):
    transport = "udp" if "udp" in argv else "stream"
    received = []
    port, serve = (udp_engine if transport == "udp" else stream_engine)(received)
    server = threading.Thread(target=serve)
    server.start()
    try:
        done = subprocess.run(["/usr/bin/python3", PROGRAM, *[a.format(port=port) for a in argv]],
                              capture_output=True, text=True, timeout=30, check=False)
    finally:
        server.join(15)
    assert done.returncode == 0, done.stderr
    # Datagram commands end with ';', stream commands with 0x01.
    assert received == [c + ";" if transport == "udp" else c for c in COMMANDS]
    assert "ZUV_CLIENT_ENGINE_HERE;" in done.stdout.splitlines()
