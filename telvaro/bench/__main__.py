"""The benchmark suite behind `make bench`: what the console costs, measured side by side in one
run against a private master, with the baseline and with `rostopic echo /amcl_pose`, into one
results file; the report (BENCHMARKS.md) and its plots are rendered from that file, also again
later without measuring. Not a test: nothing here passes or fails on a figure.

    python3 -m bench [--report-only] [--smoke] [--out DIR]
    python3 -m bench compare OLD.json NEW.json

with telvaro/ (the harness and this package) on PYTHONPATH, as make sets it. Only measuring
imports the harness (and with it ROS): compare needs the standard library alone, the report
Jinja2 and gnuplot."""

import argparse
import os
import signal
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def arguments(argv):
    parser = argparse.ArgumentParser(prog="python3 -m bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--report-only", action="store_true", default=bool(os.environ.get("BENCH_REPORT_ONLY")),
                        help="render the report and plots again from the saved results, measuring nothing")
    parser.add_argument("--smoke", action="store_true",
                        help="every measurement once, with small counts (make test-bench)")
    parser.add_argument("--out", metavar="DIR",
                        help="the results, the report and its plots in DIR/results, DIR/BENCHMARKS.md and "
                        "DIR/benchmarks (default: build/bench/results, BENCHMARKS.md and benchmarks/ of the tree)")
    return parser.parse_args(argv)


def measure_into(saved, work_dir, smoke):
    from harness.output import PERIOD, QUEUE
    from harness.paths import BASELINE_BIN, CONSOLE_BIN, POSE_SOURCE_BIN

    from . import measure, results
    for binary in (POSE_SOURCE_BIN, BASELINE_BIN):
        if not os.path.exists(binary):
            sys.exit("%s is missing: run make build" % binary)
    os.makedirs(work_dir, exist_ok=True)
    scale = float(os.environ.get("BENCH_SCALE", "1"))
    reps = max(1, int(os.environ.get("BENCH_REPS", "3")))
    plan = measure.plan(PERIOD, QUEUE, scale, reps, smoke)
    results.save(measure.measure_all(plan, work_dir, REPO, CONSOLE_BIN), saved)


def main(argv):
    if argv[:1] == ["compare"]:
        from . import compare
        return compare.main(argv[1:])
    args = arguments(argv)
    base = os.path.abspath(args.out or REPO)
    work_dir = os.path.join(base, "results") if args.out else os.path.join(REPO, "build", "bench", "results")
    saved = os.path.join(work_dir, "results.json")
    if not args.report_only:
        measure_into(saved, work_dir, args.smoke)
    elif not os.path.exists(saved):
        sys.exit("no saved results to render: %s is not there (make bench measures and saves them)" % saved)
    from . import plots, report, results
    try:
        run = results.load(saved)
    except ValueError as e:
        sys.exit(str(e))
    plots.render(run, work_dir, os.path.join(base, "benchmarks"))
    shown = os.path.relpath(work_dir, REPO) if os.path.commonpath([work_dir, REPO]) == REPO else work_dir
    text = report.write(run, os.path.join(base, "BENCHMARKS.md"), shown + "/")
    print("\n".join(line for line in text.splitlines() if line.startswith("| ")))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main(sys.argv[1:]))
