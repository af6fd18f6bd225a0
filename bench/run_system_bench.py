#!/usr/bin/python3
"""Whole-system benchmark: console A -> engine A -> engine B -> console B and
back, on the same ladder as the frame-path benchmark (run_bench.py), next to
the reference relay pair, n2n and tinc; plus the engine's fan-out to many
vector peers and its idle cost. See bench/README.md.

    /usr/bin/python3 bench/run_system_bench.py [--build build/bench] [--sizes 128,1500]
        [--tunnels reference,engine,n2n,tinc] [--no-fan-out] [-v]

The lab is tests/lab/system.py's WholeSystem with one Switch console per LAN
(l1c1 1A:5A:0A:00:01:01 at 10.254.1.1, l2c1 1A:5A:0A:00:02:01 at 10.254.2.1):

    l1c1 [con0] - lan1 bridge - [eth0] eng1 [wan0 198.18.20.1] - wan bridge - [wan0 198.18.20.2] eng2 [eth0] - lan2 bridge - [con0] l2c1
                                                 the fake Sylvane servers, vendor host, n2n supernode and
                                                 the fan-out sink live in wan

Links to the wan have MTU 1700, so tunnel datagrams of full-size frames pass
unfragmented for every tunnel. One tunnel runs at a time, both its ends in
eng1 and eng2:

  reference   bench/reference_relay in each engine namespace, --lan eth0,
              each sending to the other's 198.18.20.x:7000
  engine      the real zuvengine (this build), logged in to the fake Sylvane
              servers as alice and bob, both in the vector "Bench"
  n2n         n2n's edge in each (TAP n2n0 bridged with eth0, -r, MTU 1500)
              and its supernode in wan
  tinc        tincd in switch mode in each (TAP bridged with eth0), its
              default cipher and digest; "tinc-plain": Cipher and Digest none

Frames are the frame-path benchmark's stamped Switch frames, unicast from
one console to the other (after broadcasts in both directions, so every
bridge, tunnel and engine knows where each console is). For each tunnel and
direction: the highest loss-free rate, the loss at 150,000 and 300,000
frames/s, one-way latency (median, 99th percentile) at 10,000 frames/s, CPU
time per forwarded frame of the tunnel's processes (both ends, and the
supernode) at 10,000 and 150,000 frames/s, their peak resident memory, and
their CPU use while idle. Engine fan-out: console 1 broadcasts to 1, 10 and
100 vector peers (addresses 198.18.30.k:8000 of one UDP sink in wan, counted
per address); frames/s loss-free, CPU per delivered datagram, and engine 1's
resident memory with 100 vector peers and 100 contacts.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests"))

from run_bench import (BUSY_CPUS, LATENCY_RATE, Harness, Path, add_trial_options, busy_cpus, cpu_seconds,  # noqa: E402
                       difference, fmt, fmt_rate, load_average, log, machine, nice, quiet_check, ratio_verdict,
                       verdict)
from lab.engine import ProcessLines  # noqa: E402
from lab.netns import Lab, wait_until  # noqa: E402
from lab.procstat import context_switches, status_kb  # noqa: E402
from lab.system import VECTOR_HOLD_OFF, VENDOR_ADDRESS, WholeSystem, console_pattern  # noqa: E402

SWITCH = 10
BROADCAST = "ff:ff:ff:ff:ff:ff"
LOSS_RATES = (150_000, 300_000)
CPU_RATES = (LATENCY_RATE, 150_000)
FAN_OUT = (1, 10, 100)
CONTACTS = [f"friend{k:03}" for k in range(1, 101)]
ACCOUNTS = {"alice": "alice-pw", "bob": "bob-pw"}
VECTOR = "Bench"
FAN_VECTOR = "Fan"
RELAY_PORT = 7000
SUPERNODE_PORT = 7654
SINK_PORT = 8000
DIRECTIONS = ("1->2", "2->1")

# Targets of the engine pair.
T_PEER_RATIO = 2.0         # loss-free rate against n2n and tinc, each direction
T_REFERENCE_RATIO = 0.80   # of the reference relay pair's
T_MEDIAN_PASS_US = 50      # added one-way latency per engine pass over the reference, median
T_P99_PASS_US = 100        # ... and 99th percentile
T_RSS_MB = 30              # with 100 vector peers (and 100 contacts)
T_IDLE_PERCENT = 0.2       # of one core, an engine with nothing to do
T_NO_LOSS_RATE = 150_000


def memory(pids):
    return {"rss_kb": sum(status_kb(p, "VmRSS") for p in pids), "hwm_kb": sum(status_kb(p, "VmHWM") for p in pids)}


# ---------------------------------------------------------------- tunnels


class Tunnel:
    """Both ends of one tunnel between eng1 and eng2. start() returns once
    frames could flow; pids() are the processes whose CPU time and memory
    count."""

    name = ""
    label = ""

    def __init__(self, bench):
        self.bench = bench
        self.ws = bench.ws
        self.procs = []
        self.logs = []

    def log_file(self, what):
        path = os.path.join(self.bench.workdir, f"{self.name}-{what}.log")
        self.logs.append(path)
        return open(path, "wb")

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        self.procs = []

    def bridge(self, engine, port=None):
        """eth0 (and `port`) of the engine's namespace into a bridge brl."""
        ns = engine.ns
        if ns.ip("link", "show", "brl", check=False).returncode != 0:
            ns.ip("link", "add", "brl", "type", "bridge")
            ns.disable_ipv6("brl")
            ns.ip("link", "set", "eth0", "master", "brl")
            ns.ip("link", "set", "brl", "up")
        if port:
            ns.disable_ipv6(port)
            ns.ip("link", "set", port, "master", "brl")
            ns.ip("link", "set", port, "up")

    def unbridge(self):
        for e in self.ws.engines:
            e.ns.ip("link", "del", "brl", check=False)


