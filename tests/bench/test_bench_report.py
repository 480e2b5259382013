"""The bench's report rendered from a stored run's results (data/bench_results.json, a
`make test-bench` run): nothing measured, no ROS, no gnuplot. The literal rows and sentences below
are that run's figures, also where the words count something. A figure missing from the results,
an empty series, a rate the report names that the plan does not hold, a function or a part of the
callback missing from a profile, and a strace summary without its total each fail loudly, naming
what is missing.
make bench-compare's verdicts are in test_bench_compare.py."""

import copy
import functools
import json
import os

import pytest

from bench import callgrind, programs, report, results, stats
from harness.process import scratch_dir

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "bench_results.json")


@pytest.fixture
def stored():
    """The stored results as read from the file: plain JSON, for a test to change."""
    with open(RESULTS) as f:
        return json.load(f)


def render(raw):
    return report.render(results.wrap(raw), "build/bench/results/")


def test_report_from_stored_results(stored):
    text = render(stored)
    assert ("| System calls per pose, 400 Hz | 8.30 | 5.30 | 4.09 | 1.57× | 0.49× "
            "| strace -c -f, 100 poses, one run each |\n") in text
    # The console and the baseline in two rounds at once, their ratio the one of the pair of
    # rounds (the geometric mean of 0.0802 / 0.0791 and 0.107 / 0.0779); echo over the console's
    # median.
    assert ("| CPU s per 1000 poses, 400 Hz, stdout /dev/null | 0.0937 (0.0802–0.107) | 0.0785 (0.0779–0.079) "
            "| 0.561 | 1.18× | 5.98× | 200 poses a run; 2 rounds of console and baseline, 1 runs of echo |\n") in text
    # The finding and the summary take the same figure from the same runs.
    assert "the baseline 0.0785 s: the console is at 1.18× the baseline" in text
    assert "On 2 cores the console needs 1.18× the baseline's CPU per pose at 400 poses a second" in text
    # The instruction breakdown: the console's callback and key poll, found by name in the profile.
    assert "Of these the callback is\n  8462 (the baseline's callback 4)" in text
    assert "The key poll is paid per pass, not per pose: 745 instructions" in text
    assert "**Smoke run**" in text
    assert "$" not in text, "a placeholder left unfilled"


def test_results_file_round_trip(stored):
    path = os.path.join(scratch_dir("bench"), "results.json")
    results.save({k: v for k, v in stored.items() if k != "format"}, path)
    assert results.load(path) == stored
    with open(path) as f:
        assert json.load(f)["profile"]["console"]["callback"] == 423115


def idle_runs(percents):
    """Idle runs of one program at these figures, the stored first run's CPU and time for each."""
    return lambda first: dict(cpu=[first["cpu"][0]] * len(percents), seconds=[first["seconds"][0]] * len(percents),
                              percent=list(percents), printed=[0] * len(percents))


@pytest.mark.parametrize("console, baseline, sentence", [
    ([0.30, 0.31, 0.32], [0.20, 0.21, 0.22],
     "The console's extra, 100 µs a pass (console / baseline 1.48 (1.45–1.50)× in every pair of runs), is the key "
     "poll's"),
    ([0.20, 0.30, 0.25], [0.26, 0.24, 0.25],
     "The medians differ by +0 µs a pass, and the runs of either program spread over 100 µs a pass: the key"),
    ([0.25, 0.30, 0.30], [0.25, 0.20, 0.20], "The difference, 100 µs a pass, is the key poll's 11.0 system calls."),
], ids=["above-in-every-pair", "within-the-spread", "beyond-the-spread"])
def test_idle_finding_follows_the_runs(stored, console, baseline, sentence):
    idle = stored["idle"]
    idle["console"], idle["baseline"] = idle_runs(console)(idle["console"]), idle_runs(baseline)(idle["baseline"])
    assert "ten passes a\n  second and the client library's background timers. " + sentence in render(stored)


