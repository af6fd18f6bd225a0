#!/usr/bin/python3
"""Fake UPnP gateway: the HTTP side of a home router that serves its device
description and takes port mapping requests.

    /usr/bin/python3 tests/fakes/upnp_gateway.py --bind 198.18.40.1 --port 5000 --port 80 --root DIR

GET serves the file DIR/<path> (404 when there is none); POST is answered
200 with a short SOAP reply. Every request is printed, before it is
answered, as one JSON line on standard output:

    {"port": 5000, "method": "POST", "path": "/ctl/IPConn",
     "headers": {"content-type": "text/xml", ...}, "head": "<raw header>",
     "body": "<body, each byte one character>"}

Once every port listens it prints "LISTENING" (flushed). Run it inside a lab
namespace with ns.popen.
"""

import argparse
import json
import os
import socketserver
import sys
import threading

_print_lock = threading.Lock()

SOAP_REPLY = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
              b'<s:Body><u:AddPortMappingResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"/>'
              b'</s:Body></s:Envelope>')


def make_handler(root):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = (lines[0].split(" ") + ["", ""])[:2]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0") or 0)
            while len(body) < length:
                chunk = self.request.recv(4096)
                if not chunk:
                    break
                body += chunk
            record = {"port": self.server.server_address[1], "method": method, "path": path,
                      "headers": headers, "head": head.decode("latin-1"), "body": body.decode("latin-1")}
            with _print_lock:
                print(json.dumps(record), flush=True)
            if method == "POST":
                self.reply(200, SOAP_REPLY, "text/xml")
                return
            file = os.path.join(root, path.lstrip("/"))
            if ".." in path or not os.path.isfile(file):
                self.reply(404, b"not found", "text/plain")
                return
            with open(file, "rb") as f:
                self.reply(200, f.read(), "text/xml")

        def reply(self, status, content, kind):
            reason = {200: "OK", 404: "Not Found"}.get(status, "Status")
            self.wfile.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: {kind}\r\n"
                             f"Content-Length: {len(content)}\r\nConnection: close\r\n\r\n".encode() + content)

    return Handler


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def parser():
    """The command line (--help describes every option)."""
    ap = argparse.ArgumentParser(
        description="Fake UPnP gateway: the HTTP side of a home router. GET serves DIR/<path>, POST is answered"
        " with a short SOAP reply; every request is printed as one JSON line. Prints \"LISTENING\" once every"
        " port listens.")
    ap.add_argument("--bind", default="0.0.0.0", metavar="ADDR", help="listening address (default 0.0.0.0)")
    ap.add_argument("--port", type=int, action="append", required=True,
                    help="a TCP port to listen on; repeatable")
    ap.add_argument("--root", required=True, metavar="DIR", help="the files GET serves (device descriptions)")
    return ap


def main(argv):
    args = parser().parse_args(argv)
    servers = [Server((args.bind, port), make_handler(args.root)) for port in args.port]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("LISTENING", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv[1:])
