"""make bench-compare's verdicts on stored results (data/compare/), from real `make bench` runs on
one machine, loaded, cut down to the series compare judges: two runs of the same console
(unchanged-a, unchanged-b), one of a console whose pose callback burns about 5 % more CPU a pose
(slower-5), and a shorter run on three processors (unlike). Nothing measured, no ROS."""

import contextlib
import copy
import io
import json
import os
import subprocess
import sys

import pytest

from bench import compare, stats
from harness.process import REPO, scratch_dir

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "compare")


def stored(name):
    with open(os.path.join(DATA, name + ".json")) as f:
        return json.load(f)


def run_compare(a, b):
    """compare on two results (plain JSON) written to files: its exit status, stdout and stderr."""
    scratch = scratch_dir("compare")
    paths = []
    for name, raw in (("a", a), ("b", b)):
        paths.append(os.path.join(scratch, name + ".json"))
        with open(paths[-1], "w") as f:
            json.dump(raw, f)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err):
        status = compare.main(paths, out=out)
    return status, out.getvalue(), err.getvalue()


def judged_lines(out):
    """The judged series' lines by title, with the verdict (the first line)."""
    verdict, rest = out.split("\n", 1)
    judged = rest.split("Judged:\n", 1)[1].split("\n\n", 1)[0]
    return verdict, {line.split("  A ")[0].strip(): line for line in judged.splitlines()}


CPU_400 = "CPU per pose at 400 Hz, console / baseline"
CALLBACK = "instructions per pose, pose callback"


def test_unchanged_console_flags_nothing():
    """Two runs of the same console, with the machine's load changing between them."""
    status, out, _ = run_compare(stored("unchanged-a"), stored("unchanged-b"))
    verdict, lines = judged_lines(out)
    assert status == 0
    assert verdict.startswith("VERDICT: none of the 7 judged series moved")
    assert not any("HIGHER" in line or "LOWER" in line for line in lines.values()), out


def test_a_file_against_itself_flags_nothing():
    """No spread at all (the same values twice): no verdict, and no NaN taken for a change."""
    status, out, _ = run_compare(stored("unchanged-a"), stored("unchanged-a"))
    verdict, lines = judged_lines(out)
    assert status == 0 and verdict.startswith("VERDICT: none")
    assert "B/A  1.000  exact count" in lines[CALLBACK]
    assert "nan" not in out.lower()


def test_slower_pose_path_is_flagged():
    """A busy loop in the pose callback: its instructions are plain, and in this pair of runs the
    CPU ratio at 400 Hz too (every pair of rounds of B above every one of A); at 50 Hz, where the
    loop and the timers cost more than the poses, it is not significant."""
    status, out, _ = run_compare(stored("unchanged-a"), stored("slower-5"))
    verdict, lines = judged_lines(out)
    assert status == 1
    assert verdict.startswith("VERDICT: 3 of 7 judged series moved: " + CPU_400 + " HIGHER")
    assert "HIGHER: exact count, tolerance ±1 %" in lines[CALLBACK]
    assert "HIGHER: p = 0.0022, +5.8 %" in lines[CPU_400]
    assert "not significant" in lines["CPU per pose at 50 Hz, console / baseline"]


# B's console CPU at 400 Hz scaled by a factor, on the unchanged pair: a shift within the noise,
# a significant one smaller than the smallest effect (+3.6 %, p = 0.004), and ones beyond it.
SHIFT_CASES = [
    pytest.param(1.0, None, "not significant", id="unchanged"),
    pytest.param(1.04, None, "below the smallest effect of 5 %", id="significant-but-small"),
    pytest.param(1.12, "HIGHER", "p = ", id="beyond-the-smallest-effect"),
    pytest.param(0.88, "LOWER", "p = ", id="faster"),
]


@pytest.mark.parametrize("factor, moved, said", SHIFT_CASES)
def test_cpu_ratio_needs_significance_and_size(factor, moved, said):
    a, b = stored("unchanged-a"), stored("unchanged-b")
    b["pose"]["400"]["console"]["per1000"] = [v * factor for v in b["pose"]["400"]["console"]["per1000"]]
    status, out, _ = run_compare(a, b)
    verdict, lines = judged_lines(out)
    assert (moved or "") in lines[CPU_400] and said in lines[CPU_400]
    assert status == (1 if moved else 0)
    assert (CPU_400 + " " + moved in verdict) if moved else verdict.startswith("VERDICT: none")


def with_metadata(raw, **changes):
    raw = copy.deepcopy(raw)
    raw["metadata"].update(changes)
    return raw


# Each way two runs can be unlike, and the line that must name it.
UNLIKE_CASES = [
    pytest.param(lambda a: stored("unlike"),
                 ["processors the run was pinned to: 2 against 3", "plan scale: 1.0 against 0.3"],
                 id="stored-unlike-run"),
    pytest.param(lambda a: with_metadata(a, cpu_model="Other CPU"), ["CPU model: "], id="cpu-model"),
    pytest.param(lambda a: with_metadata(a, roscpp="1.16.0"), ["roscpp version: 1.15.15 against 1.16.0"],
                 id="roscpp"),
    pytest.param(lambda a: with_metadata(a, cores=64), ["cores: "], id="cores"),
]


@pytest.mark.parametrize("other, named", UNLIKE_CASES)
def test_unlike_runs_are_not_compared(other, named):
    a = stored("unchanged-a")
    status, out, err = run_compare(a, other(a))
    assert status == 2 and out == ""
    assert err.startswith("bench-compare: not comparing unlike runs; they differ in\n")
    for line in named:
        assert line in err


def test_compare_and_report_only_need_no_ros():
    """compare in a Python where the harness, ROS and Jinja2 can't be imported; --report-only with
    nothing saved says so, without a traceback."""
    blocked = ("import sys, runpy; [sys.modules.__setitem__(m, None) for m in "
               "('harness', 'rosgraph', 'rospy', 'roslib', 'jinja2')]; sys.argv[0] = 'bench'; "
               "runpy.run_module('bench', run_name='__main__')")
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "telvaro"))
    paths = [os.path.join(DATA, name + ".json") for name in ("unchanged-a", "slower-5")]
    done = subprocess.run([sys.executable, "-c", blocked, "compare"] + paths, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith("VERDICT: 3 of 7 judged series moved: ")
    empty = scratch_dir("nothing-saved")
    done = subprocess.run([sys.executable, "-m", "bench", "--report-only", "--out", empty], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and "Traceback" not in done.stderr
    assert "no saved results to render: %s/results/results.json is not there" % empty in done.stderr


# The rank test's exact p where it can be worked out by hand: samples apart in every pair (the
# two most extreme of C(10, 5) orderings), interleaved, and the same values twice.
@pytest.mark.parametrize("a, b, p", [
    ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], 2 / 252),
    ([1, 3, 5], [2, 4, 6], 0.7),
    ([1, 1, 1, 1, 1], [1, 1, 1, 1, 1], 1.0),
], ids=["apart", "interleaved", "all-tied"])
def test_rank_test_p(a, b, p):
    assert stats.mann_whitney(a, b) == pytest.approx(p)
