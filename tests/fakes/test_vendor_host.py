"""The fake vendor web host, started as the lab starts it: a process inside a
network namespace, asked with curl from the same namespace."""

import json
import os
import queue
import subprocess
import threading
import time

from fakes.vendor_host import VendorHost, read_log
from lab.netns import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "vendor")
SCRIPT = os.path.join(HERE, "vendor_host.py")
UA = "Mirel Zuv Engine 7.4.33"


def start_in_namespace(ns, args):
    proc = ns.popen(["/usr/bin/python3", SCRIPT, *args], stdout=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(proc.stdout.readline()), daemon=True).start()
    line = lines.get(timeout=30).decode()
    assert line.startswith("vendor_host listening on "), line
    return proc


def curl(ns, url, out_path, max_time=10, extra=()):
    r = ns.run(["curl", "-s", "-0", "-A", UA, "--max-time", str(max_time), "-o", out_path,
                "-w", "%{http_code}", *extra, url], check=False)
    return r.returncode, r.stdout


def test_served_file_rules_and_log(lab, tmp_path):
    ns = lab.namespace("vendor")
    log = tmp_path / "requests.jsonl"
    start_in_namespace(ns, [
        "--port", "80", "--root", ROOT, "--log", str(log),
        "--rule", "/connector/locales/en.xml=500",
        "--rule", "/connector/clientgetconfig2.php=hang",
    ])

    # A fixture file, byte for byte.
    out = tmp_path / "webui.zip"
    rc, code = curl(ns, "http://127.0.0.1/binary/webui.zip?tick=d022e7d520f8e938", str(out))
    assert (rc, code) == (0, "200")
    with open(os.path.join(ROOT, "binary", "webui.zip"), "rb") as f:
        assert out.read_bytes() == f.read()

    # A status rule replaces the file.
    rc, code = curl(ns, "http://127.0.0.1/connector/locales/en.xml?tick=a14e188c47308cfe", str(tmp_path / "en"))
    assert (rc, code) == (0, "500")

    # A hung request: accepted, never answered (curl gives up: exit 28).
    started = time.monotonic()
    rc, code = curl(ns, "http://127.0.0.1/connector/clientgetconfig2.php?tick=1&mesh=3", str(tmp_path / "cfg"),
                    max_time=2)
    assert rc == 28
    assert time.monotonic() - started >= 1.5

    # Missing files are 404.
    rc, code = curl(ns, "http://127.0.0.1/connector/locales/xx.xml", str(tmp_path / "xx"))
    assert (rc, code) == (0, "404")

    entries = read_log(str(log))
    assert [(e["method"], e["path"]) for e in entries] == [
        ("GET", "/binary/webui.zip?tick=d022e7d520f8e938"),
        ("GET", "/connector/locales/en.xml?tick=a14e188c47308cfe"),
        ("GET", "/connector/clientgetconfig2.php?tick=1&mesh=3"),
        ("GET", "/connector/locales/xx.xml"),
    ]
    assert all(e["host"] == "127.0.0.1" for e in entries)
    assert all(e["user_agent"] == UA for e in entries)


def test_in_process_cut_times_delay_close_and_control(tmp_path):
    """The in-thread form, with the rules that shape broken answers."""
    import http.client

    control = tmp_path / "control.json"
    log = tmp_path / "log.jsonl"
    rules = {
        "/binary/webui.zip": "cut:10",
        "/connector/locales/de.xml": "times:1,503",
        "/connector/locales/en.xml": "delay:0.5",
        "/gone": "close",
    }
    with VendorHost(ROOT, str(log), rules=rules, control_path=str(control)) as host:

        def get(path):
            conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
            try:
                conn.request("GET", path, headers={"User-Agent": UA})
                resp = conn.getresponse()
                try:
                    body = resp.read()
                except http.client.IncompleteRead as e:
                    body = e.partial
                return resp.status, resp.getheader("Content-Length"), body
            finally:
                conn.close()

        size = os.path.getsize(os.path.join(ROOT, "binary", "webui.zip"))
        status, length, body = get("/binary/webui.zip")
        assert (status, int(length), len(body)) == (200, size, 10)

        # times:1 -> only the first request gets the rule; de.xml does not exist.
        assert get("/connector/locales/de.xml")[0] == 503
        assert get("/connector/locales/de.xml")[0] == 404

        started = time.monotonic()
        status, _, body = get("/connector/locales/en.xml")
        assert status == 200 and body.startswith(b"<?xml")
        assert time.monotonic() - started >= 0.45

        try:
            get("/gone")
            closed = False
        except (http.client.RemoteDisconnected, ConnectionError):
            closed = True
        assert closed

        # The control file overrides the rules while the server runs.
        control.write_text(json.dumps({"/binary/webui.zip": "404"}))
        assert get("/binary/webui.zip")[0] == 404
        control.write_text("{}")
        status, _, body = get("/binary/webui.zip")
        assert status == 200 and len(body) == 10  # back to the --rule entry

    assert wait_until(lambda: len(read_log(str(log))) == 7, timeout=5)
