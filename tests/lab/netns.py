"""Network namespaces, veth pairs and dummy interfaces for tests.

Everything a Lab creates carries the lab's unique prefix and is removed when
the lab closes, also when the test fails. Lab links use addresses in
198.18.0.0/15; no traffic leaves loopback and the lab's namespaces.

    with Lab() as lab:
        eng = lab.namespace("eng")
        con = lab.namespace("con")
        lab.veth(con, "con0", eng, "eth0", mac_a="00:11:22:33:44:55")
        eng.set_hosts({"vendor.zuvengine.invalid": "127.0.0.1"})
        out = eng.run(["ip", "link"]).stdout
"""

import itertools
import os
import shutil
import signal
import subprocess
import time

_counter = itertools.count()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def sweep_stale():
    """Removes namespaces left by lab runs whose process is gone."""
    out = _ip("netns", "list", check=False).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) >= 3 and parts[0] == "zuv" and parts[1].isdigit():
            pid = int(parts[1])
            if not os.path.exists(f"/proc/{pid}"):
                _kill_namespace_processes(name)
                _ip("netns", "del", name, check=False)
                shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def _kill_namespace_processes(name):
    pids = _ip("netns", "pids", name, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


class Namespace:
    def __init__(self, lab, name):
        self.lab = lab
        self.name = name

    def cmd(self, argv):
        """The argv that runs `argv` inside this namespace."""
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, check=True, timeout=60, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.cmd(argv), check=check, timeout=timeout, **kw)

    def popen(self, argv, **kw):
        """Starts a process inside the namespace; the lab kills it on close."""
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(self.cmd(argv), **kw)
        self.lab._processes.append(p)
        return p

    def ip(self, *args, check=True):
        return _ip("-n", self.name, *args, check=check)

    def set_hosts(self, entries):
        """Writes /etc/netns/<ns>/hosts, which `ip netns exec` mounts over
        /etc/hosts: a host name -> address table seen only inside."""
        d = f"/etc/netns/{self.name}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
            for host, addr in entries.items():
                f.write(f"{addr} {host}\n")

    def mac(self, ifname):
        return self.ip("-br", "link", "show", ifname).stdout.split()[2]

    def disable_ipv6(self, ifname):
        self.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{ifname}.disable_ipv6=1"], check=False)

    def __repr__(self):
        return f"Namespace({self.name})"


class Lab:
    def __init__(self):
        self.prefix = f"zuv-{os.getpid()}-{next(_counter)}"
        self._namespaces = []
        self._processes = []

    def __enter__(self):
        sweep_stale()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def namespace(self, role):
        """A new namespace with its loopback up."""
        ns = Namespace(self, f"{self.prefix}-{role}")
        _ip("netns", "add", ns.name)
        self._namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def veth(self, ns_a, if_a, ns_b, if_b, addr_a=None, addr_b=None, mac_a=None, mac_b=None, up=True,
             mtu=None):
        """A veth pair between two namespaces with offloads off, so captured
        frames are never larger than on the wire nor carry half-done
        checksums. Addresses are "198.18.x.y/nn" texts; `mtu` (both ends)
        lets frames longer than 1514 bytes through."""
        _ip("link", "add", if_a, "netns", ns_a.name, "type", "veth", "peer", "name", if_b, "netns", ns_b.name)
        for ns, ifname, mac, addr in ((ns_a, if_a, mac_a, addr_a), (ns_b, if_b, mac_b, addr_b)):
            if mac:
                ns.ip("link", "set", ifname, "address", mac)
            if mtu:
                ns.ip("link", "set", ifname, "mtu", str(mtu))
            ns.run(["ethtool", "-K", ifname, "tx", "off", "tso", "off", "gso", "off", "gro", "off"], check=False)
            if addr:
                ns.ip("addr", "add", addr, "dev", ifname)
            if up:
                ns.ip("link", "set", ifname, "up")

    def dummy(self, ns, ifname, addr=None, up=True):
        """A dummy interface. Needs the kernel's dummy driver, which the
        kernel of these machines lacks (as it lacks ipvlan); use a veth pair
        whose far end nobody reads instead."""
        ns.ip("link", "add", ifname, "type", "dummy")
        if addr:
            ns.ip("addr", "add", addr, "dev", ifname)
        if up:
            ns.ip("link", "set", ifname, "up")

    def bridge(self, ns, brname, members):
        ns.ip("link", "add", brname, "type", "bridge")
        for m in members:
            ns.ip("link", "set", m, "master", brname)
        ns.ip("link", "set", brname, "up")

    def close(self):
        for p in self._processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        for ns in reversed(self._namespaces):
            _kill_namespace_processes(ns.name)
            _ip("netns", "del", ns.name, check=False)
            shutil.rmtree(f"/etc/netns/{ns.name}", ignore_errors=True)
        self._namespaces.clear()
        self._processes.clear()


def wait_until(predicate, timeout=10.0, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
