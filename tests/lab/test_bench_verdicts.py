"""The benchmarks' verdicts (bench/run_bench.py, bench/run_system_bench.py)
on results made up here, no lab needed: a target is "met" only when its
figure was measured and meets it; a failing figure is "NOT met", and one that
was not measured (no frame arrived, a rate never confirmed, a source that did
not reach its rate, a tunnel that found no loss-free rate) is "not
measured"."""

import argparse
import copy
import os
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
sys.path.insert(0, BENCH)

import run_bench  # noqa: E402
import run_system_bench  # noqa: E402

MET, NOT_MET, NOT_MEASURED = "met", "NOT met", "not measured"


def test_verdict_words():
    assert [run_bench.verdict(ok) for ok in (True, False, None)] == [MET, NOT_MET, NOT_MEASURED]


# ------------------------------------------------------------ the rate search


class ScriptedHarness(run_bench.Harness):
    """The search and latency code on trials whose outcome the test decides:
    `passes(rate, confirming)` says whether a trial delivers every frame
    (`confirming`: the rate is no higher than one that already passed, as in
    the repetition after the search)."""

    def __init__(self, passes, received=None):
        opts = argparse.Namespace(build="/nonexistent", no_pin=True, trial_seconds=2.0, latency_seconds=3.0,
                                  resolution=0.05, drain=0.0, verbose=False)
        super().__init__(opts)
        self.passes = passes
        self.received = received
        self.tried = []

    def trial(self, path, rate, seconds, copies=1):
        best = max([r for r, ok in self.tried if ok], default=0)
        ok = self.passes(rate, rate <= best)
        self.tried.append((rate, ok))
        count = int(rate * seconds)
        received = count if self.received is None else self.received
        return {"rate": rate, "count": count, "sent": count, "send_errors": 0, "achieved": rate,
                "received": received if ok else count - 1, "dups": 0, "sink_drops": 0,
                "lat_ns": {"p50": 0 if received == 0 else 40_000, "p99": 0 if received == 0 else 900_000},
                "cpu_s": 0.5, "copies": copies, "destinations": None, "lost": 0 if ok else 1,
                "harness_ok": True, "loss_free": ok}


def test_a_rate_whose_repetitions_all_fail_is_no_loss_free_rate():
    h = ScriptedHarness(lambda rate, confirming: rate <= 75_000 and not confirming)
    found = h.highest_loss_free(None, 50_000, 3_200_000)
    assert found["rate"] == 0 and found["unconfirmed"], (found, h.tried)
    assert run_bench.fmt_rate(found) == "not confirmed"
    # Before, the search handed back a rate 8% below the last one that
    # failed, never tried.
    assert not found["confirm"]["loss_free"]


def test_a_rate_confirmed_after_stepping_down_was_tried_and_passed():
    h = ScriptedHarness(lambda rate, confirming: rate <= (70_000 if confirming else 75_000))
    found = h.highest_loss_free(None, 50_000, 3_200_000)
    assert not found.get("unconfirmed")
    assert (found["rate"], True) in h.tried, (found, h.tried)
    assert h.tried[-1] == (found["rate"], True)
    assert found["rate"] <= 70_000


def test_losing_at_the_lowest_rate_finds_none():
    h = ScriptedHarness(lambda rate, confirming: False)
    assert h.highest_loss_free(None, 50_000, 3_200_000)["rate"] == 0


def test_latency_without_a_frame_is_not_measured():
    lat = ScriptedHarness(lambda rate, confirming: True, received=0).latency(None)
    assert lat["p50_us"] is None and lat["p99_us"] is None
    lat = ScriptedHarness(lambda rate, confirming: True).latency(None)
    assert (lat["p50_us"], lat["p99_us"]) == (40.0, 900.0)


# ------------------------------------------------------------ run_bench.py


def relay_result(rate, p50=30.0, p99=500.0, loss=0.0, **extra):
    return {"rate": rate, "harness_limited": False, "at_ceiling": False, "loss_at_target": loss,
            "target_trial_ok": True, "latency": {"p50_us": p50, "p99_us": p99, "lost": 0, "sent": 30_000},
            **extra}


