"""Readers of /proc/PID status lines shared by the tests and the benchmarks."""

import glob


def status_kb(pid, key, default=0):
    """A kB field of /proc/PID/status (VmRSS, VmHWM, ...), or `default` when
    the process or the field is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return default


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of `pid`
    so far: how often its threads went to sleep or were put aside."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total