class ReferencePair(Tunnel):
    name = "reference"
    label = "reference relay pair"

    def start(self):
        program = os.path.join(self.bench.opts.build, "bench", "reference_relay")
        a, b = self.ws.engines
        self.lines = []
        for e, other in ((a, b), (b, a)):
            argv = [program, "--lan", "eth0", "--bind", f"{e.wan_address}:{RELAY_PORT}",
                    "--peer", f"{other.wan_address}:{RELAY_PORT}"]
            with self.log_file(f"{e.index}") as err:
                proc = e.ns.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
            self.procs.append(proc)
            lines = ProcessLines(proc)
            lines.expect("ready", timeout=20)
            self.lines.append(lines)

    def stop(self):
        for p in self.procs:
            try:
                p.stdin.write(b"q\n")
                p.stdin.close()
            except OSError:
                pass
        super().stop()


class EnginePair(Tunnel):
    name = "engine"
    label = "engine pair"

    def start(self):
        a, b = self.ws.engines
        for e in (a, b):
            e.start(config=[f"zuvPort={RELAY_PORT}"])
        a.login("alice", ACCOUNTS["alice"])
        b.login("bob", ACCOUNTS["bob"])
        a.enter_vector(VECTOR)
        b.enter_vector(VECTOR)
        b.ui.expect("ZUV_CLIENT_JOINS_VECTOR;alice;", timeout=30)
        a.ui.expect("ZUV_CLIENT_JOINS_VECTOR;bob;", timeout=30)
        time.sleep(VECTOR_HOLD_OFF)

    def pids(self):
        return [e.pid for e in self.ws.engines]

    def stop(self):
        for e in self.ws.engines:
            if e.proc and e.proc.proc.poll() is None:
                try:
                    e.stop()
                except subprocess.TimeoutExpired:
                    e.proc.proc.kill()
            e.close_ui()


