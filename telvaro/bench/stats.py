"""The one statistics of the report and the comparison: a series' median and range, the same of
the run-by-run ratios of two series measured next to each other, and percentiles; and the key
latency's bound, which the report and a plot share."""

import collections
import math
import statistics

Stat = collections.namedtuple("Stat", "values med lo hi n")


def summary(values, paired=None):
    """Median, minimum and maximum of `values` (NaN for none); with `paired`, of the ratios
    values[i] / paired[i] of the runs made next to each other."""
    values = list(values)
    if paired is not None:
        values = [a / max(b, 1e-12) for a, b in zip(values, paired)]
    if not values:
        return Stat(values, math.nan, math.nan, math.nan, 0)
    return Stat(values, statistics.median(values), min(values), max(values), len(values))


def percentile(values, p):
    values = sorted(values)
    if not values:
        return math.nan
    k = (len(values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def pass_ms(run):
    """The CPU of one idle pass of the console, in ms."""
    idle, period = run.idle.console, run.metadata.plan.period
    return 1000.0 * sum(idle.cpu) / (sum(idle.seconds) / period)


def key_bound_ms(run):
    """A key's bound: one period plus the pass time."""
    return run.metadata.plan.period * 1000.0 + pass_ms(run)