def verdict_words(text):
    """The verdicts in printed text, in order."""
    words = []
    for line in text.splitlines():
        rest = line
        while True:
            at = [(rest.find(w), w) for w in (NOT_MEASURED, NOT_MET, MET) if rest.find(w) >= 0]
            if not at:
                break
            pos, word = min(at)
            words.append(word)
            rest = rest[pos + len(word):]
    return words


def test_frame_path_rate_target(capsys):
    rows = {"console->peer": relay_result(200_000), "peer->console": relay_result(0, unconfirmed=True)}
    run_bench.print_table("engine relay", rows, targets=True)
    out = capsys.readouterr().out
    assert verdict_words(out) == [MET, NOT_MET], out
    assert "not confirmed" in out


@pytest.mark.parametrize("engine, reference, expected", [
    # rate ratio, then the median difference
    (relay_result(200_000, p50=35.0), relay_result(100_000, p50=30.0), [MET, MET]),
    (relay_result(0, p50=35.0), relay_result(100_000, p50=30.0), [NOT_MET, MET]),
    (relay_result(200_000, p50=35.0), relay_result(0, p50=30.0), [NOT_MEASURED, MET]),
    (relay_result(200_000, p50=None, p99=None), relay_result(100_000, p50=30.0), [MET, NOT_MEASURED]),
    (relay_result(200_000, p50=35.0), relay_result(100_000, p50=None, p99=None), [MET, NOT_MEASURED]),
    (relay_result(200_000, p50=95.0), relay_result(100_000, p50=30.0), [MET, NOT_MET]),
])
def test_frame_path_comparison(capsys, engine, reference, expected):
    run_bench.print_comparison({"console->peer": engine}, {"console->peer": reference})
    out = capsys.readouterr().out
    rows = [line for line in out.splitlines() if line.strip().startswith("console->peer")]
    assert len(rows) == 1, out
    assert verdict_words(rows[0]) == expected, out


# ------------------------------------------------------------ run_system_bench.py


def tunnel_result(rate, p50=50.0, p99=900.0, loss150=0.0, ok150=True, achieved=150_000, received=30_000,
                  cpu_10k=0.4, cpu_150k=0.6):
    lat = {"p50_us": p50, "p99_us": p99, "lost": 0, "sent": 30_000, "received": received, "cpu_s": cpu_10k,
           "ok": True}
    loss_at = {rate_: {"loss": loss150, "ok": ok150, "cpu_s": cpu_150k, "received": 300_000, "sent": 300_000,
                       "achieved": achieved} for rate_ in (150_000, 300_000)}
    return {"rate": rate, "harness_limited": False, "at_ceiling": False, "latency": lat, "loss_at": loss_at}


def system_results(engine=None, **others):
    """Results of every tunnel for 128-byte frames, one direction."""
    tunnels = {"engine": engine or tunnel_result(180_000, p50=53.0, p99=2000.0, cpu_10k=0.45, cpu_150k=0.9),
               "reference": tunnel_result(51_000, p50=45.0, p99=1900.0, cpu_10k=0.5, cpu_150k=1.0),
               "n2n": tunnel_result(24_000, p50=90.0), "tinc": tunnel_result(34_000, p50=56.0)}
    tunnels.update(others)
    return {name: {"label": name, "sizes": {128: {"1->2": r}}} for name, r in tunnels.items() if r is not None}


def system_targets(results):
    targets = []
    run_system_bench.print_comparison(128, results, targets)
    return {what.split(": ", 1)[1]: ok for what, ok, _value in targets}


RATIO_REF = "loss-free rate >= 0.8 x reference"
RATIO_N2N = "loss-free rate >= 2 x n2n"
RATIO_TINC = "loss-free rate >= 2 x tinc"
MEDIAN = "added median per pass <= +50 us"
P99 = "added p99 per pass <= +100 us"
CPU_10K = "CPU per frame at 10,000/s <= reference"
CPU_150K = "CPU per frame at 150,000/s <= reference"
NO_LOSS = "no loss at 150,000/s"


def test_system_targets_met_when_measured_and_good():
    assert system_targets(system_results()) == {
        RATIO_REF: True, RATIO_N2N: True, RATIO_TINC: True, MEDIAN: True, P99: True, CPU_10K: True,
        CPU_150K: True, NO_LOSS: True}