class N2nPair(Tunnel):
    name = "n2n"
    label = "n2n (edge + supernode)"

    def start(self):
        supernode = VENDOR_ADDRESS  # any address of wan: the supernode listens on all
        with self.log_file("supernode") as out:
            self.procs.append(self.ws.wan.popen(["supernode", "-l", str(SUPERNODE_PORT)], stdout=out,
                                                stderr=subprocess.STDOUT))
        for e in self.ws.engines:
            argv = ["edge", "-d", "n2n0", "-a", f"198.19.0.{e.index}", "-s", "255.255.255.0", "-c", "zuvbench",
                    "-k", "zuvbench-key", "-l", f"{supernode}:{SUPERNODE_PORT}", "-r", "-M", "1500"]
            with self.log_file(f"edge{e.index}") as out:
                self.procs.append(e.ns.popen(argv, stdout=out, stderr=subprocess.STDOUT))
        for e in self.ws.engines:
            if not wait_until(lambda: e.ns.ip("link", "show", "n2n0", check=False).returncode == 0, timeout=20):
                raise RuntimeError(f"n2n's edge made no n2n0 in {e.ns.name}; see {self.logs}")
            self.bridge(e, "n2n0")

    def stop(self):
        super().stop()
        self.unbridge()


class TincPair(Tunnel):
    name = "tinc"
    label = "tinc (switch mode)"

    def __init__(self, bench, plain=False):
        super().__init__(bench)
        self.plain = plain
        if plain:
            self.name = "tinc-plain"
            self.label = "tinc, no cipher/digest"

    def configure(self):
        root = os.path.join(self.bench.workdir, self.name)
        shutil.rmtree(root, ignore_errors=True)
        dirs = []
        for e in self.ws.engines:
            d = os.path.join(root, f"node{e.index}")
            os.makedirs(os.path.join(d, "hosts"))
            other = 3 - e.index
            with open(os.path.join(d, "tinc.conf"), "w") as f:
                f.write(f"Name = node{e.index}\nMode = switch\nDeviceType = tap\nInterface = tinc0\n"
                        f"AddressFamily = ipv4\nConnectTo = node{other}\n")
            with open(os.path.join(d, "hosts", f"node{e.index}"), "w") as f:
                f.write(f"Address = {e.wan_address}\nPort = 655\n")
                if self.plain:
                    f.write("Cipher = none\nDigest = none\n")
            up = os.path.join(d, "tinc-up")
            with open(up, "w") as f:
                f.write('#!/bin/sh\nip link set "$INTERFACE" master brl\nip link set "$INTERFACE" up\n')
            os.chmod(up, 0o755)
            r = subprocess.run(["tincd", "-c", d, "-K2048"], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120)
            if r.returncode != 0:
                raise RuntimeError(f"tincd -K: {r.stderr.decode(errors='replace')}")
            dirs.append(d)
        # Each knows the other's host file (address and public key).
        for e, d in zip(self.ws.engines, dirs):
            other = dirs[2 - e.index]
            shutil.copy(os.path.join(d, "hosts", f"node{e.index}"), os.path.join(other, "hosts"))
        return dirs

    def start(self):
        dirs = self.configure()
        for e, d in zip(self.ws.engines, dirs):
            self.bridge(e)
            argv = ["tincd", "-c", d, "-D", f"--pidfile={d}/pid", f"--logfile={d}/log"]
            with self.log_file(f"node{e.index}") as out:
                self.procs.append(e.ns.popen(argv, stdout=out, stderr=subprocess.STDOUT))
        for e in self.ws.engines:
            if not wait_until(lambda: "tinc0" in e.ns.ip("link", "show", "master", "brl", check=False).stdout,
                              timeout=20):
                raise RuntimeError(f"tincd made no tinc0 in {e.ns.name}; see {self.logs}")

    def stop(self):
        super().stop()
        self.unbridge()


