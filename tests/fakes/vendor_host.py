#!/usr/bin/python3
"""Fake vendor web host: the HTTP server the engine downloads its localised
texts, its server configuration and its web UI archive from.

It serves the files under a fixture directory by request path (the query,
such as "?tick=...", is ignored for the lookup):

    GET /connector/locales/<lang>.xml       localisation document
    GET /connector/clientgetconfig2.php     server configuration
    GET /binary/webui.zip                   web UI archive

Any other regular file under the root is served the same way; a missing
file (or a path with "..") is answered 404. POST is answered like GET.

Command line (run it inside a lab namespace with ns.popen):

    /usr/bin/python3 tests/fakes/vendor_host.py --port 80 --root DIR --log FILE \
        --rule /connector/locales/en.xml=500 --rule /binary/webui.zip=cut:100

    --port N        TCP port (default 80; 0 takes a free port)
    --bind ADDR     listening address (default 0.0.0.0: every address of the
                    namespace it runs in)
    --root DIR      fixture directory (default: tests/fakes/vendor)
    --log FILE      every request is appended as one JSON line, written before
                    it is answered: {"time", "client", "method", "path" (with
                    its query), "host", "user_agent", "body_length"}
    --rule PATH=ACTIONS
                    (repeatable) how to answer requests whose path (without
                    query) is PATH; ACTIONS is a comma-separated list of
                      NNN, status:NNN  answer status NNN with a short text body
                                       instead of the file (200 serves the file)
                      delay:SECONDS    wait before answering (fractions allowed)
                      hang             read the request and never answer; the
                                       connection stays open until the client
                                       closes it
                      cut:BYTES        send the header with the full
                                       Content-Length, then only BYTES of the
                                       body, then close
                      close            close the connection without an answer
                      times:N          apply the rule to the first N requests
                                       for PATH only; later ones are served
                                       normally
    --control FILE  JSON object {"PATH": "ACTIONS", ...}, read again at every
                    request, so a test can change the answers while the server
                    runs; its entries replace --rule entries of the same path.
                    A missing or unreadable file counts as {}.

Once listening it prints "vendor_host listening on ADDR:PORT" on standard
output (flushed).

In-process use, for tests that need no namespace:

    from fakes.vendor_host import VendorHost
    with VendorHost(root, log_path, rules={"/binary/webui.zip": "404"},
                    port=0, bind="127.0.0.1") as host:
        ... http://127.0.0.1:{host.port}/binary/webui.zip ...
"""

import argparse
import json
import os
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROOT = os.path.join(HERE, "vendor")

CONTENT_TYPES = {
    ".xml": "text/xml; charset=utf-8",
    ".php": "text/xml",
    ".zip": "application/zip",
    ".htm": "text/html",
    ".js": "application/javascript",
}


class Rule:
    """The parsed ACTIONS of one path."""

    def __init__(self, text):
        self.text = text
        self.status = None
        self.delay = 0.0
        self.hang = False
        self.cut = None
        self.close = False
        self.times = None
        for part in [p.strip() for p in text.split(",") if p.strip()]:
            key, _, value = part.partition(":")
            if part.isdigit():
                self.status = int(part)
            elif key == "status":
                self.status = int(value)
            elif key == "delay":
                self.delay = float(value)
            elif part == "hang":
                self.hang = True
            elif key == "cut":
                self.cut = int(value)
            elif part == "close":
                self.close = True
            elif key == "times":
                self.times = int(value)
            else:
                raise ValueError(f"unknown rule action {part!r}")


def parse_rule_option(text):
    path, sep, actions = text.partition("=")
    if not sep or not path.startswith("/"):
        raise argparse.ArgumentTypeError(f"rule must be PATH=ACTIONS: {text!r}")
    Rule(actions)  # validate now
    return path, actions


class VendorServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, log_path, rules, control_path):
        self.root = os.path.abspath(root)
        self.log_path = log_path
        self.rules = dict(rules)
        self.control_path = control_path
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        super().__init__(address, Handler)

    def rule_for(self, path):
        """The rule that applies to this request of `path`, or None; counts
        the request for times:N."""
        rules = dict(self.rules)
        if self.control_path:
            try:
                with open(self.control_path) as f:
                    control = json.load(f)
                if isinstance(control, dict):
                    rules.update({str(k): str(v) for k, v in control.items()})
            except (OSError, ValueError):
                pass
        text = rules.get(path)
        if text is None:
            return None
        rule = Rule(text)
        with self.lock:
            n = self.counts.get((path, text), 0) + 1
            self.counts[(path, text)] = n
        if rule.times is not None and n > rule.times:
            return None
        return rule

    def log_request_line(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(line)
                f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "ZuvFakeVendor/1"
    sys_version = ""

    def log_message(self, *args):
        pass  # the JSON log is the record; keep standard error quiet

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        self.server.log_request_line({
            "time": time.time(),
            "client": self.client_address[0],
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "user_agent": self.headers.get("User-Agent"),
            "body_length": len(body_in),
        })
        rule = self.server.rule_for(path)
        if rule and rule.delay:
            self.server.stopping.wait(rule.delay)
        if rule and rule.hang:
            self.hold_until_closed()
            return
        if rule and rule.close:
            self.close_connection = True
            return

        status = rule.status if rule and rule.status is not None else 200
        if status == 200:
            data = self.read_fixture(path)
            if data is None:
                status = 404
        if status != 200:
            data = f"<html><body>{status}</body></html>\n".encode()
            ctype = "text/html"
        else:
            ctype = CONTENT_TYPES.get(os.path.splitext(path)[1], "application/octet-stream")

        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if rule and rule.cut is not None:
            data = data[:rule.cut]
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def read_fixture(self, path):
        parts = [p for p in path.split("/") if p]
        if not parts or any(p in (".", "..") or "\\" in p or "\0" in p for p in parts):
            return None
        full = os.path.join(self.server.root, *parts)
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def hold_until_closed(self):
        conn = self.connection
        while not self.server.stopping.is_set():
            readable, _, _ = select.select([conn], [], [], 0.2)
            if readable:
                try:
                    if not conn.recv(4096):
                        break
                except OSError:
                    break
        self.close_connection = True


class VendorHost:
    """The server on a thread of this process."""

    def __init__(self, root=DEFAULT_ROOT, log_path=None, rules=None, port=0, bind="127.0.0.1", control_path=None):
        self.server = VendorServer((bind, port), root, log_path, (rules or {}).items(), control_path)
        self.port = self.server.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        if self.thread:
            self.thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def read_log(path):
    """The logged requests (or other JSON lines), oldest first."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def parser():
    """The command line (--help describes every option)."""
    ap = argparse.ArgumentParser(
        description="Fake vendor web host for tests: serves the files under --root by request path (the query"
        " ignored), so an engine gets its texts (/connector/locales/<lang>.xml), its server configuration"
        " (/connector/clientgetconfig2.php) and its web UI archive (/binary/webui.zip). Prints \"vendor_host"
        " listening on ADDR:PORT\" once listening.",
        epilog="ACTIONS of --rule, comma-separated: NNN or status:NNN (answer that status with a short text"
        " instead of the file), delay:SECONDS (wait before answering), hang (never answer), cut:BYTES (announce"
        " the whole body, send only BYTES of it, close), close (close without an answer), times:N (only the"
        " first N requests of the path).")
    ap.add_argument("--port", type=int, default=80, help="TCP port (default 80, where an engine asks; 0 takes a"
                    " free one)")
    ap.add_argument("--bind", default="0.0.0.0", metavar="ADDR",
                    help="listening address (default 0.0.0.0: every address of this network namespace)")
    ap.add_argument("--root", default=DEFAULT_ROOT, metavar="DIR",
                    help="the files to serve (default: tests/fakes/vendor, the fixture whose server configuration"
                    " names Sylvane servers 198.18.10.1 and 198.18.10.2)")
    ap.add_argument("--log", metavar="FILE", help="append every request to FILE as one JSON line")
    ap.add_argument("--rule", action="append", default=[], type=parse_rule_option, metavar="PATH=ACTIONS",
                    help="answer requests of PATH (without query) as ACTIONS say (below); repeatable")
    ap.add_argument("--control", metavar="FILE",
                    help="a JSON object {PATH: ACTIONS}, read again at every request; replaces --rule entries")
    return ap


def main(argv=None):
    args = parser().parse_args(argv)

    server = VendorServer((args.bind, args.port), args.root, args.log, args.rule, args.control)
    addr, port = server.server_address[:2]
    print(f"vendor_host listening on {addr}:{port}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
