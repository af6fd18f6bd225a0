#!/usr/bin/python3
"""Fake network of Sylvane servers: one process, one shared world of accounts,
sessions, vectors and chat rooms, answering as several servers at once (each
on its own address, UDP and TCP on the same port).

Command line (run it inside a lab namespace with ns.popen):

    /usr/bin/python3 tests/fakes/sylvane_server.py \
        --server 1=198.18.10.1 --server 2=198.18.10.2 --server-name 2="Far Away" \
        --accounts accounts.json --log sylvane.jsonl --control /tmp/x/syl.sock

    --server ID=ADDRESS   (repeatable) a server listening at ADDRESS on UDP and
                          TCP port --port; its display name is
                          "Test Sylvane <ID>"
    --server-name ID=NAME another display name for server ID
    --port N              the port of every server (default 34525; 0 takes a
                          free one per server, the same for UDP and TCP)
    --accounts FILE       JSON {"alice": {"password": "pw", "contacts": ["bob"]}}
                          (names and passwords may be any Unicode text)
    --client-key HEX      the 40-byte client key, 80 hexadecimal digits
                          (default: the engine's built-in key)
    --utf8                every server announces UTF-8 session text
    --routing-mode N      the routing mode sent when a vector is entered
                          (default 0)
    --log FILE            one JSON line per datagram and per session line
                          received: {"time", "server", "transport" ("udp" or
                          "tcp"), "peer" ("ip:port"), "user" (null before
                          login), "text"}, plus "hex" when the bytes are not
                          plain text (undecodable or holding control bytes);
                          also {"event": "dropped", "bytes"} for a message
                          over 64 KiB
    --control PATH        a Unix-domain stream socket for scripting (below)

Once every socket is bound it prints one line "sylvane_server listening on
1=198.18.10.1:34525 2=..." on standard output (flushed).

What it answers:
  UDP "ZUV_SYLVANE_REGISTER;<user>;<port>;;0;" -> "0;<ip>;<port>" (";UTF8"
      added on a UTF-8 server) from the same address and port, "f;<ip>;<port>"
      when the server is set unavailable, nothing when it is silent. The
      address seen is remembered per user and used in the vector join lines
      "E" (a user who never registered is shown with its TCP address and port
      0). Other datagrams ("K;" keepalives) are only logged.
  TCP session: messages end with 0x01, fields are separated by ';'; text is
      UTF-8 on a server in UTF-8 mode when the session was accepted, else one
      byte per character (ISO 8859-1). ZUV_ENGINE_STATUS -> "!" challenge;
      ZUV_AUTH_SECURE -> "#" and "o" or "?"; then contacts, deliveries,
      vectors, chat rooms, private messages, invitations, friend and block
      notices, profiles, avatars and the vector listing (see the handlers
      below). A second login of the same user closes the older session.
      Requests other than the engine status and the login are ignored until
      the session is logged in.

Control socket: one JSON object per line, {"cmd": NAME, ...}; one JSON line
answers, {"ok": true, ...} or {"ok": false, "error": TEXT}:
    send {user, line}           a line (without 0x01) to the user's session
    send_raw {user, hex}        exact bytes to it, no terminator added
    close {user}                closes the user's session from the server side
    sessions                    -> {"sessions": [{user, server, peer,
                                   logged_in, vector, room}]}
    lines {user?, since?}       -> {"lines": [{index, time, server, peer, user,
                                   text, hex?}], "next": N}: the session
                                   lines received with index >= since
    set_server {id, mode?, utf8?, session?}
                                mode "available", "unavailable" or
                                "silent"; utf8 applies to registration answers
                                at once and to sessions accepted later;
                                session "answering" (the default), "mute"
                                (TCP accepted, lines taken and logged, nothing
                                ever said), "login-data-only" (the challenge
                                and the login data "#" as usual, then nothing
                                more: no "o", no answer to anything) or
                                "close-in-login" (the engine status is
                                answered with half a challenge, and the
                                session is closed); applies to the lines that
                                come after it
    add_account {user, password, contacts?}
    vector {name, password?, limit?} creates (kept while empty) or changes a
                                vector; limit null means no limit
    registrations               -> {"registrations": [{index, time, server,
                                   peer, text, hex?, user?}]}: the datagrams

From Python (also across network namespaces, the socket being a path):

    from fakes.sylvane_server import SylvaneControl
    ctl = SylvaneControl(path)
    entry = ctl.wait_line("ZUV_AUTH_SECURE;", user=None)
    ctl.send("alice", "k")
"""