TUNNELS = {"reference": ReferencePair, "engine": EnginePair, "n2n": N2nPair, "tinc": TincPair,
           "tinc-plain": lambda bench: TincPair(bench, plain=True)}


# ---------------------------------------------------------------- the bench


class SystemBench(Harness):
    def __init__(self, lab, workdir, opts):
        super().__init__(opts)
        self.workdir = workdir
        self.ws = WholeSystem(lab, os.path.join(workdir, "system"), consoles=[console_pattern(SWITCH, 1)],
                              accounts=ACCOUNTS, contacts={"alice": CONTACTS}, wan_mtu=1700)
        self.ws.__enter__()
        self.c1 = self.ws.engines[0].consoles[0]
        self.c2 = self.ws.engines[1].consoles[0]
        self.sinks_added = False

    def paths(self, size, dst=None):
        """The two directions, unicast console to console (or to `dst`)."""
        out = {}
        for name, src, sink in (("1->2", self.c1, self.c2), ("2->1", self.c2, self.c1)):
            source = ["lan-source", "--if", "con0", "--src", src.mac, "--dst", dst or sink.mac, "--size", str(size)]
            out[name] = Path(name, src.ns, source, sink.ns, ["lan-sink", "--if", "con0", "--src", src.mac])
        return out

    def warm_up(self, tunnel):
        """Broadcasts both ways, then unicasts until each direction delivers
        every frame (tinc and n2n take a few seconds to set up their
        peer-to-peer path)."""
        deadline = time.monotonic() + 60
        while True:
            for path in self.paths(128, dst=BROADCAST).values():
                self.trial(path, 1000, 0.2)
            results = [self.trial(path, 1000, 0.5) for path in self.paths(128).values()]
            if all(r["loss_free"] for r in results):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"{tunnel.name} does not carry frames both ways: "
                                   + ", ".join(f"{r['received']} of {r['sent']}" for r in results))
            time.sleep(1)

    def idle(self, pids, seconds):
        """CPU use (% of one core) and wake-ups per second of each process
        while nothing is sent."""
        time.sleep(1)
        before = {p: (cpu_seconds(p), context_switches(p)) for p in pids}
        started = time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - started
        return [{"cpu_percent": 100 * (cpu_seconds(p) - before[p][0]) / took,
                 "wakeups_per_s": (context_switches(p) - before[p][1]) / took} for p in pids]

    def run_tunnel(self, tunnel, sizes):
        busy = busy_cpus(2.0)
        if busy > BUSY_CPUS:
            print(f"warning: {busy:.1f} CPUs busy before {tunnel.name}; its figures will be noisy")
        log(f"  {tunnel.name}: starting")
        result = {"busy_before": round(busy, 2), "sizes": {}}
        try:
            tunnel.start()
            self.cpu_pids = tunnel.pids()
            for pid in self.cpu_pids:
                self.pin_relay(pid)
            self.warm_up(tunnel)
            log(f"  {tunnel.name}: idle")
            result["idle"] = self.idle(self.cpu_pids, self.opts.idle_seconds)
            for size in sizes:
                per = result["sizes"][size] = {}
                for direction, path in self.paths(size).items():
                    log(f"  {tunnel.name}: {size} bytes {direction}")
                    if self.opts.latency_only:
                        per[direction] = {"latency": self.latency(path), "rate": None, "loss_at": {}}
                    else:
                        per[direction] = self.measure(path, self.opts.start_rate, self.opts.max_rate, LOSS_RATES)
            result["memory"] = memory(self.cpu_pids)
            if isinstance(tunnel, EnginePair) and not (self.opts.no_fan_out or self.opts.latency_only):
                result["fan_out"] = self.fan_out()
        finally:
            tunnel.stop()
            self.cpu_pids = []
        # Other work that came meanwhile shows once the tunnel is gone.
        result["busy_after"] = round(busy_cpus(2.0), 2)
        if result["busy_after"] > BUSY_CPUS:
            print(f"warning: {result['busy_after']:.1f} CPUs busy after {tunnel.name}; its figures are noisy")
        return result

    def fan_out(self):
        """Engine 1 alone in a vector with 1, 10, then 100 peers, all of
        them addresses of one UDP sink; console 1 broadcasts."""
        a = self.ws.engines[0]
        if not self.sinks_added:
            for k in range(1, max(FAN_OUT) + 1):
                self.ws.wan.ip("addr", "add", f"198.18.30.{k}/16", "dev", "br0")
            self.sinks_added = True
        a.enter_vector(FAN_VECTOR)
        entered = time.monotonic()
        self.cpu_pids = [a.pid]
        sink = ["udp-sink", "--bind", f"0.0.0.0:{SINK_PORT}", "--by-dest"]
        source = ["lan-source", "--if", "con0", "--src", self.c1.mac, "--dst", BROADCAST, "--size", "128"]
        path = Path("fan-out", self.c1.ns, source, self.ws.wan, sink)
        out = {}
        peers = 0
        for n in FAN_OUT:
            while peers < n:
                peers += 1
                self.ws.sylvane.send("alice", f"E;{FAN_VECTOR};peer{peers:03};198.18.30.{peers};{SINK_PORT}")
                a.ui.expect(f"ZUV_CLIENT_JOINS_VECTOR;peer{peers:03};", timeout=30)
            time.sleep(max(0.0, entered + VECTOR_HOLD_OFF - time.monotonic()))
            warm = self.trial(path, 1000, 0.5, copies=n)
            if warm["received"] != warm["sent"] * n:
                raise RuntimeError(f"fan-out to {n}: {warm['received']} of {warm['sent'] * n} datagrams arrived")
            log(f"  engine fan-out to {n} peers")
            found = self.highest_loss_free(path, max(1000, nice(self.opts.start_rate / n)), self.opts.max_rate,
                                           copies=n)
            confirm = found.pop("confirm")
            if confirm and confirm["loss_free"] and confirm["received"]:
                found["cpu_us_per_datagram"] = 1e6 * confirm["cpu_s"] / confirm["received"]
            out[n] = found
        out["memory"] = memory([a.pid])
        # What the engine holds, not what the harness asked for: its UI's
        # state replay lists its contacts and vector peers.
        a.ui.quiet(0.2)
        a.ui.command("ZUV_CLIENT_GETSTATE")
        replay = a.ui.quiet(2.0)
        out["contacts"] = len(engine_contacts(replay))
        out["peers"] = len(vector_peers(replay, FAN_VECTOR))
        return out