def test_key_poll_calls_come_from_the_idle_trace(stored):
    """The key poll's calls are the console's beyond the baseline's in an idle pass: fewer in the
    trace, fewer in the words; the timers' small differences (futex, poll) are not among them."""
    text = render(stored)
    assert ("The difference is the key\n  poll's 11.0 calls a pass, `ioctl` 6.99, `fcntl` 2.99, `read` 1.00 "
            "(1.00 failed):") in text
    assert "plus its 11.0 system calls a pass (below)" in text
    stored["idle_trace"]["console"]["calls"]["ioctl"] = 40
    text = render(stored)
    assert "poll's 8.0 calls a pass, `ioctl` 3.99, `fcntl` 2.99, `read` 1.00 (1.00 failed):" in text


def test_flood_lines_beyond_the_newest(stored):
    text = render(stored)
    assert "| Flood: every line one of the newest 50 at its pass | yes |" in text
    assert "In this run" not in text
    stored["flood"]["console"]["newest"] -= 3
    text = render(stored)
    assert "| Flood: every line one of the newest 50 at its pass | NO |" in text
    assert "In this run 3 of 250 lines arrived later than that allowance (up to 51 newer messages" in text


@pytest.mark.parametrize("smoke, scale, reps, notice", [
    (True, 0.05, 1, "**Smoke run**"),
    (False, 0.25, 1, "**Shortened run** (BENCH_SCALE=0.25, BENCH_REPS=1): figures are indicative only.\n"),
    (False, 1.0, 3, None),
], ids=["smoke", "shortened", "full"])
def test_shortened_runs_say_so(stored, smoke, scale, reps, notice):
    stored["metadata"]["plan"].update(smoke=smoke, scale=scale, reps=reps)
    head = render(stored).split("## In short")[0]
    if notice:
        assert notice in head
    else:
        assert "**" not in head


def without_rate(raw, measurement, rate):
    """The plan and its results without one rate."""
    del raw[measurement][str(rate)]
    plan = raw["metadata"]["plan"]
    if measurement == "pose":
        plan["pose"] = [p for p in plan["pose"] if p["rate"] != rate]
    else:
        plan["sweep_rates"].remove(rate)
    return raw


# Each way a figure can go missing, and the message that must name it.
MISSING_CASES = [
    pytest.param(lambda raw: without_rate(raw, "pose", 400), report.NotInPlan,
                 "the report names a pose rate at 400 Hz, which the plan does not hold (it has 50)", id="pose-rate"),
    pytest.param(lambda raw: without_rate(raw, "sweep", 5000), report.NotInPlan,
                 "the report names a sweep rate at 5000 Hz, which the plan does not hold", id="sweep-rate"),
    pytest.param(lambda raw: raw["profile"]["console"].pop("poll") and raw, results.MissingFigure,
                 "the results have no profile/console/poll", id="key-poll-figure"),
    pytest.param(lambda raw: raw["metadata"]["plan"].pop("queue") and raw, results.MissingFigure,
                 "the results have no metadata/plan/queue", id="queue"),
    pytest.param(lambda raw: emptied(raw, "pose", "400", "console", "per1000"), stats.EmptySeries,
                 "no values in the series pose/400/console/per1000", id="empty-pose-series"),
    pytest.param(lambda raw: emptied(raw, "idle", "baseline", "percent"), stats.EmptySeries,
                 "no values in the series idle/baseline/percent", id="empty-paired-series"),
    pytest.param(lambda raw: emptied(raw, "keys", "console", "latency_ms"), stats.EmptySeries,
                 "no values in the series keys/console/latency_ms", id="no-keys"),
    pytest.param(lambda raw: emptied(raw, "startup", "echo", "ms"), stats.EmptySeries,
                 "no values in the series startup/echo/ms", id="empty-series-in-the-template"),
    pytest.param(lambda raw: one_round(raw, "400"), stats.EmptySeries,
                 "no values in the pairs of rounds of pose/400/console/per1000 with pose/400/baseline/per1000",
                 id="no-pair-of-rounds"),
]


def emptied(raw, *path):
    """The results with the series at `path` empty, as a measurement that took no run leaves it."""
    *where, last = path
    node = raw
    for key in where:
        node = node[key]
    node[last] = []
    return raw


def one_round(raw, rate):
    """One round of the console and the baseline at `rate`: no pair of rounds to take a ratio of."""
    for kind in ("console", "baseline"):
        raw["pose"][rate][kind]["per1000"] = raw["pose"][rate][kind]["per1000"][:1]
    return raw


