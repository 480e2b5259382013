"""Two results files judged against each other (make bench-compare A=old.json B=new.json), with
the standard library alone: no ROS, nothing of the harness.

A few headline series are judged; every other series is shown with its ratio and no verdict.

- Sampled series (CPU per pose, console over baseline at each pose rate; peak RSS, console over
  baseline; key latency p50 and p99): a rank test or a permutation test on the runs of A against
  those of B. A verdict only where the difference is both significant (p < ALPHA) and at least the
  series' smallest effect; otherwise "not significant", or "below the smallest effect".
- Exact series (instructions per pose under callgrind): one count each, judged against a fixed
  tolerance, the run-to-run variation measured on this machine with room to spare.

Runs of unlike machines or plans are not compared at all: the differences are named instead.
Exit status: 0 nothing judged moved, 1 a judged series moved, 2 not comparable (or unreadable)."""

import argparse
import collections
import json
import math
import os
import statistics
import sys

from . import results, stats

ALPHA = 0.01

# What makes two runs comparable: the machine, the processors the run had, the client library and
# the plan (every size and rate of the run).
LIKE = [("cores", lambda m: m.get("cores")),
        ("processors the run was pinned to", lambda m: len(m.get("affinity", []))),
        ("CPU model", lambda m: m.get("cpu_model")),
        ("roscpp version", lambda m: m.get("roscpp"))]

# kind: "ratio" (log ratios, the rank test), "percentile" (of `percentile`, the permutation test)
# or "exact" (one count, the tolerance); smallest: the smallest effect, or the tolerance.
Judged = collections.namedtuple("Judged", "title kind values smallest percentile")
Verdict = collections.namedtuple("Verdict", "judged a b ratio moved said")


class NotComparable(Exception):
    pass


def load(path):
    """A results file as plain JSON; one of another format, or none, is an error naming it."""
    try:
        return results.read(path)
    except OSError as e:
        raise NotComparable("%s: %s" % (path, e))
    except ValueError as e:
        raise NotComparable(str(e))


def unlike(a, b):
    """What differs between two runs' machines and plans, one line each."""
    ma, mb = a["metadata"], b["metadata"]
    found = ["%s: %s against %s" % (title, get(ma), get(mb)) for title, get in LIKE if get(ma) != get(mb)]
    pa, pb = ma.get("plan", {}), mb.get("plan", {})
    for key in sorted(set(pa) | set(pb)):
        if pa.get(key) != pb.get(key):
            found.append("plan %s: %s against %s" % (key, json.dumps(pa.get(key)), json.dumps(pb.get(key))))
    return found


# -- the judged series

def pair_ratios(at):
    """The console's CPU per pose over the baseline's, one a pair of rounds (stats.pair_ratios)."""
    return [math.log(r) for r in stats.pair_ratios(at["console"]["per1000"], at["baseline"]["per1000"])]


def rss_ratios(at):
    return [math.log(c / b) for c, b in zip(at["console"]["hwm_mb"], at["baseline"]["hwm_mb"]) if c > 0 and b > 0]


def judged_series(run):
    """The headline series of a run, by name: the pose rates are the plan's."""
    plan, count = run["metadata"]["plan"], run["metadata"]["plan"]["profile_count"]
    rates = [str(p["rate"]) for p in plan["pose"]]
    series = [Judged("CPU per pose at %s Hz, console / baseline" % r, "ratio",
                     lambda run, r=r: pair_ratios(run["pose"][r]), 0.05, None) for r in rates]
    series.append(Judged("peak RSS at %s Hz, console / baseline" % rates[-1], "ratio",
                         lambda run: rss_ratios(run["pose"][rates[-1]]), 0.02, None))
    series += [Judged("key latency p%d" % p, "percentile", lambda run: run["keys"]["console"]["latency_ms"],
                      smallest, p) for p, smallest in ((50, 10.0), (99, 20.0))]
    series += [Judged(title, "exact", lambda run, k=k: run["profile"]["console"][k] / count, tolerance, None)
               for k, title, tolerance in (("callback", "instructions per pose, pose callback", 0.01),
                                           ("total", "instructions per pose, whole console", 0.03))]
    return series