def engine_contacts(events):
    """The contact names that an engine's UI events (a state replay) leave in
    its list."""
    names = set()
    for event in events:
        fields = event.split(";")
        if len(fields) > 1 and fields[0] == "ZUV_CLIENT_ADD_CONTACT":
            names.add(fields[1])
        elif len(fields) > 1 and fields[0] == "ZUV_CLIENT_REMOVE_CONTACT":
            names.discard(fields[1])
    return names


def vector_peers(events, vector):
    """The peers that an engine's UI events (a state replay) leave in
    `vector`; none when another vector was entered last."""
    peers = set()
    current = None
    for event in events:
        fields = event.split(";")
        if len(fields) < 2:
            continue
        if fields[0] == "ZUV_CLIENT_VECTOR":
            current = fields[1]
            peers.clear()
        elif fields[0] == "ZUV_CLIENT_JOINS_VECTOR":
            peers.add(fields[1])
        elif fields[0] == "ZUV_CLIENT_LEAVES_VECTOR":
            peers.discard(fields[1])
    return peers if current == vector else set()


# ---------------------------------------------------------------- output


def cpu_per_frame(r, rate):
    if rate == LATENCY_RATE:
        lat = r["latency"]
        return 1e6 * lat["cpu_s"] / lat["received"] if lat["received"] else None
    at = r["loss_at"].get(rate)
    return 1e6 * at["cpu_s"] / at["received"] if at and at["received"] else None


