"""The fake Sylvane server network, started as the lab starts it: a process
inside a namespace whose loopback holds the server addresses, spoken to from
test sockets opened in that namespace. The client here computes the login
answer on its own (hashlib and base64), so it checks the fake rather than
sharing its code."""

import base64
import hashlib
import json
import os
import queue
import select
import socket
import subprocess
import threading
import time

import pytest

from fakes.sylvane_server import SylvaneControl
from fakes.ui_client import in_netns

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "sylvane_server.py")
PORT = 34525
SERVER1, SERVER2 = "198.18.10.1", "198.18.10.2"
CLIENT_A, CLIENT_B = "198.18.10.11", "198.18.10.12"
ENGINE_KEY = bytes.fromhex("7EFC226C8623845251EC8875A86974C765BEEB2EF8AB2C9C6B67ABF59CC1145A0EB3DCB00C0403BD")
JURGEN = "Jürgen Ωmega"
ACCOUNTS = {
    "alice": {"password": "secret", "contacts": ["bob", "carol"]},
    # Characters above U+00FF count with their low 8 bits only.
    "bob": {"password": "pä€ss", "contacts": []},
    JURGEN: {"password": "Schlüssel€", "contacts": ["alice"]},
}


class Fake:
    def __init__(self, lab, tmp_path, extra=()):
        self.ns = lab.namespace("syl")
        for addr in (SERVER1, SERVER2, CLIENT_A, CLIENT_B):
            self.ns.ip("addr", "add", f"{addr}/32", "dev", "lo")
        accounts = tmp_path / "accounts.json"
        accounts.write_text(json.dumps(ACCOUNTS), encoding="utf-8")
        self.log = tmp_path / "sylvane.jsonl"
        control = str(tmp_path / "control.sock")
        self.proc = self.ns.popen(["/usr/bin/python3", SCRIPT, "--server", f"1={SERVER1}", "--server",
                                   f"2={SERVER2}", "--accounts", str(accounts), "--log", str(self.log),
                                   "--control", control, *extra], stdout=subprocess.PIPE)
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        line = lines.get(timeout=30).decode()
        assert "listening" in line, line
        self.ctl = SylvaneControl(control)

    def client(self, bind_ip, utf8=False, rcvbuf=None):
        return Client(self.ns, bind_ip, utf8, rcvbuf)

    def log_entries(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


class Client:
    """A minimal engine: registration datagrams from its UDP socket and one
    session over TCP."""

    def __init__(self, ns, bind_ip, utf8=False, rcvbuf=None):
        self.encoding = "utf-8" if utf8 else "latin-1"
        with in_netns(ns):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.udp.bind((bind_ip, 0))
        self.tcp.bind((bind_ip, 0))
        if rcvbuf:
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.pending = b""
        self.eof = False

    @property
    def udp_port(self):
        return self.udp.getsockname()[1]

    def register(self, user, server=SERVER1, timeout=2.0):
        """(reply text, sender) or None when no answer came."""
        name = bytes(ord(c) & 0xFF for c in user)
        self.udp.sendto(b"ZUV_SYLVANE_REGISTER;" + name + b";0;;0;", (server, PORT))
        ready, _, _ = select.select([self.udp], [], [], timeout)
        if not ready:
            return None
        data, sender = self.udp.recvfrom(65535)
        return data.decode("latin-1"), sender

    def connect(self, server=SERVER1):
        self.tcp.connect((server, PORT))
        return self

    def send(self, line):
        self.tcp.sendall(line.encode(self.encoding) + b"\x01")

    def recv(self, timeout=5.0):
        """The next line, or None at the end of the session or after
        `timeout`."""
        end = time.monotonic() + timeout
        while b"\x01" not in self.pending:
            left = end - time.monotonic()
            if self.eof or left <= 0:
                return None
            ready, _, _ = select.select([self.tcp], [], [], left)
            if ready:
                try:
                    data = self.tcp.recv(65536)
                except ConnectionResetError:
                    data = b""
                self.eof = not data
                self.pending += data
        line, self.pending = self.pending.split(b"\x01", 1)
        return line.decode(self.encoding)

    def expect(self, timeout=5.0):
        line = self.recv(timeout)
        assert line is not None, "no line arrived"
        return line

    def quiet(self, duration=0.3):
        got = []
        end = time.monotonic() + duration
        while (left := end - time.monotonic()) > 0:
            line = self.recv(left)
            if line is None:
                break
            got.append(line)
        return got

    def closed_by_server(self, timeout=5.0):
        while self.recv(timeout) is not None:
            pass
        return self.eof

    def challenge(self):
        self.send("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;1=12/")
        line = self.expect()
        assert line.startswith("!;"), line
        return line[2:]

    def auth(self, user, password, challenge, key=ENGINE_KEY):
        p = bytes(ord(c) & 0xFF for c in password)
        h2 = hashlib.sha1(hashlib.sha1(p).digest() + key[20:]).digest()
        response = base64.b64encode(hashlib.sha1(h2 + base64.b64decode(challenge)).digest()).decode()
        self.send(f"ZUV_AUTH_SECURE;{user};{response};0A1B2C3D;")

    def login(self, user, password):
        self.auth(user, password, self.challenge())
        line = self.expect()
        assert line.startswith(f"#;{user};"), line
        return line, self.expect()

    def close(self):
        self.udp.close()
        self.tcp.close()


def test_sessions_that_stop_talking(lab, tmp_path):
    fake = Fake(lab, tmp_path)
    # Mute: the connection is taken and every line logged, nothing answered.
    fake.ctl.set_server(1, session="mute")
    a = fake.client(CLIENT_A).connect(SERVER1)
    a.send("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;")
    assert a.quiet(0.5) == [] and not a.eof
    assert fake.ctl.lines()[-1]["text"] == "ZUV_ENGINE_STATUS;Linux ARM;7.4.33;"
    # Login data only: the challenge and "#" as usual, then silence.
    fake.ctl.set_server(2, session="login-data-only")
    b = fake.client(CLIENT_B).connect(SERVER2)
    b.auth("alice", "secret", b.challenge())
    assert b.expect().startswith("#;alice;")
    b.send("ZUV_GET_CONTACTS;")
    assert b.quiet(0.5) == [] and not b.eof
    # Close in the login: half a challenge, no terminator, then the end.
    fake.ctl.set_server(1, session="close-in-login")
    d = fake.client(CLIENT_B).connect(SERVER1)
    d.send("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;")
    assert d.closed_by_server()
    assert d.pending.startswith(b"!;") and 2 < len(d.pending) < 22
    # Back to answering: a new session logs in whole.
    fake.ctl.set_server(1, session="answering")
    c = fake.client(CLIENT_A).connect(SERVER1)
    assert c.login("alice", "secret")[1] == "o;Test Sylvane 1"
    with pytest.raises(RuntimeError):
        fake.ctl.set_server(1, session="deaf")


def test_registration_and_secure_login(lab, tmp_path):
    fake = Fake(lab, tmp_path, ["--server-name", "2=Far Away"])
    a = fake.client(CLIENT_A)

    # Answers come from the address and port asked, with the sender as seen.
    assert a.register("alice", SERVER1) == (f"0;{CLIENT_A};{a.udp_port}", (SERVER1, PORT))
    fake.ctl.set_server(2, "unavailable")
    assert a.register("alice", SERVER2) == (f"f;{CLIENT_A};{a.udp_port}", (SERVER2, PORT))
    fake.ctl.set_server(2, "silent")
    assert a.register("alice", SERVER2, timeout=0.5) is None
    a.udp.sendto(b"K;", (SERVER1, PORT))
    assert a.register("alice", SERVER1, timeout=0.5) is not None  # K; got no answer of its own
    regs = fake.ctl.registrations()
    assert [(r["server"], r["text"]) for r in regs][2:4] == [("2", "ZUV_SYLVANE_REGISTER;alice;0;;0;"),
                                                             ("1", "K;")]
    assert all(r["peer"] == f"{CLIENT_A}:{a.udp_port}" for r in regs)

    a.connect(SERVER1)
    # No challenge outstanding yet.
    a.send("ZUV_AUTH_SECURE;alice;AAAA;0A1B2C3D;")
    assert a.expect() == "?"
    first = a.challenge()
    assert len(first) == 20 and len(base64.b64decode(first)) == 15
    second = a.challenge()
    assert second != first
    a.auth("alice", "wrong", second)
    assert a.expect() == "?"
    a.auth("alice", "secret", second)  # that challenge was used up
    assert a.expect() == "?"
    a.auth("nobody", "secret", a.challenge())
    assert a.expect() == "?"
    hash_line, synced = a.login("alice", "secret")
    assert len(hash_line.split(";")[2]) == 40 and synced == "o;Test Sylvane 1"

    # The password is hashed with each character cut to 8 bits; the display
    # name comes from the command line.
    b = fake.client(CLIENT_B).connect(SERVER2)
    assert b.login("bob", "pä€ss")[1] == "o;Far Away"
    assert b.login("bob", "pä¬ss")[1] == "o;Far Away"  # € is U+20AC: the same low byte

    sessions = sorted((s["user"], s["server"], s["logged_in"]) for s in fake.ctl.sessions())
    assert sessions == [("alice", "1", True), ("bob", "2", True)]
    entries = fake.log_entries()
    assert any(e["transport"] == "udp" and e["server"] == "1" and e["text"] == "K;" for e in entries)
    auth = [e for e in entries if e["transport"] == "tcp" and e["text"].startswith("ZUV_AUTH_SECURE;bob;")]
    assert auth and auth[0]["server"] == "2" and auth[0]["peer"].startswith(CLIENT_B + ":")


def test_two_users_share_one_world(lab, tmp_path):
    fake = Fake(lab, tmp_path, ["--routing-mode", "3"])
    a, b = fake.client(CLIENT_A), fake.client(CLIENT_B)
    assert a.register("alice", SERVER1) and b.register("bob", SERVER2)
    a.connect(SERVER1).login("alice", "secret")
    b.connect(SERVER2).login("bob", "pä€ss")

    a.send("ZUV_GET_CONTACTS;")
    b.send("ZUV_GET_CONTACTS;")
    assert (a.expect(), b.expect()) == ("~;bob;carol", "~")

    # Deliveries pass the code and the three fields after it.
    a.send(f"ZUV_DELIVER;bob;6;alice;{CLIENT_A};4000;;0;")
    assert b.expect() == f"6;alice;{CLIENT_A};4000"
    a.send("ZUV_DELIVER;bob;7;**GAMECHANNEL;alice;hello;;;")
    assert b.expect() == "7;**GAMECHANNEL;alice;hello"
    b.send("ZUV_DELIVER;carol;6;bob;1.2.3.4;5;;0;")  # carol is offline: dropped

    # Vector entry: each side learns the other's registration address.
    a.send("ZUV_VECTOR;Games;;")
    assert a.expect() == "G;Games;Welcome to Games;3;2000"
    b.send("ZUV_VECTOR;Games;;")
    assert b.expect() == "G;Games;Welcome to Games;3;2000"
    assert b.expect() == f"E;Games;alice;{CLIENT_A};{a.udp_port}"
    assert a.expect() == f"E;Games;bob;{CLIENT_B};{b.udp_port}"

    # Chat rooms: joins go to every member, chat lines to the sender too.
    a.send("ZUV_CHATMODE;General Chat;")
    assert a.expect() == "B;General Chat;alice"
    b.send("ZUV_CHATMODE;General Chat;")
    assert (a.expect(), b.expect()) == ("B;General Chat;bob", "B;General Chat;bob")
    # The newcomer also hears who was there already.
    assert b.expect() == "B;General Chat;alice"
    a.send("ZUV_CHAT;General Chat;hi all;")
    assert (a.expect(), b.expect()) == ("A;General Chat;alice;hi all",) * 2

    a.send("ZUV_PM;bob;psst;")
    assert b.expect() == "SYL_PM;alice;psst"
    b.send("ZUV_INVITE;alice;Game X;7.4.33")
    assert a.expect() == "SYL_INVITE;bob;Game X;7.4.33"
    a.send("ZUV_ACCEPT_FRIEND_REQ;bob;")
    assert (a.expect(), b.expect()) == ("SYL_FRIEND_REQ_ACCEPTED;bob;", "SYL_FRIEND_REQ_ACCEPTED;alice;")

    # Requests answered to the asking session alone.
    for request, answer in [
        ("ZUV_ADD_CONTACT;dave;", "/;dave"),
        ("ZUV_GET_CONTACTS;", "~;bob;carol;dave"),
        ("ZUV_REMOVE_CONTACT;bob;", "|;bob"),
        ("ZUV_BLOCK_USER;eve;", "SYL_USER_BLOCKED;eve;"),
        ("ZUV_GET_BLOCKED_USER_LIST;", "SYL_BLOCKED_USER_LIST;"),
        ("ZUV_GET_VECTORS;x;", "D;Games;0;2;16;0;0"),
        ("ZUV_GET_PROFILE;bob;", "=;bob;p2;p3;p4;p5;p6;p7;p8"),
        ("ZUV_SPECIFIC_COUNT;x;", "K;x;0;0"),
    ]:
        a.send(request)
        assert a.expect() == answer, request
    assert b.quiet() == []

    # Scripted lines, and a test waiting on what the fake received.
    fake.ctl.send("alice", "k")
    assert a.expect() == "k"
    fake.ctl.send_raw("alice", b"r;1\x01l;2;")
    fake.ctl.send_raw("alice", b"3\x01")
    assert (a.expect(), a.expect()) == ("r;1", "l;2;3")
    assert fake.ctl.wait_line("ZUV_PM;", user="alice")["text"] == "ZUV_PM;bob;psst;"
    with pytest.raises(TimeoutError):
        fake.ctl.wait_line("ZUV_PM;", user="bob", timeout=0.3)

    state = {s["user"]: (s["vector"], s["room"]) for s in fake.ctl.sessions()}
    assert state == {"alice": ("Games", "General Chat"), "bob": ("Games", "General Chat")}

    # Closed from the server side: bob's session ends, alice sees him leave.
    fake.ctl.close("bob")
    assert b.closed_by_server()
    assert sorted(a.quiet(1.0)) == ["C;General Chat;bob", "F;Games;bob"]
    assert [s["user"] for s in fake.ctl.sessions()] == ["alice"]


def test_vector_refusals_and_second_login(lab, tmp_path):
    fake = Fake(lab, tmp_path)
    a, b = fake.client(CLIENT_A).connect(), fake.client(CLIENT_B).connect()
    a.login("alice", "secret")
    b.login("bob", "pä€ss")

    fake.ctl.vector("Locked", password="pw")
    a.send("ZUV_VECTOR;Locked;wrong;")
    assert a.expect() == ");Locked"
    a.send("ZUV_VECTOR;Locked;pw;")
    assert a.expect().startswith("G;Locked;")

    fake.ctl.vector("Locked", limit=1)
    b.send("ZUV_VECTOR;Locked;pw;")
    assert b.expect() == "(;Locked"
    fake.ctl.vector("Locked", limit=None)
    b.send("ZUV_VECTOR;Locked;pw;")
    assert b.expect().startswith("G;Locked;")
    assert b.expect() == f"E;Locked;alice;{CLIENT_A};0"  # alice never registered
    assert a.expect().startswith("E;Locked;bob;")

    b.send("ZUV_CREATE_VECTOR;2;Mine;secret;")
    b.send("ZUV_VECTOR;Mine;nope;")
    assert b.expect() == ");Mine"

    # alice logs in again elsewhere: the older session is closed and leaves.
    a2 = fake.client(CLIENT_A).connect(SERVER2)
    a2.login("alice", "secret")
    assert a.closed_by_server()
    assert b.expect() == "F;Locked;alice"
    assert sorted((s["user"], s["server"]) for s in fake.ctl.sessions()) == [("alice", "2"), ("bob", "1")]

    # Leaving: empty vectors made by request or control stay listed.
    b.send("ZUV_VECTOR;;;")
    b.send("ZUV_GET_VECTORS;;")
    assert sorted(b.quiet()) == ["D;Locked;0;0;16;0;0", "D;Mine;0;0;16;0;0"]


def test_utf8_server_with_non_ascii_user(lab, tmp_path):
    fake = Fake(lab, tmp_path, ["--utf8"])
    a, j = fake.client(CLIENT_A, utf8=True), fake.client(CLIENT_B, utf8=True)
    assert a.register("alice")[0] == f"0;{CLIENT_A};{a.udp_port};UTF8"
    # The datagram carries the name cut to 8 bits per character; the vector
    # line still finds the address by the full name.
    assert j.register(JURGEN)[0] == f"0;{CLIENT_B};{j.udp_port};UTF8"
    a.connect().login("alice", "secret")
    hash_line, _ = j.connect(SERVER2).login(JURGEN, "Schlüssel€")
    assert hash_line.split(";")[1] == JURGEN

    j.send("ZUV_GET_CONTACTS;")
    assert j.expect() == "~;alice"
    a.send("ZUV_VECTOR;Räume;;")
    assert a.expect().startswith("G;Räume;Welcome to Räume;")
    j.send("ZUV_VECTOR;Räume;;")
    assert a.expect() == f"E;Räume;{JURGEN};{CLIENT_B};{j.udp_port}"
    a.send(f"ZUV_PM;{JURGEN};Grüße 😀;")
    assert j.quiet() == ["G;Räume;Welcome to Räume;0;2000", f"E;Räume;alice;{CLIENT_A};{a.udp_port}",
                         "SYL_PM;alice;Grüße 😀"]

    line = fake.ctl.wait_line("ZUV_AUTH_SECURE;Jürgen")
    assert line["server"] == "2" and "hex" not in line


def test_garbage_leaves_the_server_serving(lab, tmp_path):
    fake = Fake(lab, tmp_path)
    fake.ctl.set_server(1, utf8=True)

    # Datagrams of any shape.
    a = fake.client(CLIENT_A, utf8=True)
    for junk in (b"", b"\xff\x00\x01;;", b"ZUV_SYLVANE_REGISTER", b"x" * 60000):
        a.udp.sendto(junk, (SERVER1, PORT))
    assert a.register("alice")[0].endswith(";UTF8")

    # Lines of any shape, before and after login, one of them over the limit.
    a.connect()
    a.tcp.sendall(b"\xff\xfe;\x80\x01ZUV_DELIVER\x01\x01;;;\x01ZUV_AUTH_SECURE\x01")
    assert a.expect() == "?"
    a.tcp.sendall(b"ZUV_CHAT;" + b"y" * 200000)
    a.tcp.sendall(b"\x01")
    a.login("alice", "secret")
    for line in (b"ZUV_VECTOR", b"ZUV_CHAT", b"ZUV_INVITE", b"ZUV_PM;alice", b"ZUV_CHATMODE",
                 b"ZUV_ACCEPT_FRIEND_REQ", b"ZUV_GET_PROFILE", b"ZUV_DELIVER;alice", b"\xc3(;\xe2\x82"):
        a.tcp.sendall(line + b"\x01")
    a.send("ZUV_SPECIFIC;ping;")
    got = a.quiet(1.0)
    assert got[-1] == "];ping;ok"
    entries = fake.log_entries()
    assert any(e.get("hex") == "fffe3b80" for e in entries)
    assert any(e.get("event") == "dropped" and e["bytes"] > 65536 for e in entries)

    # A client that never reads is closed once its queue passes the bound.
    slow = fake.client(CLIENT_B, rcvbuf=4096).connect()
    slow.login("bob", "pä€ss")
    for _ in range(64):
        if "bob" not in [s["user"] for s in fake.ctl.sessions()]:
            break
        try:
            fake.ctl.send_raw("bob", b"z" * (512 * 1024))
        except RuntimeError:
            break
    assert "bob" not in [s["user"] for s in fake.ctl.sessions()]

    # Control requests of any shape get an error answer.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(fake.ctl.path)
        s.sendall(b"not json\n[1]\n{\"cmd\": \"fly\"}\n")
        answers = b""
        while answers.count(b"\n") < 3:
            answers += s.recv(4096)
    assert [json.loads(x)["ok"] for x in answers.splitlines()] == [False, False, False]
    with pytest.raises(RuntimeError):
        fake.ctl.send("nobody", "k")

    # Still serving: a new session logs in.
    b = fake.client(CLIENT_B, utf8=True).connect()
    assert b.login("bob", "pä€ss")[1] == "o;Test Sylvane 1"
    assert fake.proc.poll() is None