import argparse
import base64
import binascii
import errno
import hashlib
import json
import os
import secrets
import selectors
import socket
import sys
import time
import traceback

DEFAULT_PORT = 34525
DEFAULT_CLIENT_KEY = "7EFC226C8623845251EC8875A86974C765BEEB2EF8AB2C9C6B67ABF59CC1145A0EB3DCB00C0403BD"
TERMINATOR = 0x01
MESSAGE_LIMIT = 64 * 1024          # an incoming message longer than this is dropped
OUTGOING_LIMIT = 1024 * 1024       # a session that lets more pile up is closed
CONTROL_REQUEST_LIMIT = 16 * 1024 * 1024
KEPT_ENTRIES = 100000              # lines and datagrams kept for the control socket
MODES = ("available", "unavailable", "silent")
SESSION_MODES = ("answering", "mute", "login-data-only", "close-in-login")


def narrow_key(text):
    """The bytes the engine makes of wide text by cutting each UTF-16 unit to
    its low 8 bits (its user name in the registration datagram, its password
    in the login hash)."""
    units = text.encode("utf-16-le", "surrogatepass")
    return bytes(units[i] for i in range(0, len(units), 2))


def secure_response(password, challenge, client_key):
    """Base64(SHA1(SHA1(SHA1(P) + key[20:40]) + C)) for the password text,
    the challenge bytes and the 40-byte client key."""
    h1 = hashlib.sha1(narrow_key(password)).digest()
    h2 = hashlib.sha1(h1 + client_key[20:40]).digest()
    h3 = hashlib.sha1(h2 + challenge).digest()
    return base64.b64encode(h3).decode("ascii")


def is_plain_text(text):
    return all(c == "\t" or (" " <= c < "\x7f") or c >= "\xa0" for c in text)


def format_peer(peer):
    return f"{peer[0]}:{peer[1]}"


class ServerInfo:
    """One listed Sylvane server of the network."""

    def __init__(self, sid, address):
        self.id = sid
        self.address = address
        self.name = f"Test Sylvane {sid}"
        self.port = None
        self.mode = "available"
        self.session = "answering"
        self.utf8 = False
        self.udp = None
        self.tcp = None


class Vector:
    def __init__(self, name, persistent=False):
        self.name = name
        self.password = ""
        self.limit = None
        self.persistent = persistent
        self.members = []  # sessions, in order of entry


def _flush(conn, on_error):
    """Writes what `conn` (a session or a control client) has waiting, as
    far as its socket takes it, and watches for room while some is left;
    `on_error` ends the connection after a failed send."""
    while conn.out and not conn.closed:
        try:
            n = conn.sock.send(conn.out)
        except (BlockingIOError, InterruptedError):
            break
        except OSError:
            on_error()
            return
        del conn.out[:n]
    want_write = bool(conn.out)
    if want_write != conn.writing and not conn.closed:
        conn.writing = want_write
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if want_write else 0)
        conn.network.selector.modify(conn.sock, events, conn)


class Session:
    def __init__(self, network, sock, server, peer):
        self.network = network
        self.sock = sock
        self.server = server
        self.peer = peer
        self.encoding = "utf-8" if server.utf8 else "latin-1"
        self.partial = bytearray()
        self.discarding = False
        self.out = bytearray()
        self.writing = False
        self.challenge = None
        self.user = None
        self.vector = None
        self.room = None
        self.closed = False
        self.doomed = False
        # Set once a "login-data-only" server sent "#": it says no more.
        self.muted = False

    def decode(self, data):
        """(text, plain): the message as text, and whether its bytes are
        plain text. Bytes that are not UTF-8 on a UTF-8 session are read one
        by one, as the other mode does."""
        try:
            text = data.decode(self.encoding)
            return text, is_plain_text(text)
        except UnicodeDecodeError:
            return data.decode("latin-1"), False

    def send_line(self, text):
        self.send_bytes(text.encode(self.encoding, "replace") + bytes([TERMINATOR]))

    def send_bytes(self, data):
        if self.closed or self.doomed:
            return
        self.out += data
        if len(self.out) > OUTGOING_LIMIT:
            self.network.note(f"session {format_peer(self.peer)} ({self.user}) does not read; closing it")
            self.network.doom(self)
            return
        self.flush()

    def flush(self):
        _flush(self, lambda: (self.out.clear(), self.network.doom(self)))


class ControlClient:
    def __init__(self, network, sock):
        self.network = network
        self.sock = sock
        self.partial = bytearray()
        self.out = bytearray()
        self.writing = False
        self.closed = False

    def flush(self):
        _flush(self, lambda: self.network.close_control(self))