def cpu_per_frame_measured(r, rate):
    """CPU per frame at `rate` for a verdict: None unless the trial ran at
    that rate (the source kept it) and frames arrived."""
    trial = r["latency"] if rate == LATENCY_RATE else r["loss_at"].get(rate)
    if not trial or not trial.get("ok", True):
        return None
    return cpu_per_frame(r, rate)


def print_size(size, results):
    print(f"\n=== {size}-byte Ethernet frames, console to console (tunnel datagrams about {size + 2} bytes) ===")
    print(f"  {'tunnel':24} {'dir':5} {'loss-free/s':>14} {'loss@150k':>10} {'loss@300k':>10} {'median us':>10}"
          f" {'p99 us':>8} {'CPU us/fr @10k':>15} {'@150k':>7}")
    for name, res in results.items():
        per = res.get("sizes", {}).get(size)
        if not per:
            continue
        if max(res.get("busy_before", 0), res.get("busy_after", 0)) > BUSY_CPUS:
            print(f"  ({res['label']}: the machine was busy around this tunnel's run; noisy)")
        for direction, r in per.items():
            loss = [f"{r['loss_at'][rate]['loss']:.2%}" + ("" if r["loss_at"][rate]["ok"] else " (h)")
                    if rate in r["loss_at"] else "-" for rate in LOSS_RATES]
            print(f"  {res['label']:24} {direction:5} {fmt_rate(r):>14} {loss[0]:>10} {loss[1]:>10}"
                  f" {fmt(r['latency']['p50_us'], '.1f'):>10} {fmt(r['latency']['p99_us'], '.1f'):>8}"
                  f" {fmt(cpu_per_frame(r, LATENCY_RATE), '.2f'):>15} {fmt(cpu_per_frame(r, 150_000), '.2f'):>7}")


def print_comparison(size, results, targets):
    engine = results.get("engine", {}).get("sizes", {}).get(size)
    if not engine:
        return
    print(f"\n  engine pair, {size}-byte frames, against the others (targets in brackets):")
    for direction, e in engine.items():
        parts = []
        for name, need in (("reference", T_REFERENCE_RATIO), ("n2n", T_PEER_RATIO), ("tinc", T_PEER_RATIO),
                           ("tinc-plain", None)):
            other = results.get(name, {}).get("sizes", {}).get(size, {}).get(direction)
            if need is None and not other:
                continue
            # A tunnel that was not run, or found no loss-free rate, gives
            # no ratio; an engine that found none fails every ratio.
            other_rate = other["rate"] if other else None
            ratio = e["rate"] / other_rate if e["rate"] is not None and other_rate else None
            shown = "-" if ratio is None else f"x{ratio:.2f}"
            text = f"{shown} {name}"
            if need is not None:
                ok = ratio_verdict(e["rate"], other_rate, need)
                text += f" [>= {need:g}: {verdict(ok)}]"
                targets.append((f"{size} B {direction}: loss-free rate >= {need:g} x {name}", ok, shown))
            parts.append(text)
        print(f"    {direction}: rate " + ", ".join(parts))
        ref = results.get("reference", {}).get("sizes", {}).get(size, {}).get(direction)
        d50 = d99 = None
        if ref:
            d50 = difference(e["latency"]["p50_us"], ref["latency"]["p50_us"])
            d99 = difference(e["latency"]["p99_us"], ref["latency"]["p99_us"])
            d50 = None if d50 is None else d50 / 2
            d99 = None if d99 is None else d99 / 2
        ok50 = None if d50 is None else d50 <= T_MEDIAN_PASS_US
        ok99 = None if d99 is None else d99 <= T_P99_PASS_US
        print(f"    {direction}: added latency per engine pass over the reference: median {fmt(d50, '+.1f')} us "
              f"[<= +{T_MEDIAN_PASS_US}: {verdict(ok50)}], 99th percentile {fmt(d99, '+.1f')} us "
              f"[<= +{T_P99_PASS_US}: {verdict(ok99)}]")
        targets.append((f"{size} B {direction}: added median per pass <= +{T_MEDIAN_PASS_US} us", ok50,
                        f"{fmt(d50, '+.1f')} us"))
        targets.append((f"{size} B {direction}: added p99 per pass <= +{T_P99_PASS_US} us", ok99,
                        f"{fmt(d99, '+.1f')} us"))
        for rate in CPU_RATES:
            ce = cpu_per_frame_measured(e, rate)
            cr = cpu_per_frame_measured(ref, rate) if ref else None
            ok = None if ce is None or cr is None else ce <= cr
            print(f"    {direction}: CPU per forwarded frame at {rate:,}/s: engine pair {fmt(ce, '.2f')} us, "
                  f"reference pair {fmt(cr, '.2f')} us [<= reference: {verdict(ok)}]")
            targets.append((f"{size} B {direction}: CPU per frame at {rate:,}/s <= reference", ok,
                            f"{fmt(ce, '.2f')} vs {fmt(cr, '.2f')} us"))
        # No loss counts only when the source kept the rate and the sink
        # dropped nothing itself.
        at = e["loss_at"].get(T_NO_LOSS_RATE)
        ok = (at["loss"] == 0) if at and at["ok"] and at.get("sent") else None
        value = f"{at['loss']:.3%}" + ("" if at["ok"] else f" (source {at.get('achieved', 0):,.0f}/s)") if at else "-"
        targets.append((f"{size} B {direction}: no loss at {T_NO_LOSS_RATE:,}/s", ok, value))


