"""Two results files side by side (make bench-compare A=old.json B=new.json): for every series
the two hold, the ratio of B's median to A's with the range of B's runs over A's median, and
whether the difference is beyond the run-to-run noise of the two runs (the larger of their
spreads, each as a share of its median). A series of one value has no noise to go by."""

import argparse

from . import results
from .stats import summary


def series(node, path=()):
    """Every series (or single value) of a results file, by its path, metadata aside."""
    if isinstance(node, dict):
        for key, value in node.items():
            if path or key not in ("format", "metadata"):
                yield from series(value, path + (key,))
    elif isinstance(node, list) and node and all(isinstance(v, (int, float)) for v in node):
        yield "/".join(path), node
    elif isinstance(node, (int, float)) and not isinstance(node, bool):
        yield "/".join(path), [node]


def verdict(a, b):
    ratio = b.med / a.med if a.med else float("nan")
    if min(a.n, b.n) < 2:
        return ratio, "one run: no noise to compare with"
    noise = max((s.hi - s.lo) / abs(s.med) if s.med else 0.0 for s in (a, b))
    if abs(ratio - 1.0) <= noise:
        return ratio, "within the noise (%.0f %%)" % (100 * noise)
    return ratio, "%s beyond the noise (%.0f %%)" % ("HIGHER" if ratio > 1 else "LOWER", 100 * noise)


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m bench compare", description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    args = parser.parse_args(argv)
    old, new = (dict(series(results.load(path))) for path in (args.old, args.new))
    for name in [n for n in new if n in old]:
        a, b = summary(old[name]), summary(new[name])
        ratio, said = verdict(a, b)
        spread = "%.2f–%.2f" % (b.lo / a.med, b.hi / a.med) if a.med else "n/a"
        print("%-48s B/A %6.2f (%s)  %s" % (name, ratio, spread, said))
    for name in sorted(set(old) ^ set(new)):
        print("%-48s only in %s" % (name, "A" if name in old else "B"))
    return 0
