"""The bench's report rendered from a stored run's results (data/bench_results.json, a
`make test-bench` run): nothing measured, no ROS, no gnuplot. The literal rows and sentences below
are that run's figures."""

import dataclasses
import json
import os

import pytest

from bench import records, report
from bench.records import IdleRun
from harness.process import scratch_dir

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "bench_results.json")


@pytest.fixture
def results():
    return records.load(RESULTS)


def render(results):
    return report.render(results, "build/bench/results/")


def test_report_from_stored_results(results):
    text = render(results)
    assert ("| System calls per pose, 400 Hz | 8.31 | 5.33 | 4.19 | 1.56× | 0.50× "
            "| strace -c -f, 100 poses, one run each |\n") in text
    assert ("| CPU s per 1000 poses, 400 Hz, stdout /dev/null | 0.0551 | 0.0513 | 0.426 | 1.08× | 7.73× "
            "| 200 poses a run, 1 runs each |\n") in text
    # The finding and the summary take the same figure from the same runs.
    assert "the floor 0.0513 s: the console is at 1.08× the floor" in text
    assert "On 2 cores the console needs 1.08× the floor's CPU per pose at 400 poses a second" in text
    # The instruction breakdown: the console's callback and key poll, found by name in the profile.
    assert "Of these the callback is\n  8462 (the floor's callback 4)" in text
    assert "The key poll is paid per pass, not per pose: 743 instructions" in text
    assert "**Smoke run**" in text
    assert "$" not in text, "a placeholder left unfilled"


def test_results_file_round_trip(results):
    path = os.path.join(scratch_dir("bench"), "results.json")
    records.save(results, path)
    assert records.load(path) == results
    with open(path) as f:
        assert json.load(f)["profile"]["console"]["callback"] == 423111


def idle_runs(first, percents):
    """Idle runs of one program: the stored first run (with its trace) at new figures, and more."""
    runs = [dataclasses.replace(first, percent=percents[0])]
    runs += [IdleRun(cpu=first.cpu, seconds=first.seconds, percent=p, printed=0) for p in percents[1:]]
    return runs


@pytest.mark.parametrize("console, floor, sentence", [
    ([0.30, 0.31, 0.32], [0.20, 0.21, 0.22],
     "The console's extra, 100 µs a pass (console / floor 1.48 (1.45–1.50)× in every pair of runs), is the key poll's"),
    ([0.20, 0.30, 0.25], [0.26, 0.24, 0.25],
     "The medians differ by +0 µs a pass, and the runs of either program spread over 100 µs a pass: the key"),
    ([0.25, 0.30, 0.30], [0.25, 0.20, 0.20], "The difference, 100 µs a pass, is the key poll's eleven system calls."),
], ids=["above-in-every-pair", "within-the-spread", "beyond-the-spread"])
def test_idle_finding_follows_the_runs(results, console, floor, sentence):
    idle = results.idle
    results.idle = dataclasses.replace(idle, console=idle_runs(idle.console[0], console),
                                       floor=idle_runs(idle.floor[0], floor))
    assert "ten passes a\n  second and the client library's background timers. " + sentence in render(results)


def test_flood_lines_beyond_the_newest(results):
    text = render(results)
    assert "| Flood: every line one of the newest 50 at its pass | yes |" in text
    assert "In this run" not in text
    results.flood.newest -= 3
    text = render(results)
    assert "| Flood: every line one of the newest 50 at its pass | NO |" in text
    assert "In this run 3 of 250 lines arrived later than that allowance (up to 50 newer messages" in text


@pytest.mark.parametrize("smoke, scale, reps, notice", [
    (True, 0.05, 1, "**Smoke run**"),
    (False, 0.25, 1, "**Shortened run** (BENCH_SCALE=0.25, BENCH_REPS=1): figures are indicative only.\n"),
    (False, 1.0, 3, None),
], ids=["smoke", "shortened", "full"])
def test_shortened_runs_say_so(results, smoke, scale, reps, notice):
    results.plan = dataclasses.replace(results.plan, smoke=smoke, scale=scale, reps=reps)
    head = render(results).split("## In short")[0]
    if notice:
        assert notice in head
    else:
        assert "**" not in head
