"""The whole system on one machine: engines, each with its own LAN of
simulated consoles, the fake vendor web host and the fake Sylvane servers on
a shared "internet", and UI clients that drive the engines. The tests, the
demo and the benchmarks start from here.

    with WholeSystem(lab, tmp_path, accounts={"alice": "pw1", "bob": "pw2"}) as ws:
        a, b = ws.start_engines()            # started, each with an attached UI
        a.login("alice", "pw1"); b.login("bob", "pw2")
        a.enter_vector("Games"); b.enter_vector("Games")
        b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;alice;")
        frames.send(a.consoles[0].ns, "con0", [...])

Layout (every namespace name carries the lab's unique prefix):

    wan       the "internet": bridge br0 holding the Sylvane servers'
              addresses (198.18.10.1, 198.18.10.2, those of the fixture
              server configuration) and the vendor host's (198.18.10.100);
              the fake Sylvane server and the fake vendor host run here.
    eng<i>    engine i: wan0 198.18.20.<i>/16 on the wan bridge, eth0 its
              capture link to LAN i (the only adapter it opens:
              zuvAdapter=eth0). The vendor host name resolves to
              198.18.10.100 (/etc/netns/<ns>/hosts).
    lan<i>    LAN i: bridge br0 joining engine i's link (port e0) and its
              consoles (ports c<j>).
    l<i>c<j>  console j of LAN i: interface con0 with the console's MAC,
              IPv6 off, no address unless a test gives one (or DHCP).

Engines, servers and consoles keep to 198.18.0.0/15 and the consoles'
10.25x.0.0/16 plans; nothing leaves the lab's namespaces.
"""

import json
import os
import shutil
import subprocess

from fakes.sylvane_server import SylvaneControl
from fakes.ui_client import DatagramUi
from lab.engine import EngineProcess
from lab.scenario import FIXTURE_ARCHIVE, SOURCE_DIR, VENDOR_HOST_NAME, VENDOR_ROOT, VENDOR_SCRIPT, fixture_texts

SYLVANE_SCRIPT = os.path.join(SOURCE_DIR, "tests", "fakes", "sylvane_server.py")
SYLVANE_ADDRESSES = {"1": "198.18.10.1", "2": "198.18.10.2"}
VENDOR_ADDRESS = "198.18.10.100"
PYTHON = "/usr/bin/python3"

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"

# Consoles of each LAN by default: an Xbox 360 (system link, letters R/X) and
# a PSP (letters p/q), with MACs that tell LAN and console apart.
DEFAULT_CONSOLES = ("0a:5a:02:00:{lan:02x}:01", "12:5a:04:00:{lan:02x}:02")


class Console:
    def __init__(self, ns, mac):
        self.ns = ns
        self.mac = mac
        self.ifname = "con0"


class Engine:
    """One engine of the system: its namespace, home, process, consoles and
    (once started) its attached datagram UI."""

    def __init__(self, system, index, ns, lan, consoles):
        self.system = system
        self.index = index
        self.ns = ns
        self.lan = lan
        self.consoles = consoles
        self.wan_address = f"198.18.20.{index}"
        self.home = os.path.join(system.workdir, f"home{index}")
        self.config_dir = os.path.join(self.home, ".mirel")
        self.proc = None
        self.ui = None

    def write_config(self, lines=()):
        """The engine's configuration file (rewritten by the engine at start):
        capture only on eth0, plus `lines` ("zuvKey=value")."""
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        shutil.copyfile(FIXTURE_ARCHIVE, os.path.join(self.config_dir, "webui.zip"))
        with open(os.path.join(self.config_dir, "zuvUserConfig.txt"), "w") as f:
            f.write("[ZuvUserConfig]\nzuvAdapter=eth0\n" + "".join(line + "\n" for line in lines))

    def start(self, args=(), config=(), attach=True, env=None):
        """Starts the engine and waits for its started line; with `attach`, a
        datagram UI in its namespace attaches."""
        self.write_config(config)
        self.proc = EngineProcess(self.ns, home=self.home, args=list(args), cwd=self.system.workdir, env=env)
        self.proc.expect(STARTED_LINE, timeout=60)
        if attach:
            self.attach_ui()
        return self

    def attach_ui(self):
        self.ui = DatagramUi(netns=self.ns)
        self.ui.command("ZUV_CLIENT_ATTACH")
        assert self.ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
        return self.ui

    def command(self, *fields):
        self.ui.command(*fields)

    def login(self, user, password, wait=True):
        """The UI's login; with `wait`, until the login data arrived (returns
        that event)."""
        self.ui.command("ZUV_CLIENT_LOGIN", user, password)
        if wait:
            return self.ui.expect("ZUV_CLIENT_USER_DATA;", timeout=30)
        return None

    def enter_vector(self, name, password=""):
        self.ui.command("ZUV_CLIENT_VECTOR", name, password)
        return self.ui.expect(f"ZUV_CLIENT_VECTOR;{name};", timeout=30)

    def stop(self):
        if self.proc and self.proc.proc.poll() is None:
            self.proc.send("q")
            return self.proc.wait()
        return self.proc.proc.returncode if self.proc else None

    def close_ui(self):
        if self.ui:
            self.ui.close()
            self.ui = None