@pytest.mark.parametrize("damage, error, message", MISSING_CASES)
def test_a_missing_figure_fails_naming_it(stored, damage, error, message):
    with pytest.raises(error) as failed:
        render(damage(copy.deepcopy(stored)))
    assert message in str(failed.value)


# callgrind_annotate's --tree=calling output for a console: its callback formats the line (the
# numbers and the fixed text), writes and flushes it, and has tf's heading inlined; a pass polls
# the keys.
ANNOTATED = """\
1,000,000 (100.0%)  PROGRAM TOTALS

400,000 (40.0%)  *  telvaro.cpp:map_show::map_callback(boost::shared_ptr<...> const&) [/x/telvaro]
300,000 (30.0%)  >   ???:std::ostream& std::ostream::_M_insert<double>(double) (3x) [/x/libstdc++]
 20,000 ( 2.0%)  >   ???:std::basic_ostream<char>& std::__ostream_insert<char>(...) (4x) [/x/libstdc++]
 50,000 ( 5.0%)  >   ???:std::ostream::flush() (1x) [/x/libstdc++]

 25,000 ( 2.5%)  *  /x/tf/LinearMath/Matrix3x3.h:map_show::map_callback(boost::shared_ptr<...> const&) [/x/telvaro]

 20,000 ( 2.0%)  *  telvaro.cpp:kbhit() [/x/telvaro]
"""
TF_BLOCK = ANNOTATED.split("\n\n")[2] + "\n\n"


def test_profile_split_by_function_name():
    profile = callgrind.console_profile(callgrind.parse(ANNOTATED), seconds=2.0)
    assert {k: profile[k] for k in ("callback", "formatting", "numbers", "write", "heading", "poll")} == dict(
        callback=400000, formatting=320000, numbers=300000, write=50000, heading=25000, poll=20000)


def without(*parts):
    return lambda text: functools.reduce(lambda t, part: t.replace(part, ""), parts, text)


# Each function or part of the callback a profile can lack, and the message that must name it.
PROFILE_CASES = [
    pytest.param(lambda t: t.replace("kbhit()", "renamed("), callgrind.MissingFunction,
                 "no function kbhit in the profile", id="key-poll"),
    pytest.param(lambda t: t.replace("map_show::map_callback(", "renamed("), callgrind.MissingFunction,
                 "no function map_show::map_callback in the profile", id="pose-callback"),
    pytest.param(without(TF_BLOCK), callgrind.MissingPart,
                 "map_show::map_callback in the profile has no heading (code inlined from tf/)", id="no-tf-block"),
    pytest.param(without("std::ostream::flush()"), callgrind.MissingPart,
                 "has no write (calls of std::ostream::flush() or std::ostream::put(char))", id="no-write"),
    pytest.param(without("_M_insert<double>"), callgrind.MissingPart,
                 "has no numbers (calls of std::ostream::_M_insert<double>):", id="no-numbers"),
    pytest.param(without("_M_insert<double>", "__ostream_insert"), callgrind.MissingPart,
                 "has no formatting (calls of std::ostream::_M_insert<double> or std::__ostream_insert), no numbers",
                 id="no-formatting"),
]


@pytest.mark.parametrize("damage, error, message", PROFILE_CASES)
def test_a_part_missing_from_the_profile_fails_naming_it(damage, error, message):
    with pytest.raises(error) as failed:
        callgrind.console_profile(callgrind.parse(damage(ANNOTATED)), seconds=2.0)
    assert message in str(failed.value)


# strace -c's summary of a few calls: the table, then its total.
STRACE = """\
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 60.00    0.000600           2       301       100 recvfrom
 40.00    0.000400           4       102           write
------ ----------- ----------- --------- --------- ----------------
100.00    0.001000           2       403       100 total
"""


def test_strace_summary_read_by_its_columns():
    assert programs.parse_strace_summary(STRACE.splitlines()) == dict(
        total=403, calls=dict(recvfrom=301, write=102), errors=dict(recvfrom=100, write=0))


@pytest.mark.parametrize("text", [STRACE.rsplit("------", 1)[0], ""], ids=["no-total-line", "nothing-written"])
def test_strace_summary_without_its_total_fails_naming_it(text):
    with pytest.raises(programs.NoTotal, match="strace-console.txt has no total line"):
        programs.parse_strace_summary(text.splitlines(), "results/strace-console.txt")