def judge(j, a, b):
    """One judged series: the figures of A and B, B's ratio to A, whether it moved, and how sure."""
    va, vb = j.values(a), j.values(b)
    if j.kind == "exact":
        ratio = vb / va if va else math.nan
        moved = direction(ratio) if abs(ratio - 1.0) > j.smallest else None  # NaN: not moved
        return Verdict(j, "%.0f" % va, "%.0f" % vb, ratio, moved, "exact count, tolerance ±%g %%" % (100 * j.smallest))
    if j.kind == "ratio":
        shown = ["%.3f×" % math.exp(statistics.median(v)) if v else "n/a" for v in (va, vb)]
        # Below five values each, no difference can reach p < 0.01.
        if min(len(va), len(vb)) < 5:
            return Verdict(j, *shown, math.nan, None, "too few runs to judge")
        s = stats.shift(va, vb)
        ratio = math.exp(s.estimate)
        sure = "p = %.2g, %+.1f %% (95 %% interval %+.1f to %+.1f %%), %d and %d values" % (
            s.p, 100 * (ratio - 1), 100 * (math.exp(s.lo) - 1), 100 * (math.exp(s.hi) - 1), len(va), len(vb))
        moved, said = decide(s.p, abs(ratio - 1.0) >= j.smallest, ratio, sure, "%g %%" % (100 * j.smallest))
        return Verdict(j, *shown, ratio, moved, said)
    p = j.percentile
    qa, qb = stats.percentile(va, p), stats.percentile(vb, p)
    shown, ratio = ["%.1f ms" % q for q in (qa, qb)], qb / qa if qa else math.nan
    if min(len(va), len(vb)) < 20:
        return Verdict(j, *shown, ratio, None, "too few keys to judge")
    pv, diff = stats.percentile_test(va, vb, p)
    sure = "p = %.2g, %+.1f ms, %d and %d keys" % (pv, diff, len(va), len(vb))
    moved, said = decide(pv, abs(diff) >= j.smallest, ratio, sure, "%g ms" % j.smallest)
    return Verdict(j, *shown, ratio, moved, said)


def direction(ratio):
    return "HIGHER" if ratio > 1 else "LOWER"


def decide(p, big_enough, ratio, sure, smallest):
    """A verdict only when the difference is both significant and big enough."""
    if p >= ALPHA:
        return None, "not significant (%s)" % sure
    if not big_enough:
        return None, "below the smallest effect of %s (%s)" % (smallest, sure)
    return direction(ratio), sure


# -- every other series, shown

def series(node, path=()):
    """Every series (or single value) of a results file, by its path, metadata aside."""
    if isinstance(node, dict):
        for key, value in node.items():
            if path or key not in ("format", "metadata"):
                yield from series(value, path + (key,))
    elif isinstance(node, list) and node and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                                 for v in node):
        yield "/".join(path), node
    elif isinstance(node, (int, float)) and not isinstance(node, bool):
        yield "/".join(path), [node]


def shown_ratio(a, b):
    ma, mb = stats.summary(a).med, stats.summary(b).med
    if ma == 0 and mb == 0:
        return "same (0)"
    if not ma or math.isnan(ma) or math.isnan(mb):
        return "n/a"
    return "%.2f" % (mb / ma)


# -- the command

def judge_all(a, b):
    try:
        return [judge(j, a, b) for j in judged_series(a)]
    except KeyError as e:
        raise NotComparable("the results lack a judged series: no %s" % e)


def report(paths, a, b, verdicts, out):
    """The verdict first, then the two runs, the judged series and every other one."""
    moved = [v for v in verdicts if v.moved]
    if moved:
        print("VERDICT: %d of %d judged series moved: %s." % (len(moved), len(verdicts), "; ".join(
            "%s %s (B/A %.3f; %s)" % (v.judged.title, v.moved, v.ratio, v.said) for v in moved)), file=out)
    else:
        print("VERDICT: none of the %d judged series moved (a verdict needs p < %g and at least the series' "
              "smallest effect; instructions, their tolerance)." % (len(verdicts), ALPHA), file=out)
    print(file=out)
    for name, path, run in zip("AB", paths, (a, b)):
        m = run["metadata"]
        print("%s: %s, commit %s, %s, load %.1f to %.1f" % (
            name, path, m.get("commit"), m.get("started", "?")[:16], m.get("load_start", math.nan),
            m.get("load_end", math.nan)), file=out)
    print("\nJudged:", file=out)
    for v in verdicts:
        print("  %-44s A %-10s B %-10s B/A %6.3f  %s%s" % (v.judged.title, v.a, v.b, v.ratio,
                                                           v.moved + ": " if v.moved else "", v.said), file=out)
    print("\nShown, not judged (B/A of the medians):", file=out)
    sa, sb = dict(series(a)), dict(series(b))
    for name in [n for n in sb if n in sa]:
        print("  %-56s %s" % (name, shown_ratio(sa[name], sb[name])), file=out)
    for name in sorted(set(sa) ^ set(sb)):
        print("  %-56s only in %s" % (name, "A" if name in sa else "B"), file=out)


def main(argv, out=sys.stdout):
    parser = argparse.ArgumentParser(prog="python3 -m bench compare", description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    args = parser.parse_args(argv)
    try:
        a, b = load(args.old), load(args.new)
        differ = unlike(a, b)
        if differ:
            raise NotComparable("not comparing unlike runs; they differ in\n" + "\n".join("  " + d for d in differ))
        verdicts = judge_all(a, b)
    except NotComparable as e:
        print("bench-compare: %s" % e, file=sys.stderr)
        return 2
    try:
        report((args.old, args.new), a, b, verdicts, out)
    except BrokenPipeError:  # its reader (head, less) has seen enough; the status still tells
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
    return 1 if any(v.moved for v in verdicts) else 0
