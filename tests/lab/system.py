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
              IPv6 off, no address unless a test gives one or the console
              asks its engine for a lease (Console.lease: busybox udhcpc).

Engines, servers and consoles keep to 198.18.0.0/15 and the consoles'
10.25x.0.0/16 plans; nothing leaves the lab's namespaces.

Consoles of the families the engine gives leases to (LEASING_FAMILIES) can
play a system-link game across the tunnel once leased
(Console.start_link: tests/fakes/console_link.py), and an engine's web UI can
be reached from the host namespace (Engine.forward_web).
"""

import json
import os
import shutil
import socket
import subprocess
import threading
import time

from fakes.sylvane_server import SylvaneControl
from fakes.ui_client import DatagramUi, in_netns
from fakes.vendor_host import read_log
from lab.engine import EngineProcess, ProcessLines
from lab.frames import TEST_ETHERTYPE, frame
from lab.scenario import (FIXTURE_ARCHIVE, SOURCE_DIR, VENDOR_HOST_NAME, VENDOR_ROOT, VENDOR_SCRIPT, fixture_texts,
                          start_server)

SYLVANE_SCRIPT = os.path.join(SOURCE_DIR, "tests", "fakes", "sylvane_server.py")
CONSOLE_LINK_SCRIPT = os.path.join(SOURCE_DIR, "tests", "fakes", "console_link.py")
SYLVANE_ADDRESSES = {"1": "198.18.10.1", "2": "198.18.10.2"}
VENDOR_ADDRESS = "198.18.10.100"
WEB_PORT = 34522
PYTHON = "/usr/bin/python3"
# The engines forward nothing for 5 s after entering a vector: captured
# console frames are held back this long.
VECTOR_HOLD_OFF = 5.5

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"

# Consoles of each LAN by default: an Xbox 360 (system link, letters R/X) and
# a PSP (letters p/q), with MACs that tell LAN and console apart.
DEFAULT_CONSOLES = ("0a:5a:02:00:{lan:02x}:01", "12:5a:04:00:{lan:02x}:02")


def psp_frame(src, mark, dst="ff:ff:ff:ff:ff:ff"):
    """A PSP frame that carries `mark` as its payload."""
    return frame(dst=dst, src=src, ethertype=TEST_ETHERTYPE, payload=mark.encode(), length=80)


class Family:
    """A console family the engine gives DHCP leases to: its type code (third
    byte of the test MAC prefixes), the second byte of its address plan
    10.s.m4.m5, the configuration key that turns its leases on, and the UDP
    port its simulated system-link game uses."""

    def __init__(self, name, code, subnet, dhcp_key, game_port):
        self.name = name
        self.code = code
        self.subnet = subnet
        self.dhcp_key = dhcp_key
        self.game_port = game_port


# Families whose leased consoles exchange system-link traffic across the
# tunnel in vector mode (the engine forwards what keeps to the address plan,
# broadcasts and unicasts to the same family). Xbox traffic on port 3074 is
# system link whatever the rules for other frames.
LEASING_FAMILIES = {f.code: f for f in (
    Family("Xbox One", 3, 252, "zuvDHCPAssignXBoxOne", 3074),
    Family("Playstation 4", 8, 253, "zuvDHCPAssignPS4", 9308),
    Family("Gamecube", 9, 254, "zuvDHCPAssignGamecube", 4000),
    Family("Switch", 10, 254, "zuvDHCPAssignSwitch", 11452),
)}
# Test MAC prefixes: 0A Microsoft, 12 Sony, 1A Nintendo; 5A; the type code.
MAKER_BYTES = {3: 0x0A, 8: 0x12, 9: 0x1A, 10: 0x1A}

# Configures the lease busybox udhcpc got (address, its /16, the broadcast
# address games send to; no route beyond the plan) and prints it.
UDHCPC_SCRIPT = """#!/bin/sh
[ "$1" = bound ] || exit 0
ip addr flush dev "$interface"
ip addr add "$ip/${mask:-16}" broadcast + dev "$interface"
echo "LEASE $ip"
"""


def console_pattern(code, index):
    """The MAC pattern (for WholeSystem's `consoles`) of console `index` of
    family `code` on each LAN: its plan address is 10.s.<lan>.<index>."""
    return f"{MAKER_BYTES[code]:02x}:5a:{code:02x}:00:{{lan:02x}}:{index:02x}"


class Console:
    def __init__(self, system, ns, mac, name):
        self.system = system
        self.ns = ns
        self.mac = mac
        self.name = name
        self.ifname = "con0"
        b = [int(x, 16) for x in mac.split(":")]
        self.family = LEASING_FAMILIES.get(b[2]) if b[1] == 0x5A and MAKER_BYTES.get(b[2]) == b[0] else None
        self.plan_address = f"10.{self.family.subnet}.{b[4]}.{b[5]}" if self.family else None
        self.address = None
        self.link = None

    def lease(self, tries=20, timeout=60):
        """Asks the LAN for an address with busybox udhcpc (one try a second)
        and configures it; returns the leased address, None without lease."""
        argv = ["busybox", "udhcpc", "-i", self.ifname, "-f", "-q", "-n", "-t", str(tries), "-T", "1",
                "-s", self.system.udhcpc_script]
        r = self.ns.run(argv, check=False, timeout=timeout)
        for line in r.stdout.splitlines():
            if line.startswith("LEASE "):
                self.address = line.split()[1]
        return self.address

    def start_link(self, rate=10.0, report=1.0):
        """Starts the console's system-link game (tests/fakes/console_link.py)
        on its leased address; returns its output lines (JSON)."""
        argv = [PYTHON, CONSOLE_LINK_SCRIPT, "--name", self.name, "--if", self.ifname,
                "--port", str(self.family.game_port), "--rate", str(rate), "--report", str(report)]
        proc = self.ns.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.link = ProcessLines(proc)
        line = self.link.expect('{"ready"', timeout=20)
        assert json.loads(line)["ready"] == self.address, line
        return self.link

    def link_command(self, text):
        if self.link and self.link.proc.poll() is None:
            try:
                self.link.proc.stdin.write((text + "\n").encode())
                self.link.proc.stdin.flush()
            except OSError:
                pass


class TcpForwarder:
    """Forwards TCP connections accepted on `listen` (host, port) in this
    process's namespace (or in `listen_netns`) to `target` inside network
    namespace `netns`: the outgoing socket is made there, so a server that
    takes loopback peers only sees one. Threads; close() stops accepting and
    closes every connection."""

    def __init__(self, listen, netns, target, listen_netns=None):
        self.target = target
        self.netns = netns
        with in_netns(listen_netns):
            self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(listen)
        self.server.listen(64)
        self.address = self.server.getsockname()
        self.closed = False
        self.sockets = set()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                with in_netns(self.netns):
                    upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                upstream.settimeout(10)
                upstream.connect(self.target)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets.update((client, upstream))
            pair = [client, upstream, 2]  # the two sockets and their running pumps
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b, pair), daemon=True).start()

    def _pump(self, src, dst, pair):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with self.lock:
            pair[2] -= 1
            if pair[2] > 0:
                return
            for s in pair[:2]:
                self.sockets.discard(s)
                s.close()

    def close(self):
        self.closed = True
        try:
            self.server.close()
        except OSError:
            pass
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
            self.sockets.clear()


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
        self.user = None  # who logged in last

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
        self.user = user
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

    def lan_computer(self, role, address, engine_address, prefix=24):
        """Another computer of this engine's LAN (a namespace with eth0 on
        the LAN bridge at `address`), as the user's or any host of the home
        network is; the engine's capture link gets `engine_address` of that
        network, so the computer reaches the engine's UI ports there.
        Returns its namespace."""
        computer = self.system.lab.namespace(role)
        self.system.lab.veth(computer, "eth0", self.lan, "cw", addr_a=f"{address}/{prefix}")
        computer.disable_ipv6("eth0")
        self.lan.disable_ipv6("cw")
        self.lan.ip("link", "set", "cw", "master", "br0")
        self.ns.ip("addr", "add", f"{engine_address}/{prefix}", "dev", "eth0")
        return computer

    def forward_web(self, port=WEB_PORT, host="127.0.0.1", listen_netns=None):
        """A TcpForwarder from (host, port) of this process's namespace (or
        of `listen_netns`) to the engine's web server on its loopback (port
        0: any free port)."""
        return TcpForwarder((host, port), self.ns, ("127.0.0.1", WEB_PORT), listen_netns=listen_netns)

    @property
    def pid(self):
        """The engine process's id (not that of `ip netns exec`, which execs
        it)."""
        return self.proc.proc.pid if self.proc else None


class WholeSystem:
    def __init__(self, lab, workdir, engines=2, consoles=DEFAULT_CONSOLES, accounts=None, contacts=None,
                 utf8=False, sylvane_args=(), wan_mtu=None):
        """`accounts`: user -> password; `contacts`: user -> list of contact
        names; `consoles`: MAC patterns of each LAN's consoles ({lan} is the
        LAN's number); `wan_mtu`: MTU of the engines' links to the wan
        (default 1500)."""
        self.lab = lab
        self.wan_mtu = wan_mtu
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
        self.udhcpc_script = os.path.join(self.workdir, "udhcpc.sh")

    # -- building -----------------------------------------------------------

    def __enter__(self):
        os.makedirs(self.workdir, exist_ok=True)
        with open(self.udhcpc_script, "w") as f:
            f.write(UDHCPC_SCRIPT)
        os.chmod(self.udhcpc_script, 0o755)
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
        self.lab.veth(eng, "wan0", self.wan, f"w{i}", addr_a=f"198.18.20.{i}/16", mtu=self.wan_mtu)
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
            consoles.append(Console(self, con, mac, f"l{i}c{j}"))
        lan.ip("link", "set", "br0", "up")
        eng.set_hosts({VENDOR_HOST_NAME: VENDOR_ADDRESS})
        return Engine(self, i, eng, lan, consoles)

    def _start_vendor(self):
        argv = [PYTHON, VENDOR_SCRIPT, "--port", "80", "--bind", VENDOR_ADDRESS, "--root", VENDOR_ROOT,
                "--log", self.vendor_log]
        self.vendor = start_server(self.wan, argv)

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
        self.sylvane_proc = start_server(self.wan, argv)
        self.sylvane = SylvaneControl(self.sylvane_control)

    # -- running ------------------------------------------------------------

    def dhcp_config(self):
        """Configuration lines that turn on the leases of every family among
        the consoles."""
        families = {c.family.dhcp_key for e in self.engines for c in e.consoles if c.family}
        return [f"{key}=1" for key in sorted(families)]

    def start_engines(self, args=(), config=(), attach=True):
        for engine in self.engines:
            engine.start(args=args, config=config, attach=attach)
        return self.engines

    def meet_in_vector(self, a, b, vector="Games"):
        """Logged-in engines `a` and `b` enter `vector`; returns once each has
        learned the other from the join and the hold-off after entering a
        vector has passed, so their consoles' frames cross."""
        a.enter_vector(vector)
        b.enter_vector(vector)
        assert b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;", timeout=20) == f"ZUV_CLIENT_JOINS_VECTOR;{a.user};"
        assert a.ui.expect("ZUV_CLIENT_JOINS_VECTOR;", timeout=20) == f"ZUV_CLIENT_JOINS_VECTOR;{b.user};"
        time.sleep(VECTOR_HOLD_OFF)

    def sylvane_lines(self):
        """Every line the fake Sylvane server logged, in order."""
        return read_log(self.sylvane_log)