class WholeSystem:
    def __init__(self, lab, workdir, engines=2, consoles=DEFAULT_CONSOLES, accounts=None, contacts=None,
                 utf8=False, sylvane_args=()):
        """`accounts`: user -> password; `contacts`: user -> list of contact
        names; `consoles`: MAC patterns of each LAN's consoles ({lan} is the
        LAN's number)."""
        self.lab = lab
        self.workdir = str(workdir)
        self.engine_count = engines
        self.console_patterns = consoles
        self.accounts = dict(accounts or {})
        self.contacts = dict(contacts or {})
        self.utf8 = utf8
        self.sylvane_args = list(sylvane_args)
        self.engines = []
        self.wan = None
        self.sylvane = None
        self.sylvane_log = os.path.join(self.workdir, "sylvane.log")
        self.sylvane_control = os.path.join(self.workdir, "sylvane.sock")
        self.vendor_log = os.path.join(self.workdir, "vendor.log")

    # -- building -----------------------------------------------------------

    def __enter__(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.wan = self.lab.namespace("wan")
        self.wan.ip("link", "add", "br0", "type", "bridge")
        self.wan.disable_ipv6("br0")
        for address in (*SYLVANE_ADDRESSES.values(), VENDOR_ADDRESS):
            self.wan.ip("addr", "add", f"{address}/16", "dev", "br0")
        self.wan.ip("link", "set", "br0", "up")
        for i in range(1, self.engine_count + 1):
            self.engines.append(self._build_engine(i))
        self._start_vendor()
        self._start_sylvane()
        return self

    def __exit__(self, *exc):
        return False

    def _build_engine(self, i):
        eng = self.lab.namespace(f"eng{i}")
        lan = self.lab.namespace(f"lan{i}")
        self.lab.veth(eng, "wan0", self.wan, f"w{i}", addr_a=f"198.18.20.{i}/16")
        self.wan.ip("link", "set", f"w{i}", "master", "br0")
        eng.disable_ipv6("wan0")
        self.lab.veth(eng, "eth0", lan, "e0")
        eng.disable_ipv6("eth0")
        lan.ip("link", "add", "br0", "type", "bridge")
        lan.disable_ipv6("br0")
        lan.disable_ipv6("e0")
        lan.ip("link", "set", "e0", "master", "br0")
        consoles = []
        for j, pattern in enumerate(self.console_patterns, start=1):
            con = self.lab.namespace(f"l{i}c{j}")
            mac = pattern.format(lan=i)
            self.lab.veth(con, "con0", lan, f"c{j}", mac_a=mac)
            con.disable_ipv6("con0")
            lan.disable_ipv6(f"c{j}")
            lan.ip("link", "set", f"c{j}", "master", "br0")
            consoles.append(Console(con, mac))
        lan.ip("link", "set", "br0", "up")
        eng.set_hosts({VENDOR_HOST_NAME: VENDOR_ADDRESS})
        return Engine(self, i, eng, lan, consoles)

    def _start_vendor(self):
        argv = [PYTHON, VENDOR_SCRIPT, "--port", "80", "--bind", VENDOR_ADDRESS, "--root", VENDOR_ROOT,
                "--log", self.vendor_log]
        self.vendor = self.wan.popen(argv, stdout=subprocess.PIPE)
        line = self.vendor.stdout.readline().decode()
        assert "listening" in line, line

    def _start_sylvane(self):
        accounts = {}
        for user, password in self.accounts.items():
            accounts[user] = {"password": password, "contacts": list(self.contacts.get(user, []))}
        path = os.path.join(self.workdir, "accounts.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(accounts, f, ensure_ascii=False)
        argv = [PYTHON, SYLVANE_SCRIPT, "--accounts", path, "--log", self.sylvane_log,
                "--control", self.sylvane_control, *self.sylvane_args]
        for ident, address in SYLVANE_ADDRESSES.items():
            argv += ["--server", f"{ident}={address}"]
        if self.utf8:
            argv.append("--utf8")
        self.sylvane_proc = self.wan.popen(argv, stdout=subprocess.PIPE)
        line = self.sylvane_proc.stdout.readline().decode()
        assert "listening" in line, line
        self.sylvane = SylvaneControl(self.sylvane_control)

    # -- running ------------------------------------------------------------

    def start_engines(self, args=(), config=(), attach=True):
        for engine in self.engines:
            engine.start(args=args, config=config, attach=attach)
        return self.engines

    def sylvane_lines(self):
        """Every line the fake Sylvane server logged, in order."""
        if not os.path.exists(self.sylvane_log):
            return []
        with open(self.sylvane_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
