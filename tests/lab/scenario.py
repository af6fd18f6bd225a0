"""A whole-engine scenario: the engine's namespace with a console link and the
fake vendor web host on its loopback.

    with EngineScenario(lab, tmp_path, vendor_rules={...}) as sc:
        eng = sc.start_engine(args=["--mesh", "3"])
        eng.expect("Connect to: ")
        assert sc.vendor_requests()[0]["path"].startswith("/connector/locales/")

Layout:
    <prefix>-eng   the engine; eth0 198.18.0.1/24 (its capture link), lo with
                   the fake vendor host on 127.0.0.1:80, which the vendor host
                   name resolves to (/etc/netns/<ns>/hosts)
    <prefix>-con   the console side: con0 198.18.0.2/24 (or no address, with
                   console_addr=None), IPv6 off; its MAC is console_mac
    <prefix>-br    only with bridged=True: a Linux bridge br0 whose two ports
                   bcon and beng are the far ends of con0 and eth0, so every
                   frame between console and engine crosses the bridge
"""

import json
import os
import shutil
import subprocess

from fakes.vendor_host import read_log
from lab.engine import EngineProcess

SOURCE_DIR = os.environ.get("ZUV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VENDOR_HOST_NAME = "vendor.zuvengine.invalid"
VENDOR_ROOT = os.path.join(SOURCE_DIR, "tests", "fakes", "vendor")
VENDOR_SCRIPT = os.path.join(SOURCE_DIR, "tests", "fakes", "vendor_host.py")
FIXTURE_ARCHIVE = os.path.join(VENDOR_ROOT, "binary", "webui.zip")


def fixture_texts():
    """id -> text of the fixture localisation document."""
    import xml.etree.ElementTree as ET
    root = ET.parse(os.path.join(VENDOR_ROOT, "connector", "locales", "en.xml")).getroot()
    return {e.get("id"): e.text for e in root.findall("string")}


def start_server(ns, argv):
    """Starts a fake server in `ns` and waits until it says it is listening
    (its first line of output)."""
    proc = ns.popen(argv, stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    assert "listening" in line, line
    return proc


class EngineScenario:
    def __init__(self, lab, workdir, vendor_rules=None, vendor_root=VENDOR_ROOT, console_mac="1a:5a:0a:00:00:01",
                 console_addr="198.18.0.2/24", bridged=False):
        self.lab = lab
        self.workdir = str(workdir)
        self.home = os.path.join(self.workdir, "home")
        self.config_dir = os.path.join(self.home, ".mirel")
        self.vendor_log = os.path.join(self.workdir, "vendor.log")
        self.control = os.path.join(self.workdir, "vendor-control.json")
        self.vendor_rules = dict(vendor_rules or {})
        self.vendor_root = vendor_root
        self.console_mac = console_mac
        self.console_addr = console_addr
        self.bridged = bridged
        self.eng = None
        self.con = None
        self.br = None

    def __enter__(self):
        os.makedirs(self.home, exist_ok=True)
        self.eng = self.lab.namespace("eng")
        self.con = self.lab.namespace("con")
        if self.bridged:
            self.br = self.lab.namespace("br")
            self.lab.veth(self.con, "con0", self.br, "bcon", addr_a=self.console_addr, mac_a=self.console_mac)
            self.lab.veth(self.eng, "eth0", self.br, "beng", addr_a="198.18.0.1/24")
            self.lab.bridge(self.br, "br0", ["bcon", "beng"])
            self.br.disable_ipv6("br0")
        else:
            self.lab.veth(self.con, "con0", self.eng, "eth0", addr_a=self.console_addr, addr_b="198.18.0.1/24",
                          mac_a=self.console_mac)
        self.con.disable_ipv6("con0")
        self.eng.set_hosts({VENDOR_HOST_NAME: "127.0.0.1"})
        self.set_vendor_rules(self.vendor_rules)
        argv = ["/usr/bin/python3", VENDOR_SCRIPT, "--port", "80", "--bind", "127.0.0.1",
                "--root", self.vendor_root, "--log", self.vendor_log, "--control", self.control]
        self.vendor = start_server(self.eng, argv)
        return self

    def __exit__(self, *exc):
        return False

    def set_console_mac(self, mac):
        """Gives the console interface another MAC (another console model)."""
        self.con.ip("link", "set", "con0", "address", mac)
        self.console_mac = mac

    def set_vendor_rules(self, rules):
        """Replaces the vendor host's answer rules ({path: actions}); they take
        effect with the next request."""
        with open(self.control, "w") as f:
            json.dump(rules, f)

    def install_archive(self, path=FIXTURE_ARCHIVE):
        """Puts a web UI archive into the engine's configuration directory, as
        a previous run would have left it."""
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        shutil.copyfile(path, os.path.join(self.config_dir, "webui.zip"))

    def vendor_requests(self):
        return read_log(self.vendor_log)

    def start_engine(self, args=(), **kw):
        return EngineProcess(self.eng, home=self.home, args=list(args), cwd=self.workdir, **kw)
