"""The one statistics of the report and the comparison: a series' median and range, the same of
the run-by-run ratios of two series measured next to each other, and percentiles; the key
latency's bound, which the report and a plot share; and the tests compare judges by: the
Mann-Whitney rank test with its shift estimate, and a permutation test of a percentile.
Standard library only: compare runs where neither ROS nor anything else is installed."""

import collections
import functools
import math
import random
import statistics

Stat = collections.namedtuple("Stat", "values med lo hi n")


class EmptySeries(ValueError):
    pass


def summary(values, paired=None, what=None):
    """Median, minimum and maximum of `values`; with `paired`, of the ratios values[i] / paired[i]
    of the runs made next to each other. An empty series has none of them: it is an error naming
    it, by `what` or by its place in the results."""
    for series in (values, paired):
        if series is not None and not len(series):
            raise EmptySeries("no values in %s: no median, minimum or maximum to give"
                              % (what or "the series " + getattr(series, "path", "(not from the results)")))
    values = list(values)
    if paired is not None:
        values = [a / max(b, 1e-12) for a, b in zip(values, paired)]
    return Stat(values, statistics.median(values), min(values), max(values), len(values))


def pair_ratios(values, paired):
    """The ratios values[i] / paired[i] of two programs measured at once, round by round, with
    the order they were served in reversed from one round to the next: one ratio a pair of rounds,
    the geometric mean of its two, which holds neither order's advantage."""
    r = [math.log(a / b) for a, b in zip(values, paired) if a > 0 and b > 0]
    return [math.exp((r[i] + r[i + 1]) / 2.0) for i in range(0, len(r) - 1, 2)]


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


# -- the tests of the comparison

Shift = collections.namedtuple("Shift", "p estimate lo hi")  # estimate, lo, hi: of b - a


@functools.lru_cache(maxsize=None)
def _u_counts(n, m):
    """How many orderings of n values against m (no ties) give each U = 0..n*m, U counting the
    pairs in which one of the n is the larger."""
    if n == 0 or m == 0:
        return (1,)
    # The largest value of all is one of the n (larger than all m) or one of the m.
    first, second = _u_counts(n - 1, m), _u_counts(n, m - 1)
    return tuple((first[u - m] if 0 <= u - m < len(first) else 0) + (second[u] if u < len(second) else 0)
                 for u in range(n * m + 1))


def mann_whitney(a, b):
    """Two-sided p of the Mann-Whitney U test that b's values are shifted from a's: exact for
    small samples without ties, else the normal approximation with the tie correction."""
    n, m = len(a), len(b)
    pooled = sorted([(v, 0) for v in a] + [(v, 1) for v in b])
    ranks, i = {}, 0
    values = [v for v, _ in pooled]
    tie_term = 0.0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[i]:
            j += 1
        ranks[values[i]] = (i + j) / 2.0 + 1
        t = j - i + 1
        tie_term += t ** 3 - t
        i = j + 1
    u = sum(ranks[v] for v in b) - m * (m + 1) / 2.0  # pairs in which b's value is the larger
    if tie_term == 0 and n * m <= 2500:
        counts = _u_counts(n, m)
        total = sum(counts)
        k = int(round(min(u, n * m - u)))
        return min(1.0, 2.0 * sum(counts[:k + 1]) / total)
    var = n * m / 12.0 * ((n + m + 1) - tie_term / ((n + m) * (n + m - 1)))
    if var <= 0:
        return 1.0
    z = (abs(u - n * m / 2.0) - 0.5) / math.sqrt(var)
    return min(1.0, math.erfc(max(z, 0.0) / math.sqrt(2.0)))


def shift(a, b, confidence=0.95):
    """The rank test's p with the Hodges-Lehmann estimate of b's shift from a (the median of
    all differences b_j - a_i) and its confidence interval."""
    diffs = sorted(y - x for x in a for y in b)
    n, m = len(a), len(b)
    z = statistics.NormalDist().inv_cdf(0.5 + confidence / 2.0)
    k = max(0, int(math.floor(n * m / 2.0 - z * math.sqrt(n * m * (n + m + 1) / 12.0))))
    k = min(k, len(diffs) - 1)
    return Shift(mann_whitney(a, b), statistics.median(diffs), diffs[k], diffs[len(diffs) - 1 - k])


def percentile_test(a, b, p, resamples=4000, seed=26):
    """Two-sided p of a permutation test of the p-th percentile's difference between two
    samples, and that difference (b - a). Seeded: the same files give the same answer."""
    observed = percentile(b, p) - percentile(a, p)
    pooled, n = list(a) + list(b), len(a)
    rng = random.Random(seed)
    beyond = 0
    for _ in range(resamples):
        rng.shuffle(pooled)
        if abs(percentile(pooled[n:], p) - percentile(pooled[:n], p)) >= abs(observed) - 1e-12:
            beyond += 1
    return (beyond + 1) / (resamples + 1), observed