def print_resources(results, targets):
    print("\n=== resources of each tunnel's processes (both ends; n2n with its supernode) ===")
    print(f"  {'tunnel':24} {'peak resident MB':>17} {'idle CPU % of a core (each process)':>38} {'wake-ups/s':>12}")
    for name, res in results.items():
        if "memory" not in res:
            continue
        idle = res.get("idle", [])
        cpu = ", ".join(f"{i['cpu_percent']:.3f}" for i in idle)
        wake = ", ".join(f"{i['wakeups_per_s']:.0f}" for i in idle)
        print(f"  {res['label']:24} {res['memory']['hwm_kb'] / 1024:>17.1f} {cpu:>38} {wake:>12}")
    engine = results.get("engine")
    if engine and engine.get("idle"):
        worst = max(i["cpu_percent"] for i in engine["idle"])
        targets.append((f"idle engine CPU < {T_IDLE_PERCENT}% of a core", worst < T_IDLE_PERCENT, f"{worst:.3f}%"))
    fan = engine.get("fan_out") if engine else None
    if fan:
        print("\n=== engine fan-out: console 1 broadcasts 128-byte frames to N vector peers (one UDP sink) ===")
        print(f"  {'peers':>5} {'loss-free frames/s':>19} {'datagrams/s':>12} {'CPU us/datagram':>16}")
        for n in FAN_OUT:
            f = fan.get(n) or fan.get(str(n))
            if not f:
                continue
            print(f"  {n:>5} {fmt_rate(f):>19} {f['rate'] * n:>12,} {fmt(f.get('cpu_us_per_datagram'), '.2f'):>16}")
        mb = fan["memory"]["rss_kb"] / 1024
        peak = fan["memory"]["hwm_kb"] / 1024
        # Measured only when the engine held the peers and contacts the
        # target names.
        held = fan.get("peers", 0) >= max(FAN_OUT) and fan.get("contacts", 0) >= len(CONTACTS)
        ok = (peak <= T_RSS_MB) if held else None
        print(f"  engine 1 with {fan.get('peers', 0)} vector peers and {fan.get('contacts', 0)} contacts: resident "
              f"{mb:.1f} MB (peak {peak:.1f} MB) [<= {T_RSS_MB} MB with {max(FAN_OUT)} peers and {len(CONTACTS)}"
              f" contacts: {verdict(ok)}]")
        targets.append((f"resident memory <= {T_RSS_MB} MB with {max(FAN_OUT)} vector peers and {len(CONTACTS)}"
                        f" contacts", ok, f"{peak:.1f} MB"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(TOP, "build", "bench"), help="build directory")
    ap.add_argument("--sizes", default="128,1500", help="Ethernet frame sizes without FCS, comma-separated")
    ap.add_argument("--tunnels", default="reference,engine,n2n,tinc",
                    help="tunnels to measure, comma-separated (also tinc-plain)")
    ap.add_argument("--no-fan-out", action="store_true", help="skip the engine's fan-out")
    ap.add_argument("--latency-only", action="store_true",
                    help="measure only the latency at 10,000 frames/s (and idle): no rate search, loss trials"
                    " or fan-out")
    ap.add_argument("--idle-seconds", type=float, default=20.0, help="length of the idle measurement")
    add_trial_options(ap, "the tunnels")
    opts = ap.parse_args()

    if os.geteuid() != 0:
        sys.exit("run_system_bench.py needs root (network namespaces)")
    for prog in ("bench/bench_traffic", "bench/reference_relay", "zuvengine"):
        if not os.path.exists(os.path.join(opts.build, prog)):
            sys.exit(f"{os.path.join(opts.build, prog)} is missing: build with -DZUV_BENCH=ON (scripts/bench.sh)")
    # The lab starts the engine of this build.
    os.environ["ZUV_BINARY_DIR"] = os.path.abspath(opts.build)
    sizes = [int(s) for s in opts.sizes.split(",") if s]
    names = [t for t in opts.tunnels.split(",") if t]
    for name in names:
        if name not in TUNNELS:
            sys.exit(f"unknown tunnel {name}; known: {', '.join(TUNNELS)}")
    for name, tool in (("n2n", "edge"), ("tinc", "tincd"), ("tinc-plain", "tincd")):
        if name in names and shutil.which(tool) is None:
            print(f"{name}: {tool} is not installed (Debian package {name.split('-')[0]}); skipped")
            names.remove(name)

    info = machine()
    quiet_check(info, opts.settle)
    print(f"trials of {opts.trial_seconds:g} s, latency at {LATENCY_RATE:,} frames/s over {opts.latency_seconds:g} s;"
          " one-way latency console to console (CLOCK_MONOTONIC); '>=': the highest rate tried; '(h)': the harness"
          " could not keep the rate")

    results = {}
    started = time.monotonic()
    with Lab() as lab, tempfile.TemporaryDirectory(prefix="zuv-system-bench-") as workdir:
        bench = SystemBench(lab, workdir, opts)
        for name in names:
            tunnel = TUNNELS[name](bench)
            results[name] = bench.run_tunnel(tunnel, sizes)
            results[name]["label"] = tunnel.label
    info["load_after"] = load_average()
    info["busy_cpus_after"] = round(busy_cpus(2.0), 2)

    targets = []
    for size in sizes:
        print_size(size, results)
        print_comparison(size, results, targets)
    print_resources(results, targets)
    if targets:
        print("\n=== engine targets ===")
        for what, ok, value in targets:
            print(f"  {verdict(ok):12} {what}: {value}")
    print(f"\nload average after: {info['load_after']:.2f}, {info['busy_cpus_after']:.1f} CPUs busy after the run;"
          f" {time.monotonic() - started:.0f} s")
    if info["busy_cpus_before"] > BUSY_CPUS or any(max(r.get("busy_before", 0), r.get("busy_after", 0)) > BUSY_CPUS
                                                   for r in results.values()):
        print("warning: the machine was busy during this run; the figures are noisy")
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({"machine": info, "results": results, "targets": targets}, f, indent=2, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
