"""The demo's --check verdict (tests/lab/demo.py) on consoles' final reports
made up here, no lab needed: a clean game passes, and each way a game can go
wrong fails it, among them broadcasts that stop crossing half-way (nothing
missing between the first and the last one received, the rest never came).
Also its reading of a page's "no answer since" time."""

import argparse
import copy
import time

import pytest

from lab import demo
from lab.system import Console, console_pattern

RATE_ROUNDS = 100  # broadcasts and unicasts each console sent


def make_demo():
    opts = argparse.Namespace(check=True, quiet=True, seconds=10.0, rate=10.0, web_port=0)
    d = demo.Demo(None, "/nonexistent", opts)
    # One Switch on each LAN, partners of each other.
    d.consoles = [Console(None, None, console_pattern(10, 1).format(lan=lan), f"l{lan}c1") for lan in (1, 2)]
    for c in d.consoles:
        c.address = c.plan_address
    return d


def clean_reports():
    """Final reports of a game in which every datagram crossed."""
    reports = {}
    for me, partner in (("l1c1", "l2c1"), ("l2c1", "l1c1")):
        reports[me] = {
            "name": me,
            "sent": {"b": RATE_ROUNDS, "u": {partner: RATE_ROUNDS}},
            "last_seq": {"b": RATE_ROUNDS - 1, "u": {partner: RATE_ROUNDS - 1}},
            "rx": {partner: {"b": [0, RATE_ROUNDS - 1, RATE_ROUNDS, 0], "u": [0, RATE_ROUNDS - 1, RATE_ROUNDS, 0]}},
            "rtt_us": [120, 130],
            "echo_lost": 0,
        }
    return reports


def received(reports, receiver, sender, kind, first, last, count, dups=0):
    reports[receiver]["rx"][sender][kind] = [first, last, count, dups]


def check(reports):
    d = make_demo()
    d.reports = reports
    d.all_rtt = [r for report in reports.values() for r in report["rtt_us"]]
    return d, d.check_problems()


def test_a_clean_game_passes():
    d, problems = check(clean_reports())
    assert problems == []
    assert "lost 0 |" in d.status_line(10, drained=True)


def stopped_half_way(reports):
    # l1c1's broadcasts stopped crossing after #49: no gap in what arrived.
    received(reports, "l2c1", "l1c1", "b", 0, 49, 50)


def gap_in_the_middle(reports):
    received(reports, "l1c1", "l2c1", "b", 0, RATE_ROUNDS - 1, RATE_ROUNDS - 3)


def no_broadcast(reports):
    received(reports, "l1c1", "l2c1", "b", None, None, 0)


def unicasts_stopped(reports):
    received(reports, "l2c1", "l1c1", "u", 0, 59, 60)


def doubled(reports):
    received(reports, "l2c1", "l1c1", "b", 0, RATE_ROUNDS - 1, RATE_ROUNDS, 2)


def echoes_lost(reports):
    reports["l1c1"]["echo_lost"] = 4


def nothing_from_partner(reports):
    del reports["l2c1"]["rx"]["l1c1"]


def no_round_trip(reports):
    for report in reports.values():
        report["rtt_us"] = []


@pytest.mark.parametrize("spoil, expected", [
    (stopped_half_way, "l1c1 -> l2c1: the last broadcast received is #49, the last sent #99"),
    (gap_in_the_middle, "l2c1 -> l1c1: 3 broadcasts missing"),
    (no_broadcast, "l2c1 -> l1c1: no broadcast arrived"),
    (unicasts_stopped, "l1c1 -> l2c1: 40 of 100 unicasts lost"),
    (doubled, "l1c1 -> l2c1: duplicates"),
    (echoes_lost, "l1c1: 4 unicasts never echoed"),
    (nothing_from_partner, "l1c1 -> l2c1: nothing arrived"),
    (no_round_trip, "no round trip measured"),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_a_spoilt_game_fails(spoil, expected):
    reports = clean_reports()
    spoil(reports)
    _, problems = check(reports)
    assert expected in problems, problems


def test_the_final_status_line_counts_what_never_came():
    reports = clean_reports()
    stopped_half_way(reports)
    unicasts_stopped(reports)
    d, _ = check(reports)
    # While the game runs, frames in flight are not counted as lost...
    assert "lost 0 |" in d.status_line(5)
    # ...after the drain every frame sent and not received is.
    assert "lost 90 |" in d.status_line(10, drained=True)


def test_a_lease_outside_the_plan_fails():
    d = make_demo()
    d.reports = copy.deepcopy(clean_reports())
    d.all_rtt = [100]
    d.consoles[1].address = "10.254.9.9"
    assert d.check_problems() == [f"l2c1: leased 10.254.9.9, its family's plan says {d.consoles[1].plan_address}"]


STOPPED = 1767225599.6  # a moment of the stop, seconds since the epoch


def clock(seconds):
    return time.strftime("%H:%M:%S", time.localtime(seconds))


# What a page says while its engine is stopped (the note, the badge's
# tooltip), and whether the check takes it as the time of the last answer.
@pytest.mark.parametrize("note, tooltip, taken", [
    (f"no answer since {clock(STOPPED - 1.2)}; the values are the last ones read",
     f"no answer since {clock(STOPPED - 1.2)}", True),
    (f"no answer since {clock(STOPPED - 0.1)}; the values are the last ones read",
     f"no answer since {clock(STOPPED - 0.1)}", True),
    # When the badge turned, 2.5 s or more after the last answer.
    (f"no answer since {clock(STOPPED + 2.6)}; the values are the last ones read",
     f"no answer since {clock(STOPPED + 2.6)}", False),
    (f"no answer since {clock(STOPPED - 9)}; the values are the last ones read",
     f"no answer since {clock(STOPPED - 9)}", False),
    (f"no answer since {clock(STOPPED - 1.2)}; the values are the last ones read", "", False),
    (f"no answer since {clock(STOPPED - 2.2)}; the values are the last ones read",
     f"no answer since {clock(STOPPED - 1.2)}", False),
    ("no answer since 25:00:00; the values are the last ones read", "no answer since 25:00:00", False),
])
def test_the_time_of_the_last_answer(note, tooltip, taken):
    shown = demo.last_answer_shown(note, tooltip, STOPPED)
    assert shown == (tooltip[len("no answer since "):] if taken else None)


def test_the_time_of_the_last_answer_across_midnight():
    at = time.localtime(STOPPED)
    midnight = time.mktime((at.tm_year, at.tm_mon, at.tm_mday + 1, 0, 0, 1, 0, 0, -1))
    last = clock(midnight - 2)   # 23:59:59
    assert demo.last_answer_shown(f"no answer since {last}; the values are the last ones read",
                                  f"no answer since {last}", midnight) == last
