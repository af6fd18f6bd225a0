#!/usr/bin/python3
"""Lab benchmark of the frame path: pushes console frames and tunnel frames
through a relay running in a network namespace and reports, for each
direction, the highest rate forwarded without loss and the one-way latency at
10,000 frames/s. See bench/README.md.

    /usr/bin/python3 bench/run_bench.py [--build build/bench] [--sizes 128,1500]

Namespaces (all removed at the end, also on failure):

    con   [con0] ---- veth ---- [lan0]  relay  [up0 198.18.0.1] ---- veth ---- [up1 198.18.0.2]  peer
    console side:                       relay under test:                     UDP source / sink:
    LAN source / sink                   --lan lan0 --bind 198.18.0.1:7000     198.18.0.2:7001
                                        --peer 198.18.0.2:7001

console->peer: the LAN source sends Switch console frames (source
1A:5A:0A:00:01:02, IPv4 10.254.1.2, to broadcast) on con0; the UDP sink at the
peer endpoint counts the tunnel frames "D;" + frame. peer->console: the UDP
source sends "D;" + frame from the peer endpoint (frame source
1A:5A:0A:00:02:03, a Switch behind the peer, to the local console's MAC); the
LAN sink on con0 counts the frames the relay writes onto the LAN.

Relays: "reference" (bench/reference_relay) and "engine" (bench/engine_relay,
measured when it has been built). Both take --lan IFNAME --bind ADDR:PORT
--peer ADDR:PORT, print "ready" when forwarding, and end when stdin closes.
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests"))

from lab.engine import ProcessLines  # noqa: E402
from lab.netns import Lab  # noqa: E402

CONSOLE_MAC = "1a:5a:0a:00:01:02"  # a Switch on the LAN: 10.254.1.2
REMOTE_MAC = "1a:5a:0a:00:02:03"   # a Switch behind the peer: 10.254.2.3
BROADCAST = "ff:ff:ff:ff:ff:ff"
RELAY_UDP = "198.18.0.1:7000"
PEER_UDP = "198.18.0.2:7001"
LATENCY_RATE = 10_000

# Targets for the engine (issue: frame path on an 8-core machine).
TARGET_RATE = 150_000         # frames/s loss-free, each direction
TARGET_RATIO = 0.70           # of the reference relay's loss-free rate
TARGET_MEDIAN_EXTRA_US = 50   # added median latency above the reference

RELAYS = {
    "reference": "reference_relay",
    # bench/engine_relay.cpp: the engine behind the same command line.
    "engine": "engine_relay",
}


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def busy_cpus(seconds=1.0):
    """How many CPUs' worth of time the machine spent busy over `seconds`
    (/proc/stat; the load average lags by minutes)."""
    def sample():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return sum(v), v[3] + v[4]  # total, idle + iowait
    t0, i0 = sample()
    time.sleep(seconds)
    t1, i1 = sample()
    return (os.cpu_count() or 1) * (1 - (i1 - i0) / max(1, t1 - t0))


BUSY_CPUS = 1.0  # more CPUs' worth of other work than this: a busy machine


def quiet_check(info, settle):
    """Right after a build the machine is still busy for a moment: waits up
    to `settle` seconds for it to go quiet, then says how busy it is (and
    warns when it is busy), recording that in `info`."""
    deadline = time.monotonic() + settle
    busy = busy_cpus()
    while busy > BUSY_CPUS and time.monotonic() < deadline:
        busy = busy_cpus(2.0)
    info["busy_cpus_before"] = round(busy, 2)
    info["load_before"] = load_average()
    print(f"machine: {info['nproc']} CPUs, {info['cpu']}, kernel {info['kernel']}; "
          f"{busy:.1f} CPUs busy before the start, load average {info['load_before']:.2f}")
    if busy > BUSY_CPUS:
        print("warning: the machine is busy; the figures will be noisy")
    return busy


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": os.uname().release}


class Path:
    """One way through the lab: which source sends what, which sink counts."""

    def __init__(self, name, source_ns, source_args, sink_ns, sink_args):
        self.name = name
        self.source_ns = source_ns
        self.source_args = source_args
        self.sink_ns = sink_ns
        self.sink_args = sink_args


def cpu_seconds(pid):
    """CPU time of process `pid` (all its threads) so far: the scheduler's
    nanosecond run times of its threads (/proc/PID/task/*/schedstat), or the
    user and system time in clock ticks where those are missing."""
    total, found = 0, False
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
            found = True
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    if found:
        return total / 1e9
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Harness:
    """Trials of stamped frames over a Path and the searches built on them;
    the frame-path benchmark (Bench, below) and the whole-system benchmark
    (run_system_bench.py) share them. `cpu_pids`: the processes whose CPU
    time each trial measures (those of the relay under test)."""

    def __init__(self, opts):
        self.opts = opts
        self.traffic = os.path.join(opts.build, "bench", "bench_traffic")
        self.run_id = int(time.time()) % 100000 * 1000
        self.cpu_pids = []
        # The source and the sink poll (they spin between frames) on CPUs of
        # their own; the relay under test gets the others, so the harness
        # never sits on the CPU a relay thread is woken on.
        cpus = os.cpu_count() or 1
        if opts.no_pin or cpus < 4:
            self.source_cpu, self.sink_cpu, self.relay_cpus = [], [], []
        else:
            self.source_cpu, self.sink_cpu = ["--cpu", "0"], ["--cpu", "1"]
            self.relay_cpus = ["taskset", "-c", f"2-{cpus - 1}"]

    def pin_relay(self, pid):
        """Moves every thread of a running relay process onto the relay's
        CPUs (for relays started by others, such as the engine)."""
        if self.relay_cpus:
            subprocess.run(["taskset", "-a", "-p", "-c", self.relay_cpus[-1], str(pid)], check=True,
                           capture_output=True)

    def cpu_used(self):
        return sum(cpu_seconds(pid) for pid in self.cpu_pids)

    # -- one trial ----------------------------------------------------------

    def trial(self, path, rate, seconds, copies=1):
        """Sends rate*seconds frames at `rate` (0: unpaced) and returns what
        left the source and what reached the sink (which should see `copies`
        of each frame: one per peer of a broadcast), and the CPU time the
        relay's processes used meanwhile."""
        self.run_id += 1
        run = str(self.run_id)
        count = max(1, int((rate or 1_000_000) * seconds))
        sink = ProcessLines(path.sink_ns.popen([self.traffic, *path.sink_args, "--run", run, *self.sink_cpu],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        try:
            sink.expect("ready", timeout=20)
            cpu_before = self.cpu_used()
            src = path.source_ns.run([self.traffic, *path.source_args, "--run", run, "--rate", str(rate),
                                      "--count", str(count), *self.source_cpu], timeout=seconds * 5 + 30)
            if src.returncode != 0:
                raise RuntimeError(f"{path.name} source failed: {src.stderr.strip()}")
            sent = json.loads(src.stdout.strip().splitlines()[-1])
            time.sleep(self.opts.drain)
            cpu = self.cpu_used() - cpu_before
        finally:
            sink.proc.stdin.close()
        lines = [line for line in sink.rest(timeout=30) if line.startswith("{")]
        sink.proc.wait(timeout=30)
        if not lines:
            raise RuntimeError(f"{path.name} sink gave no report")
        got = json.loads(lines[-1])
        result = {
            "rate": rate, "count": count, "sent": sent["sent"], "send_errors": sent["send_errors"],
            "achieved": sent["rate"], "received": got["frames"], "dups": got["dups"],
            "sink_drops": got["socket_drops"], "lat_ns": got["lat_ns"], "cpu_s": cpu, "copies": copies,
            "destinations": got.get("destinations"),
        }
        result["lost"] = result["sent"] * copies - result["received"]
        # A trial says something about the relay only when the source kept
        # its rate and the sink dropped nothing itself.
        result["harness_ok"] = (sent["send_errors"] == 0 and got["socket_drops"] == 0
                                and (rate == 0 or sent["rate"] >= 0.97 * rate))
        result["loss_free"] = (result["harness_ok"] and result["lost"] == 0 and result["sent"] == count
                               and got.get("min_frames", result["sent"]) == result["sent"])
        if self.opts.verbose:
            log(f"    {path.name:14} {rate:>9,} fps: sent {result['sent']:,} received {result['received']:,}"
                f" achieved {result['achieved']:,.0f} fps sink drops {result['sink_drops']}"
                f" p50 {got['lat_ns']['p50'] / 1000:.1f} us -> {'ok' if result['loss_free'] else 'LOSS'}")
        return result

    # -- searches -----------------------------------------------------------

    def highest_loss_free(self, path, start, ceiling, copies=1):
        """The highest rate with every frame delivered: doubling from
        `start` until a trial loses frames, then bisection to within
        opts.resolution, then the found rate once more (stepping down while
        the repetition loses frames). "confirm" is that last trial. A rate
        whose repetition never delivered every frame is no loss-free rate:
        then "rate" is 0 and "unconfirmed" is set."""
        secs = self.opts.trial_seconds
        good, bad, harness_limited = 0, None, False
        rate = start
        confirm = None
        while True:
            r = self.trial(path, rate, secs, copies)
            if r["loss_free"]:
                good = rate
                if rate >= ceiling:
                    break
                rate = min(rate * 2, ceiling)
            else:
                harness_limited = harness_limited or not r["harness_ok"]
                bad = rate
                if good:
                    break
                # Losing already at the lowest rate tried: none is loss-free
                # (nice() never goes below 1,000).
                if rate <= 1000:
                    return {"rate": 0, "harness_limited": harness_limited, "at_ceiling": False, "confirm": None}
                rate = nice(rate / 4)
        while bad is not None and bad / good > 1 + self.opts.resolution:
            mid = nice((good * bad) ** 0.5)
            if mid <= good or mid >= bad:
                break
            r = self.trial(path, mid, secs, copies)
            if r["loss_free"]:
                good = mid
            else:
                harness_limited = harness_limited or not r["harness_ok"]
                bad = mid
        for _ in range(4):
            confirm = self.trial(path, good, secs, copies)
            if confirm["loss_free"] or good < 2000:
                break
            harness_limited = harness_limited or not confirm["harness_ok"]
            good = nice(good * 0.92)
        if not confirm["loss_free"]:
            harness_limited = harness_limited or not confirm["harness_ok"]
            return {"rate": 0, "unconfirmed": True, "harness_limited": harness_limited, "at_ceiling": False,
                    "confirm": confirm}
        return {"rate": good, "harness_limited": harness_limited, "at_ceiling": bad is None, "confirm": confirm}

    def latency(self, path):
        """Median and 99th percentile of the one-way latency (None when no
        frame arrived: the sink then reports 0)."""
        r = self.trial(path, LATENCY_RATE, self.opts.latency_seconds)
        arrived = r["received"] > 0
        return {"p50_us": r["lat_ns"]["p50"] / 1000 if arrived else None,
                "p99_us": r["lat_ns"]["p99"] / 1000 if arrived else None,
                "lost": r["lost"], "sent": r["sent"], "cpu_s": r["cpu_s"], "received": r["received"],
                "ok": r["harness_ok"]}

    def measure(self, path, start, ceiling, loss_rates=(TARGET_RATE,)):
        lat = self.latency(path)
        found = self.highest_loss_free(path, start, ceiling)
        # Loss at fixed rates: steadier than the loss-free rate, which one
        # scheduling hiccup can move.
        loss_at = {}
        for rate in loss_rates:
            at = self.trial(path, rate, self.opts.trial_seconds)
            # "ok": the source sent every frame at the rate and the sink
            # dropped none itself, so the loss is the relay's.
            loss_at[rate] = {"loss": at["lost"] / at["sent"] if at["sent"] else 1.0,
                             "ok": at["harness_ok"] and at["sent"] == at["count"],
                             "cpu_s": at["cpu_s"], "received": at["received"], "sent": at["sent"],
                             "achieved": at["achieved"]}
        first = loss_at[loss_rates[0]]
        return {"latency": lat, **found, "loss_at": loss_at, "loss_at_target": first["loss"],
                "target_trial_ok": first["ok"]}


class Bench(Harness):
    """The frame-path benchmark: one relay between a console link and a
    peer."""

    def __init__(self, lab, opts):
        super().__init__(opts)
        self.lab = lab
        self.con = lab.namespace("con")
        self.relay = lab.namespace("relay")
        self.peer = lab.namespace("peer")
        lab.veth(self.con, "con0", self.relay, "lan0")
        # Tunnel frames of full-size console frames are longer than 1500
        # bytes; the peer link carries them unfragmented.
        lab.veth(self.relay, "up0", self.peer, "up1", addr_a="198.18.0.1/24", addr_b="198.18.0.2/24",
                 mtu=1700)
        for ns, ifname in ((self.con, "con0"), (self.relay, "lan0")):
            ns.disable_ipv6(ifname)

    # -- paths ------------------------------------------------------------

    def paths(self, size):
        lan_source = ["lan-source", "--if", "con0", "--src", CONSOLE_MAC, "--dst", BROADCAST,
                      "--size", str(size)]
        udp_source = ["udp-source", "--bind", PEER_UDP, "--to", RELAY_UDP, "--src", REMOTE_MAC,
                      "--dst", CONSOLE_MAC, "--size", str(size)]
        return {
            "console->peer": Path("console->peer", self.con, lan_source,
                                  self.peer, ["udp-sink", "--bind", PEER_UDP]),
            "peer->console": Path("peer->console", self.peer, udp_source,
                                  self.con, ["lan-sink", "--if", "con0", "--src", REMOTE_MAC]),
            # The harness alone: the same sources straight into a sink on the
            # relay's side of each link.
            "LAN hop": Path("LAN hop", self.con, lan_source,
                            self.relay, ["lan-sink", "--if", "lan0", "--src", CONSOLE_MAC]),
            "UDP hop": Path("UDP hop", self.peer, udp_source,
                            self.relay, ["udp-sink", "--bind", RELAY_UDP]),
        }

    # -- relays ---------------------------------------------------------------

    def run_relay(self, name, program, size, logdir):
        paths = self.paths(size)
        errpath = os.path.join(logdir, f"{name}-{size}.stderr")
        with open(errpath, "wb") as err:
            proc = self.relay.popen([*self.relay_cpus, program, "--lan", "lan0", "--bind", RELAY_UDP, "--peer", PEER_UDP],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        out = ProcessLines(proc)  # also keeps its stdout pipe drained
        try:
            out.expect("ready", timeout=self.opts.ready_timeout)
            results = {}
            for direction in ("console->peer", "peer->console"):
                path = paths[direction]
                warm = self.trial(path, 1000, 0.5)
                if warm["received"] == 0:
                    raise RuntimeError(f"{name} forwards nothing {direction}; see {errpath}")
                results[direction] = self.measure(path, self.opts.start_rate, self.opts.max_rate)
        finally:
            try:
                proc.stdin.write(b"q\n")
                proc.stdin.close()
                proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                proc.kill()
                proc.wait(timeout=10)
        with open(errpath, "rb") as f:
            tail = f.read().decode("latin-1").strip().splitlines()[-3:]
        if self.opts.verbose and tail:
            log("    " + "\n    ".join(tail))
        return results


def nice(rate):
    """Rounds a rate to two significant digits (at least 1,000 frames/s)."""
    rate = max(1000, int(rate))
    step = 10 ** max(3, len(str(rate)) - 2)
    return max(1000, int(round(rate / step)) * step)


def verdict(ok):
    """"met" or "NOT met"; "not measured" when `ok` is None, that is when a
    figure the target needs was not measured."""
    if ok is None:
        return "not measured"
    return "met" if ok else "NOT met"


def fmt(value, spec, missing="-"):
    return missing if value is None else format(value, spec)


def difference(a, b):
    """a - b, or None when either was not measured."""
    return None if a is None or b is None else a - b


def ratio_verdict(rate, other, need):
    """Whether `rate` is at least `need` times `other`: None when either
    rate was not measured (None) or `other` found no loss-free rate, whose
    ratio says nothing; not met when `rate` found none."""
    if rate is None or not other:
        return None
    return rate / other >= need


def fmt_rate(found):
    if found.get("rate") is None:
        return "-"
    if found.get("unconfirmed"):
        return "not confirmed" + (" (h)" if found.get("harness_limited") else "")
    text = f"{found['rate']:,}"
    if found.get("at_ceiling"):
        text = ">= " + text
    if found.get("harness_limited"):
        text += " (h)"
    return text


def print_table(title, rows, baseline=None, targets=False):
    print(f"\n{title}")
    head = f"  {'direction':15} {'loss-free frames/s':>20} {'loss at ' + format(TARGET_RATE // 1000) + 'k/s':>14}"
    head += f" {'median us':>10} {'p99 us':>9}"
    if baseline:
        head += f" {'added median':>13} {'added p99':>10}"
    if targets:
        head += f"   target >= {TARGET_RATE:,}/s"
    print(head)
    for direction, r in rows.items():
        lat = r["latency"]
        loss = f"{r['loss_at_target']:.3%}" + ("" if r["target_trial_ok"] else " (h)")
        line = (f"  {direction:15} {fmt_rate(r):>20} {loss:>14} {fmt(lat['p50_us'], '.1f'):>10}"
                f" {fmt(lat['p99_us'], '.1f'):>9}")
        if baseline:
            b = baseline[direction]
            line += (f" {fmt(difference(lat['p50_us'], b['p50_us']), '.1f'):>13}"
                     f" {fmt(difference(lat['p99_us'], b['p99_us']), '.1f'):>10}")
        if targets:
            line += f"   {verdict(r['rate'] >= TARGET_RATE)}"
        if lat["lost"]:
            line += f"  ({lat['lost']} of {lat['sent']} lost at {LATENCY_RATE:,}/s)"
        print(line)


def print_comparison(engine, reference):
    print("\nengine / reference")
    print(f"  {'direction':15} {'rate ratio':>10} {'target':>8} {'median diff us':>15} {'target':>8}"
          f" {'p99 diff us':>12}")
    for direction in engine:
        e, r = engine[direction], reference[direction]
        ratio = e["rate"] / r["rate"] if r["rate"] else None
        diff = difference(e["latency"]["p50_us"], r["latency"]["p50_us"])
        diff99 = difference(e["latency"]["p99_us"], r["latency"]["p99_us"])
        rate_ok = ratio_verdict(e["rate"], r["rate"], TARGET_RATIO)
        median_ok = None if diff is None else diff <= TARGET_MEDIAN_EXTRA_US
        print(f"  {direction:15} {fmt(ratio, '.2f'):>10} {verdict(rate_ok):>8}"
              f" {fmt(diff, '+.1f'):>15} {verdict(median_ok):>8} {fmt(diff99, '+.1f'):>12}")
    print(f"  targets: rate >= {TARGET_RATIO:.0%} of the reference, median <= +{TARGET_MEDIAN_EXTRA_US} us"
          f" above the reference, and >= {TARGET_RATE:,} frames/s each direction")


def add_trial_options(ap, measured):
    """The options of the rate search, the latency trial, pinning and output,
    shared with run_system_bench.py; measured: what runs on the other CPUs."""
    ap.add_argument("--trial-seconds", type=float, default=2.0, help="length of one rate trial")
    ap.add_argument("--latency-seconds", type=float, default=3.0, help="length of the latency trial")
    ap.add_argument("--start-rate", type=int, default=50_000, help="first rate of the search")
    ap.add_argument("--max-rate", type=int, default=3_200_000, help="highest rate tried")
    ap.add_argument("--resolution", type=float, default=0.05, help="bisection stops within this ratio")
    ap.add_argument("--drain", type=float, default=0.3, help="seconds to wait for late frames")
    ap.add_argument("--no-pin", action="store_true",
                    help=f"don't keep the harness on CPUs 0-1 and {measured} on the others")
    ap.add_argument("--settle", type=float, default=60.0,
                    help="seconds to wait at most for the machine to become quiet")
    ap.add_argument("--json", help="also write the results to this file")
    ap.add_argument("-v", "--verbose", action="store_true", help="print every trial")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(TOP, "build", "bench"), help="build directory")
    ap.add_argument("--sizes", default="128", help="Ethernet frame sizes without FCS, comma-separated")
    ap.add_argument("--relays", default="reference,engine", help="relays to measure, comma-separated")
    ap.add_argument("--no-harness", action="store_true", help="skip the harness ceiling")
    add_trial_options(ap, "the relay")
    ap.add_argument("--ready-timeout", type=float, default=60.0, help="seconds to wait for a relay's ready")
    opts = ap.parse_args()

    if os.geteuid() != 0:
        sys.exit("run_bench.py needs root (network namespaces)")
    traffic = os.path.join(opts.build, "bench", "bench_traffic")
    if not os.path.exists(traffic):
        sys.exit(f"{traffic} is missing: build with -DZUV_BENCH=ON (scripts/bench.sh)")
    sizes = [int(s) for s in opts.sizes.split(",") if s]
    relays, skipped = [], []
    for name in [r for r in opts.relays.split(",") if r]:
        program = os.path.join(opts.build, "bench", RELAYS.get(name, name))
        if os.path.exists(program):
            relays.append((name, program))
        else:
            skipped.append(f"{name}: {program} is not built; skipped")
    for line in skipped:
        print(line)

    info = machine()
    quiet_check(info, opts.settle)
    print(f"trials of {opts.trial_seconds:g} s, latency at {LATENCY_RATE:,} frames/s over "
          f"{opts.latency_seconds:g} s; one-way latency from source to sink (CLOCK_MONOTONIC)")
    print(f"engine targets: >= {TARGET_RATE:,} frames/s loss-free each direction, >= {TARGET_RATIO:.0%} of the"
          f" reference's loss-free rate, added median latency <= reference + {TARGET_MEDIAN_EXTRA_US} us")
    print("'>=': the highest rate tried; '(h)': the harness could not keep that rate, so the figure is a"
          " lower bound; added latency: through the relay minus the harness's one hop into the relay")

    results = {"machine": info, "sizes": {}}
    started = time.monotonic()
    with Lab() as lab, tempfile.TemporaryDirectory(prefix="zuv-bench-") as logdir:
        bench = Bench(lab, opts)
        for size in sizes:
            print(f"\n=== {size}-byte Ethernet frames (tunnel datagrams {size + 2} bytes) ===")
            per = results["sizes"][str(size)] = {}
            paths = bench.paths(size)
            baseline = None
            if not opts.no_harness:
                log(f"  harness ({size} bytes)")
                hop = {name: bench.measure(paths[name], 200_000, opts.max_rate)
                       for name in ("LAN hop", "UDP hop")}
                per["harness"] = hop
                print_table("harness alone (source -> sink over one veth, no relay): the ceiling", hop,
                            targets=False)
                # Each direction's added latency is measured against the hop
                # by which its frames reach the relay.
                baseline = {"console->peer": hop["LAN hop"]["latency"],
                            "peer->console": hop["UDP hop"]["latency"]}
            for name, program in relays:
                log(f"  {name} ({size} bytes)")
                per[name] = bench.run_relay(name, program, size, logdir)
                print_table(f"{name} relay", per[name], baseline, targets=(name == "engine"))
            if "engine" in per and "reference" in per:
                print_comparison(per["engine"], per["reference"])
    info["load_after"] = load_average()
    print(f"\nload average after: {info['load_after']:.2f}; {time.monotonic() - started:.0f} s")
    for line in skipped:
        print(line)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