@pytest.mark.parametrize("results, expected", [
    # The engine found no loss-free rate: every ratio fails (it was skipped).
    (system_results(engine=tunnel_result(0)), {RATIO_REF: False, RATIO_N2N: False, RATIO_TINC: False}),
    # No frame arrived in the engine's latency trial (the sink says 0 us).
    (system_results(engine=tunnel_result(180_000, p50=None, p99=None, received=0)),
     {MEDIAN: None, P99: None, CPU_10K: None}),
    # No loss, but the source only reached 100,000 frames/s.
    (system_results(engine=tunnel_result(180_000, ok150=False, achieved=100_000)), {NO_LOSS: None, CPU_150K: None}),
    # Frames lost at 150,000/s.
    (system_results(engine=tunnel_result(180_000, loss150=0.055)), {NO_LOSS: False}),
    # A tunnel that found no loss-free rate, or was not run: no ratio to it.
    (system_results(n2n=tunnel_result(0), tinc=None), {RATIO_N2N: None, RATIO_TINC: None}),
    # The reference pair was not run: nothing to compare with it.
    (system_results(reference=None), {RATIO_REF: None, MEDIAN: None, P99: None, CPU_10K: None, CPU_150K: None}),
    # Latency only: no rate was searched.
    (system_results(engine={**tunnel_result(None), "loss_at": {}}),
     {RATIO_REF: None, RATIO_N2N: None, RATIO_TINC: None, NO_LOSS: None, CPU_150K: None}),
])
def test_system_targets_fail_or_are_not_measured(results, expected):
    got = system_targets(results)
    assert {what: got.get(what, "missing") for what in expected} == expected, got
    # Nothing else changed its verdict to "met" on the way.
    good = system_targets(system_results())
    for what, ok in got.items():
        if what not in expected:
            assert ok == good[what], what


def fan_out(contacts, peers, peak_mb=12.4):
    fan = {n: {"rate": 2000, "harness_limited": False, "at_ceiling": False} for n in run_system_bench.FAN_OUT}
    fan.update({"memory": {"rss_kb": int(peak_mb * 1024), "hwm_kb": int(peak_mb * 1024)}, "contacts": contacts,
                "peers": peers})
    return {"engine": {"label": "engine pair", "memory": {"rss_kb": 1, "hwm_kb": 1},
                       "idle": [{"cpu_percent": 0.05, "wakeups_per_s": 6}], "fan_out": fan}}


@pytest.mark.parametrize("results, expected", [
    (fan_out(100, 100), True),
    (fan_out(100, 100, peak_mb=31.0), False),
    # The engine held fewer contacts or peers than the target names.
    (fan_out(0, 100), None),
    (fan_out(100, 60), None),
])
def test_memory_target_counts_what_the_engine_held(capsys, results, expected):
    targets = []
    run_system_bench.print_resources(copy.deepcopy(results), targets)
    got = {what: ok for what, ok, _ in targets if what.startswith("resident memory")}
    assert list(got.values()) == [expected], got
    out = capsys.readouterr().out
    fan = results["engine"]["fan_out"]
    assert f"with {fan['peers']} vector peers and {fan['contacts']} contacts" in out, out


def test_the_engines_tables_from_its_state_replay():
    replay = ["ZUV_CLIENT_LOGGED_IN;", "ZUV_CLIENT_VECTOR;Fan;;", "ZUV_CLIENT_ADD_CONTACT;friend001;",
              "ZUV_CLIENT_ADD_CONTACT;friend002;", "ZUV_CLIENT_CONTACT_ONLINE;friend002;",
              "ZUV_CLIENT_ADD_CONTACT;friend001;", "ZUV_CLIENT_JOINS_VECTOR;peer001;",
              "ZUV_CLIENT_JOINS_VECTOR;peer002;", "ZUV_CLIENT_ARENA_PING;peer001;3;0;0;;",
              "ZUV_CLIENT_REMOVE_CONTACT;friend002;", "ZUV_CLIENT_LEAVES_VECTOR;peer002;"]
    assert run_system_bench.engine_contacts(replay) == {"friend001"}
    assert run_system_bench.vector_peers(replay, "Fan") == {"peer001"}
    assert run_system_bench.vector_peers(replay, "Bench") == set()
    assert run_system_bench.engine_contacts([]) == set()