class SylvaneNetwork:
    def __init__(self, servers, accounts=None, client_key=None, utf8=False, port=DEFAULT_PORT, log_path=None,
                 control_path=None, routing_mode=0):
        self.servers = {}
        for sid, address in servers:
            info = ServerInfo(sid, address)
            info.utf8 = utf8
            self.servers[sid] = info
        self.accounts = {}
        for user, entry in (accounts or {}).items():
            if not isinstance(entry, dict):
                raise ValueError(f"account {user!r} is not an object")
            self.add_account(user, entry.get("password", ""), entry.get("contacts", []))
        self.client_key = bytes.fromhex(client_key or DEFAULT_CLIENT_KEY)
        self.port = port
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.control_path = control_path
        self.routing_mode = routing_mode
        self.selector = selectors.DefaultSelector()
        self.sessions = []
        self.online = {}          # user -> logged-in session
        self.registered = {}      # narrowed user name -> (ip, port) seen
        self.vectors = {}         # name -> Vector
        self.rooms = {}           # name -> [sessions]
        self.lines = []
        self.line_count = 0
        self.datagrams = []
        self.datagram_count = 0
        self.doomed = []
        self.control_sock = None

    # -- setup ---------------------------------------------------------------

    def add_account(self, user, password, contacts):
        if not isinstance(user, str) or not isinstance(password, str):
            raise ValueError("user and password must be text")
        contacts = list(contacts or [])
        if not all(isinstance(c, str) for c in contacts):
            raise ValueError("contacts must be a list of texts")
        self.accounts[user] = {"password": password, "contacts": contacts}

    def bind(self):
        for info in self.servers.values():
            family = socket.AF_INET6 if ":" in info.address else socket.AF_INET
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((info.address, self.port))
            tcp.listen(64)
            tcp.setblocking(False)
            info.port = tcp.getsockname()[1]
            udp = socket.socket(family, socket.SOCK_DGRAM)
            udp.bind((info.address, info.port))
            udp.setblocking(False)
            info.tcp, info.udp = tcp, udp
            self.selector.register(tcp, selectors.EVENT_READ, ("accept", info))
            self.selector.register(udp, selectors.EVENT_READ, ("datagram", info))
        if self.control_path:
            try:
                os.unlink(self.control_path)
            except FileNotFoundError:
                pass
            ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            ctl.bind(self.control_path)
            ctl.listen(16)
            ctl.setblocking(False)
            self.control_sock = ctl
            self.selector.register(ctl, selectors.EVENT_READ, ("control", None))

    def listening_text(self):
        return "sylvane_server listening on " + " ".join(
            f"{i.id}={i.address}:{i.port}" for i in self.servers.values())

    # -- loop ----------------------------------------------------------------

    def run_forever(self):
        while True:
            self.run_once(None)

    def run_once(self, timeout):
        for key, events in self.selector.select(timeout):
            data = key.data
            try:
                if isinstance(data, Session):
                    if data.closed:
                        continue
                    if events & selectors.EVENT_WRITE:
                        data.flush()
                    if events & selectors.EVENT_READ and not data.closed:
                        self.on_session_readable(data)
                elif isinstance(data, ControlClient):
                    if data.closed:
                        continue
                    if events & selectors.EVENT_WRITE:
                        data.flush()
                    if events & selectors.EVENT_READ and not data.closed:
                        self.on_control_readable(data)
                elif data[0] == "accept":
                    self.on_accept(data[1])
                elif data[0] == "datagram":
                    self.on_datagram(data[1])
                elif data[0] == "control":
                    self.on_control_accept()
            except Exception:
                self.note("error while serving " + repr(data) + ":\n" + traceback.format_exc())
            self.close_doomed()

    def note(self, text):
        print(text, file=sys.stderr, flush=True)

    def log(self, entry):
        if self.log_file:
            self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.log_file.flush()

    def doom(self, session):
        """Closes the session once the current event is handled, so nothing
        that is walking a member list sees it vanish."""
        if not session.doomed and not session.closed:
            session.doomed = True
            self.doomed.append(session)

    def close_doomed(self):
        while self.doomed:
            self.close_session(self.doomed.pop(0))

    # -- UDP -----------------------------------------------------------------

    def on_datagram(self, info):
        while True:
            try:
                data, peer = info.udp.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            try:
                self.handle_datagram(info, data, peer[:2])
            except Exception:
                self.note("error on datagram from " + format_peer(peer) + ":\n" + traceback.format_exc())

    def handle_datagram(self, info, data, peer):
        text = data.decode("latin-1")
        entry = {"time": time.time(), "server": info.id, "transport": "udp", "peer": format_peer(peer),
                 "user": None, "text": text}
        if not is_plain_text(text):
            entry["hex"] = data.hex()
        fields = data.split(b";")
        register = fields[0] == b"ZUV_SYLVANE_REGISTER"
        if register and len(fields) > 1:
            entry["user"] = fields[1].decode("latin-1")
        self.log(entry)
        self.datagram_count += 1
        kept = dict(entry, index=self.datagram_count - 1)
        self.datagrams.append(kept)
        if len(self.datagrams) > KEPT_ENTRIES:
            del self.datagrams[:len(self.datagrams) - KEPT_ENTRIES]
        if not register or info.mode == "silent":
            return
        if len(fields) > 1:
            self.registered[fields[1]] = (peer[0], peer[1])
        if info.mode == "available":
            reply = f"0;{peer[0]};{peer[1]}" + (";UTF8" if info.utf8 else "")
        else:
            reply = f"f;{peer[0]};{peer[1]}"
        try:
            info.udp.sendto(reply.encode("ascii"), peer)
        except OSError as e:
            self.note(f"reply to {format_peer(peer)} failed: {e}")

    # -- TCP sessions ----------------------------------------------------------

    def on_accept(self, info):
        while True:
            try:
                sock, peer = info.tcp.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                self.note(f"accept on server {info.id} failed: {e}")
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(self, sock, info, peer[:2])
            self.sessions.append(session)
            self.selector.register(sock, selectors.EVENT_READ, session)

    def on_session_readable(self, session):
        try:
            data = session.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close_session(session)
            return
        start = 0
        while not session.closed and not session.doomed:
            end = data.find(bytes([TERMINATOR]), start)
            piece = data[start:] if end < 0 else data[start:end]
            if session.discarding:
                if end >= 0:
                    session.discarding = False
            elif len(session.partial) + len(piece) > MESSAGE_LIMIT:
                self.log({"time": time.time(), "server": session.server.id, "transport": "tcp",
                          "peer": format_peer(session.peer), "user": session.user, "event": "dropped",
                          "bytes": len(session.partial) + len(piece)})
                session.partial = bytearray()
                session.discarding = end < 0
            elif end < 0:
                session.partial += piece
            else:
                message = bytes(session.partial) + piece
                session.partial = bytearray()
                try:
                    self.handle_message(session, message)
                except Exception:
                    self.note(f"error on a line from {format_peer(session.peer)}:\n" + traceback.format_exc())
            if end < 0:
                break
            start = end + 1

    def close_session(self, session):
        """Closes the socket and takes the session's user out of its vector
        and chat room, telling the members who stay."""
        if session.closed:
            return
        session.closed = True
        session.doomed = False
        try:
            self.selector.unregister(session.sock)
        except (KeyError, ValueError):
            pass
        try:
            session.sock.close()
        except OSError:
            pass
        if session in self.sessions:
            self.sessions.remove(session)
        self.leave_identity(session)

    def shut_session(self, session):
        """Closes a session from this side: whatever it was sent still goes
        out first as far as the socket takes it."""
        if session.closed:
            return
        try:
            if session.out:
                session.sock.send(session.out)
            session.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_session(session)

    def leave_identity(self, session):
        self.leave_vector(session)
        self.leave_room(session)
        if session.user is not None and self.online.get(session.user) is session:
            del self.online[session.user]

    def record_line(self, session, text, plain, data):
        entry = {"time": time.time(), "server": session.server.id, "transport": "tcp",
                 "peer": format_peer(session.peer), "user": session.user, "text": text}
        if not plain:
            entry["hex"] = data.hex()
        self.log(entry)
        self.line_count += 1
        self.lines.append(dict(entry, index=self.line_count - 1))
        if len(self.lines) > KEPT_ENTRIES:
            del self.lines[:len(self.lines) - KEPT_ENTRIES]

    def handle_message(self, session, data):
        text, plain = session.decode(data)
        self.record_line(session, text, plain, data)
        if session.server.session == "mute" or session.muted:
            return
        fields = text.split(";")
        code = fields[0]
        if code == "ZUV_ENGINE_STATUS":
            session.challenge = secrets.token_bytes(15)
            challenge = "!;" + base64.b64encode(session.challenge).decode("ascii")
            if session.server.session == "close-in-login":
                # Half the challenge, no terminator, and the session ends.
                session.send_bytes(challenge[:len(challenge) // 2].encode("ascii"))
                self.shut_session(session)
                return
            session.send_line(challenge)
            return
        if code == "ZUV_AUTH_SECURE":
            self.on_auth(session, fields)
            return
        if session.user is None:
            return
        handler = self.HANDLERS.get(code)
        if handler:
            handler(self, session, fields)

    @staticmethod
    def field(fields, i):
        return fields[i] if i < len(fields) else ""

    def on_auth(self, session, fields):
        challenge, session.challenge = session.challenge, None
        user, response = self.field(fields, 1), self.field(fields, 2)
        account = self.accounts.get(user)
        if challenge is None or account is None or len(fields) < 3 or \
                response != secure_response(account["password"], challenge, self.client_key):
            session.send_line("?")
            return
        if session.user is not None and session.user != user:
            self.leave_identity(session)
        older = self.online.get(user)
        if older is not None and older is not session:
            self.shut_session(older)
        session.user = user
        self.online[user] = session
        digest = hashlib.sha1(user.encode("utf-8", "replace")).hexdigest()
        session.send_line(f"#;{user};{digest}")
        if session.server.session == "login-data-only":
            session.muted = True
            return
        session.send_line(f"o;{session.server.name}")

    def on_get_contacts(self, session, fields):
        contacts = self.accounts[session.user]["contacts"]
        session.send_line(";".join(["~"] + contacts))

    def on_deliver(self, session, fields):
        if len(fields) < 3:
            return
        target = self.online.get(fields[1])
        if target is not None:
            values = (fields[3:6] + ["", "", ""])[:3]
            target.send_line(";".join([fields[2]] + values))

    def user_address(self, session):
        seen = self.registered.get(narrow_key(session.user))
        return seen if seen else (session.peer[0], 0)

    def leave_vector(self, session):
        vector = self.vectors.get(session.vector) if session.vector is not None else None
        session.vector = None
        if vector is None or session not in vector.members:
            return
        vector.members.remove(session)
        for member in vector.members:
            member.send_line(f"F;{vector.name};{session.user}")
        if not vector.members and not vector.persistent:
            del self.vectors[vector.name]

    def on_vector(self, session, fields):
        name, password = self.field(fields, 1), self.field(fields, 2)
        if not name:
            self.leave_vector(session)
            return
        vector = self.vectors.get(name)
        if vector is not None and vector.password and password != vector.password:
            session.send_line(f");{name}")
            return
        others = [m for m in vector.members if m is not session] if vector else []
        if vector is not None and vector.limit is not None and len(others) >= vector.limit:
            session.send_line(f"(;{name}")
            return
        if session.vector != name:
            self.leave_vector(session)
            vector = self.vectors.get(name)
            if vector is None:
                vector = self.vectors[name] = Vector(name)
            vector.members.append(session)
            session.vector = name
            ip, port = self.user_address(session)
            for member in others:
                member.send_line(f"E;{name};{session.user};{ip};{port}")
        session.send_line(f"G;{name};Welcome to {name};{self.routing_mode};2000")
        for member in others:
            ip, port = self.user_address(member)
            session.send_line(f"E;{name};{member.user};{ip};{port}")

    def leave_room(self, session):
        room = session.room
        session.room = None
        members = self.rooms.get(room) if room is not None else None
        if not members or session not in members:
            return
        members.remove(session)
        for member in members:
            member.send_line(f"C;{room};{session.user}")
        if not members:
            del self.rooms[room]

    def on_chatmode(self, session, fields):
        room = self.field(fields, 1)
        if room and room == session.room:
            session.send_line(f"B;{room};{session.user}")
            return
        self.leave_room(session)
        if not room:
            return
        members = self.rooms.setdefault(room, [])
        members.append(session)
        session.room = room
        for member in list(members):
            member.send_line(f"B;{room};{session.user}")
        # The newcomer learns who is there already, as a real room would tell.
        for member in list(members):
            if member is not session and member.user:
                session.send_line(f"B;{room};{member.user}")

    def on_chat(self, session, fields):
        if len(fields) < 3:
            return
        room = fields[1]
        targets = list(self.rooms.get(room, []))
        if session not in targets:
            targets.append(session)
        for member in targets:
            member.send_line(f"A;{room};{session.user};{fields[2]}")

    def on_pm(self, session, fields):
        target = self.online.get(self.field(fields, 1))
        if target is not None and len(fields) >= 3:
            target.send_line(f"SYL_PM;{session.user};{fields[2]}")

    def on_invite(self, session, fields):
        target = self.online.get(self.field(fields, 1))
        if target is not None and len(fields) >= 3:
            target.send_line(f"SYL_INVITE;{session.user};{fields[2]};{self.field(fields, 3)}")

    def on_add_contact(self, session, fields):
        name = self.field(fields, 1)
        if not name:
            return
        contacts = self.accounts[session.user]["contacts"]
        if name not in contacts:
            contacts.append(name)
        session.send_line(f"/;{name}")

    def on_remove_contact(self, session, fields):
        name = self.field(fields, 1)
        if not name:
            return
        contacts = self.accounts[session.user]["contacts"]
        if name in contacts:
            contacts.remove(name)
        session.send_line(f"|;{name}")

    def notice(code, both=False):
        def handler(self, session, fields):
            name = self.field(fields, 1)
            if not name:
                return
            session.send_line(f"{code};{name};")
            other = self.online.get(name) if both else None
            if other is not None and other is not session:
                other.send_line(f"{code};{session.user};")
        return handler

    def answer(line):
        def handler(self, session, fields):
            session.send_line(line)
        return handler

    def on_get_vectors(self, session, fields):
        for vector in self.vectors.values():
            session.send_line(f"D;{vector.name};0;{len(vector.members)};16;0;0")

    def on_create_vector(self, session, fields):
        name = self.field(fields, 2)
        if name and name not in self.vectors:
            vector = self.vectors[name] = Vector(name, persistent=True)
            vector.password = self.field(fields, 3)

    def on_get_profile(self, session, fields):
        name = self.field(fields, 1)
        session.send_line(f"=;{name};p2;p3;p4;p5;p6;p7;p8")

    def on_get_avatar(self, session, fields):
        name = self.field(fields, 1)
        session.send_line(f"&;{name};avatar of {name}")

    def on_specific(self, session, fields):
        session.send_line(f"];{self.field(fields, 1)};ok")

    def on_specific_count(self, session, fields):
        session.send_line(f"K;{self.field(fields, 1)};0;0")

    HANDLERS = {
        "ZUV_GET_CONTACTS": on_get_contacts,
        "ZUV_DELIVER": on_deliver,
        "ZUV_VECTOR": on_vector,
        "ZUV_CHATMODE": on_chatmode,
        "ZUV_CHAT": on_chat,
        "ZUV_PM": on_pm,
        "ZUV_INVITE": on_invite,
        "ZUV_ADD_CONTACT": on_add_contact,
        "ZUV_REMOVE_CONTACT": on_remove_contact,
        "ZUV_ADD_FRIEND_REQ": notice("SYL_FRIEND_REQ_SENT"),
        "ZUV_ACCEPT_FRIEND_REQ": notice("SYL_FRIEND_REQ_ACCEPTED", both=True),
        "ZUV_CANCEL_FRIEND_REQ": notice("SYL_FRIEND_REQ_CANCELLED"),
        "ZUV_IGNORE_FRIEND_REQ": notice("SYL_FRIEND_REQ_IGNORED"),
        "ZUV_REMOVE_FRIEND": notice("SYL_FRIEND_REMOVED"),
        "ZUV_BLOCK_USER": notice("SYL_USER_BLOCKED"),
        "ZUV_UNBLOCK_USER": notice("SYL_USER_UNBLOCKED"),
        "ZUV_GET_PENDING_FRIEND_REQ_LIST": answer("SYL_PENDING_FRIEND_REQ_LIST;"),
        "ZUV_GET_IGNORED_FRIEND_REQ_LIST": answer("SYL_IGNORED_FRIEND_REQ_LIST;"),
        "ZUV_GET_BLOCKED_USER_LIST": answer("SYL_BLOCKED_USER_LIST;"),
        "ZUV_GET_VECTORS": on_get_vectors,
        "ZUV_CREATE_VECTOR": on_create_vector,
        "ZUV_GET_PROFILE": on_get_profile,
        "ZUV_GET_AVATAR": on_get_avatar,
        "ZUV_SPECIFIC": on_specific,
        "ZUV_SPECIFIC_COUNT": on_specific_count,
    }
    del notice, answer

    # -- control socket --------------------------------------------------------

    def on_control_accept(self):
        while True:
            try:
                sock, _ = self.control_sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            sock.setblocking(False)
            client = ControlClient(self, sock)
            self.selector.register(sock, selectors.EVENT_READ, client)

    def close_control(self, client):
        if client.closed:
            return
        client.closed = True
        try:
            self.selector.unregister(client.sock)
        except (KeyError, ValueError):
            pass
        client.sock.close()

    def on_control_readable(self, client):
        try:
            data = client.sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close_control(client)
            return
        client.partial += data
        while not client.closed:
            end = client.partial.find(b"\n")
            if end < 0:
                if len(client.partial) > CONTROL_REQUEST_LIMIT:
                    self.close_control(client)
                return
            request = bytes(client.partial[:end])
            del client.partial[:end + 1]
            if not request.strip():
                continue
            try:
                answer = self.control(json.loads(request))
            except Exception as e:
                answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            client.out += (json.dumps(answer) + "\n").encode("utf-8")
            client.flush()

    def session_of(self, request):
        user = request.get("user")
        session = self.online.get(user)
        if session is None or session.closed or session.doomed:
            raise LookupError(f"no session for user {user!r}")
        return session

    def control(self, request):
        if not isinstance(request, dict):
            raise ValueError("a request is a JSON object")
        cmd = request.get("cmd")
        if cmd == "send":
            line = request["line"]
            if not isinstance(line, str):
                raise ValueError("line must be text")
            self.session_of(request).send_line(line)
        elif cmd == "send_raw":
            self.session_of(request).send_bytes(bytes.fromhex(request["hex"]))
        elif cmd == "close":
            self.shut_session(self.session_of(request))
        elif cmd == "sessions":
            return {"ok": True, "sessions": [
                {"user": s.user, "server": s.server.id, "peer": format_peer(s.peer), "logged_in": s.user is not None,
                 "vector": s.vector, "room": s.room} for s in self.sessions if not s.closed]}
        elif cmd == "lines":
            user = request.get("user")
            since = int(request.get("since") or 0)
            lines = [e for e in self.lines if e["index"] >= since and (user is None or e["user"] == user)]
            return {"ok": True, "lines": lines, "next": self.line_count}
        elif cmd == "set_server":
            info = self.servers.get(str(request.get("id")))
            if info is None:
                raise LookupError(f"no server {request.get('id')!r}")
            mode = request.get("mode") or info.mode
            if mode not in MODES:
                raise ValueError(f"mode must be one of {', '.join(MODES)}")
            info.mode = mode
            if request.get("utf8") is not None:
                info.utf8 = bool(request["utf8"])
            session = request.get("session") or info.session
            if session not in SESSION_MODES:
                raise ValueError(f"session must be one of {', '.join(SESSION_MODES)}")
            info.session = session
        elif cmd == "add_account":
            self.add_account(request["user"], request.get("password", ""), request.get("contacts", []))
        elif cmd == "vector":
            name = request["name"]
            if not isinstance(name, str) or not name:
                raise ValueError("name must be non-empty text")
            vector = self.vectors.get(name)
            if vector is None:
                vector = self.vectors[name] = Vector(name)
            vector.persistent = True
            if "password" in request:
                vector.password = str(request["password"] or "")
            if "limit" in request:
                limit = request["limit"]
                vector.limit = None if limit is None else int(limit)
        elif cmd == "registrations":
            return {"ok": True, "registrations": list(self.datagrams)}
        else:
            raise ValueError(f"unknown command {cmd!r}")
        return {"ok": True}


class SylvaneControl:
    """Client of the control socket; each call opens its own connection."""

    def __init__(self, path, timeout=10.0):
        self.path = path
        self.timeout = timeout

    def request(self, cmd, **args):
        """The answer object; raises RuntimeError when it is not ok."""
        message = dict(args, cmd=cmd)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(self.timeout)
            sock.connect(self.path)
            sock.sendall((json.dumps(message) + "\n").encode("utf-8"))
            data = bytearray()
            while not data.endswith(b"\n"):
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("control socket closed without an answer")
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise RuntimeError(f"{cmd}: {answer.get('error')}")
        return answer

    def send(self, user, line):
        self.request("send", user=user, line=line)

    def send_raw(self, user, data):
        """`data`: bytes, or their hexadecimal text."""
        self.request("send_raw", user=user, hex=data.hex() if isinstance(data, (bytes, bytearray)) else data)

    def close(self, user):
        self.request("close", user=user)

    def sessions(self):
        return self.request("sessions")["sessions"]

    def lines(self, user=None, since=0):
        return self.request("lines", user=user, since=since)["lines"]

    def set_server(self, sid, mode=None, utf8=None, session=None):
        """mode "available", "unavailable" or "silent"; session "answering",
        "mute", "login-data-only" or "close-in-login"; None keeps the setting
        (the UTF-8 one too)."""
        self.request("set_server", id=str(sid), mode=mode, utf8=utf8, session=session)

    def add_account(self, user, password, contacts=()):
        self.request("add_account", user=user, password=password, contacts=list(contacts))

    def vector(self, name, **settings):
        """settings: password (text) and/or limit (number, or None for none)."""
        self.request("vector", name=name, **settings)

    def registrations(self):
        return self.request("registrations")["registrations"]

    def wait_line(self, prefix, user=None, timeout=10, since=0):
        """The first session line received (of `user` when given; index >=
        `since`) whose text starts with `prefix`, as its entry {index, text,
        user, ...}; raises TimeoutError when none comes within `timeout`."""
        end = time.monotonic() + timeout
        cursor = since
        while True:
            answer = self.request("lines", user=user, since=cursor)
            for entry in answer["lines"]:
                if entry["text"].startswith(prefix):
                    return entry
            cursor = max(cursor, answer["next"])
            if time.monotonic() >= end:
                raise TimeoutError(f"no line starting {prefix!r} from {user!r} within {timeout} s")
            time.sleep(0.05)


def parse_pair(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected ID=VALUE: {text!r}")
    return key, value


def parse_key(text):
    text = text.strip()
    try:
        if len(text) != 80:
            raise ValueError
        bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError("the client key is 80 hexadecimal digits")
    return text


def parser():
    """The command line (--help describes every option)."""
    ap = argparse.ArgumentParser(
        description="Fake network of Sylvane servers for tests: one world of accounts, vectors and chat rooms,"
        " answering as each --server at once (registration on UDP, the session on TCP, both on --port). An"
        " engine uses the servers its server configuration lists: those of the fake vendor host's fixture are"
        " 1=198.18.10.1 and 2=198.18.10.2. Prints \"sylvane_server listening on ...\" once every socket is"
        " bound.",
        epilog="The control socket's commands (send a line to a user's session, close it, list the sessions"
        " and the lines received, change a server's answers, add accounts and vectors) are described at the"
        " top of this file.")
    ap.add_argument("--server", action="append", default=[], type=parse_pair, required=True, metavar="ID=ADDRESS",
                    help="a server listening at ADDRESS (an address of this machine or network namespace);"
                    " repeatable")
    ap.add_argument("--server-name", action="append", default=[], type=parse_pair, metavar="ID=NAME",
                    help="the display name of server ID (default \"Test Sylvane ID\")")
    ap.add_argument("--port", type=int, default=DEFAULT_PORT,
                    help=f"UDP and TCP port of every server (default {DEFAULT_PORT}; 0: a free one per server)")
    ap.add_argument("--accounts", metavar="FILE",
                    help='JSON file of the accounts: {"alice": {"password": "pw", "contacts": ["bob"]}}'
                    " (contacts may be left out)")
    ap.add_argument("--client-key", type=parse_key, default=DEFAULT_CLIENT_KEY, metavar="HEX",
                    help="the client key of the secure login, 80 hexadecimal digits (default: the engine's"
                    " built-in key)")
    ap.add_argument("--utf8", action="store_true", help="every server announces UTF-8 session text")
    ap.add_argument("--log", metavar="FILE",
                    help="append every datagram and session line received to FILE, one JSON line each")
    ap.add_argument("--control", metavar="PATH", help="a Unix-domain socket for scripting (JSON lines)")
    ap.add_argument("--routing-mode", type=int, default=0, metavar="N",
                    help="the routing mode sent when a vector is entered (default 0)")
    return ap


def main(argv=None):
    ap = parser()
    args = ap.parse_args(argv)

    accounts = {}
    if args.accounts:
        with open(args.accounts, encoding="utf-8") as f:
            accounts = json.load(f)
        if not isinstance(accounts, dict):
            ap.error("the accounts file holds {user: {password, contacts}}")
    ids = [sid for sid, _ in args.server]
    if len(set(ids)) != len(ids):
        ap.error("server ids must differ")
    try:
        network = SylvaneNetwork(args.server, accounts, args.client_key, args.utf8, args.port, args.log,
                                 args.control, args.routing_mode)
    except ValueError as e:
        ap.error(str(e))
    for sid, name in args.server_name:
        if sid not in network.servers:
            ap.error(f"--server-name for an unknown server {sid!r}")
        network.servers[sid].name = name
    network.bind()
    print(network.listening_text(), flush=True)
    try:
        network.run_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
