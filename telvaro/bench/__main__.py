"""The benchmark suite behind `make bench`: what the console costs, measured side by side in the
same run, against a private master, with the floor (test_pose_floor: the console's subscription and
loop with nothing printed, the least a roscpp node spends on the job) and with `rostopic echo
/amcl_pose` (what an operator would run instead). The results go to one JSON file; the report
(BENCHMARKS.md) and its three plots are rendered from that file, also again later without
measuring (--report-only, or BENCH_REPORT_ONLY=1).

Not a test: nothing here passes or fails on a figure. Absolute numbers drift with the load on the
machine, so comparisons alternate the programs run by run and quote ratios of medians.

    python3 -m bench [--report-only] [--smoke] [--out DIR]

with telvaro/test (the harness) and telvaro (this package) on PYTHONPATH, as make sets them."""

import argparse
import datetime
import os
import signal
import sys

from harness.faults import FLOOD_BIN
from harness.graph import Master, RosPeer
from harness.output import PERIOD
from harness.process import REPO

from . import measure, plots, records, report
from .measure import log
from .programs import FLOOR_BIN

QUEUE = 50  # the console's incoming pose queue


def arguments():
    parser = argparse.ArgumentParser(prog="python3 -m bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--report-only", action="store_true", default=bool(os.environ.get("BENCH_REPORT_ONLY")),
                        help="render the report and plots again from the saved results, measuring nothing")
    parser.add_argument("--smoke", action="store_true",
                        help="every measurement once, with small counts (make test-bench)")
    parser.add_argument("--out", metavar="DIR",
                        help="the results, the report and its plots in DIR/results, DIR/BENCHMARKS.md and "
                        "DIR/benchmarks (default: build/bench/results, BENCHMARKS.md and benchmarks/ of the tree)")
    return parser.parse_args()


def paths(out):
    """The results directory, the report and the plots directory."""
    base = out or REPO
    work = os.path.join(out, "results") if out else os.path.join(REPO, "build", "bench", "results")
    return os.path.abspath(work), os.path.join(base, "BENCHMARKS.md"), os.path.abspath(os.path.join(base, "benchmarks"))


def shown(path):
    """A directory as the report names it: within the tree, from its top."""
    inside = os.path.commonpath([path, REPO]) == REPO
    return (os.path.relpath(path, REPO) if inside else path) + "/"


def the_plan(smoke):
    if smoke:
        return measure.smoke_plan(PERIOD, QUEUE)
    scale = float(os.environ.get("BENCH_SCALE", "1"))
    reps = max(1, int(os.environ.get("BENCH_REPS", "3")))
    return measure.plan(scale, reps, PERIOD, QUEUE)


def measure_all(plan, work_dir):
    """Every measurement of the plan, in one private graph."""
    started, load_start = datetime.datetime.now(datetime.timezone.utc), os.getloadavg()[0]
    with Master() as master:
        peer = RosPeer(master)
        try:
            log("CPU, memory and system calls per pose")
            pose = measure.pose_runs(master, plan)
            strace = measure.strace_runs(master, plan, work_dir)
            log("idle for %g s" % plan.idle_seconds)
            idle = measure.idle(master, plan, work_dir)
            log("%d keys" % plan.keys)
            keys = measure.keys(master, peer, plan)
            log("flood")
            flood = measure.flood(master, plan, work_dir)
            log("start-up")
            startup = measure.startup(master, plan)
            log("cost against rate")
            sweep = measure.sweep(master, plan)
            log("profile")
            profile = measure.profiles(master, plan, work_dir)
        finally:
            peer.shutdown()
    finished = datetime.datetime.now(datetime.timezone.utc)
    return records.Results(plan=plan, started=started.isoformat(), finished=finished.isoformat(),
                           load_start=load_start, load_end=os.getloadavg()[0], cores=os.cpu_count(),
                           cpus=len(os.sched_getaffinity(0)), pose=pose, strace=strace, idle=idle, keys=keys,
                           flood=flood, startup=startup, sweep=sweep, profile=profile)


def main():
    args = arguments()
    work_dir, report_path, plot_dir = paths(args.out)
    saved = os.path.join(work_dir, "results.json")
    if args.report_only:
        results = records.load(saved)
    else:
        for binary in (FLOOD_BIN, FLOOR_BIN):
            if not os.path.exists(binary):
                sys.exit("%s is missing: run make build" % binary)
        os.makedirs(work_dir, exist_ok=True)
        results = measure_all(the_plan(args.smoke), work_dir)
        records.save(results, saved)
    plots.render(results, work_dir, plot_dir)
    text = report.write(results, report_path, shown(work_dir))
    print("\n".join(line for line in text.splitlines() if line.startswith("| ")))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
