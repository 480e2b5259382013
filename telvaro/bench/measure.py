"""The measurements of a bench run, each returning its series: {program: {series: [raw values]}}.
They run against one private master; programs that are compared run side by side (the console and
the baseline in the pose runs) or alternately, so that the load on the machine at the time is much
the same for both runs of a pair. Nothing here passes or fails on a figure. The plan, last, gives
the sizes of a run and every rate the report names; measure_all takes them all."""

import contextlib
import datetime
import os
import random
import subprocess
import sys
import time

from harness.console import Console, console_command
from harness.graph import Master, RosPeer
from harness.pose_source import PoseSource
from harness.output import POSE_LINE, STARTUP
from harness.process import wait_until
from harness.procfs import CpuMeter, cpu_seconds, status_kib, wait_quiet

from . import callgrind, results
from .programs import Baseline, Echo, Strace, connected, start_consumer

T0 = time.monotonic()


def log(*args):
    print("%6.1f s " % (time.monotonic() - T0), *args, file=sys.stderr, flush=True)


def alternating(kinds, rounds, take, what):
    """take(kind, round) for every kind in each round, the order reversed every other round:
    {kind: [what each returned]}."""
    runs = {k: [] for k in kinds}
    for rep in range(rounds):
        for kind in (kinds if rep % 2 == 0 else kinds[::-1]):
            log("  %s, run %d: %s" % (what, rep + 1, kind))
            runs[kind].append(take(kind, rep))
    return runs


def collect(runs):
    """Runs of one program, each a dict, as one series per figure."""
    return {k: [run[k] for run in runs] for k in runs[0]} if runs else {}


# -- CPU, memory and system calls per pose

@contextlib.contextmanager
def pinned(cpu):
    """This thread, and the processes and threads it starts meanwhile, run on `cpu` alone (a child
    takes the affinity of the thread that starts it); cpu None leaves them as they are."""
    if cpu is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def pose_cpu():
    """The processor of the pose runs: the last this run may use, for the consumers and the pose
    source alike, so that each run finds the same place and wake-ups between processors, whose
    cost varies with what else runs, are not in it."""
    return max(os.sched_getaffinity(0))


def pose_run(master, kind, rate, count, trace=None, cpu=None):
    """One consumer, one publisher, `count` poses at `rate`: the consumer's CPU for those poses
    (start-up excluded), its peak RSS, its system calls when traced, its lines when on a pty."""
    with pinned(cpu), connected(master, kind, rate, count) as (consumer, source, pid):
        tracer = Strace(pid, trace) if trace else None
        meter = CpuMeter(pid)
        source.go()
        source.wait_done(count / rate + 30.0)
        if kind == "console_pty":
            consumer.wait_lines(count, timeout=10.0)
        wait_quiet(pid)
        cpu = meter.stop()
        run = dict(cpu=cpu, per1000=cpu / count * 1000.0, hwm_mb=status_kib(pid, "VmHWM") / 1024.0,
                   seconds=source.t_last - source.t_first)
        if kind == "console_pty":
            run["lines"] = len(consumer.wait_lines(0, timeout=0))
        if tracer:
            run.update(tracer.finish())
        return run


def pair_run(master, first, rate, count, cpu):
    """The console and the baseline at once, on one processor with the pose source: both take the
    same poses at the same moments under the same load, so the machine's drift is in both alike.
    `first` connects first, and the publisher serves it first each pose, which costs the one
    served first more; the caller reverses the order every other round."""
    kinds = [first] + [k for k in ("console", "baseline") if k != first]
    consumers = {}
    with pinned(cpu):
        source = PoseSource(master, rate, count, subscribers=2)
    try:
        for kind in kinds:
            with pinned(cpu):
                consumers[kind] = start_consumer(master, kind)
            if kind == first:
                wait_quiet(consumers[kind].proc.pid)  # subscribed and connected before the other
        source.wait_connected()
        pids = [c.proc.pid for c in consumers.values()]
        wait_quiet(*pids)
        meters = {kind: CpuMeter(c.proc.pid) for kind, c in consumers.items()}
        source.go()
        source.wait_done(count / rate + 30.0)
        wait_quiet(*pids)
        runs = {}
        for kind, meter in meters.items():
            cpu_s = meter.stop()
            runs[kind] = dict(cpu=cpu_s, per1000=cpu_s / count * 1000.0, seconds=source.t_last - source.t_first,
                              hwm_mb=status_kib(consumers[kind].proc.pid, "VmHWM") / 1024.0)
        return runs
    finally:
        source.stop()
        for c in consumers.values():
            c.stop()


def pose_runs(master, peer, plan, work_dir):
    """Each rate of the plan: the console and the baseline side by side (pair_run), the console
    first in even rounds; then `rostopic echo` and the console on a pty alternately, each alone.
    Keyed by rate."""
    cpu = pose_cpu()
    measured = {}
    for p in plan["pose"]:
        rate, count = p["rate"], p["count"]
        pairs = []
        for rep in range(p["runs"]):
            first = "console" if rep % 2 == 0 else "baseline"
            log("  %d Hz, round %d: console and baseline, %s first" % (rate, rep + 1, first))
            pairs.append(pair_run(master, first, rate, count, cpu))
        alone = alternating(["echo", "console_pty"], p["side_runs"],
                            lambda kind, rep: pose_run(master, kind, rate, count, cpu=cpu), "%d Hz" % rate)
        measured[str(rate)] = dict(console=collect([r["console"] for r in pairs]),
                                   baseline=collect([r["baseline"] for r in pairs]),
                                   **{k: collect(v) for k, v in alone.items()})
    return measured


def strace_runs(master, peer, plan, work_dir):
    runs = alternating(["console", "baseline", "echo"], 1, lambda kind, rep: pose_run(
        master, kind, plan["strace_rate"], plan["strace_count"], trace=os.path.join(work_dir, "strace-%s.txt" % kind)),
        "strace at %d Hz" % plan["strace_rate"])
    return {k: v[0] for k, v in runs.items()}


# -- idle

def idle_run(master, kind, plan, trace=None):
    """CPU of a consumer with nothing to do (no keys, no poses) over the plan's idle seconds; with
    `trace`, then the system calls of its idle passes."""
    if kind == "console":
        node = Console(master).start()
        node.wait_started()
    else:
        node = Baseline(master)
    try:
        pid = node.proc.pid
        wait_quiet(pid)
        before = len(node.output) if kind == "console" else 0
        meter, t0 = CpuMeter(pid), time.monotonic()
        time.sleep(plan["idle_seconds"])
        cpu, seconds = meter.stop(), time.monotonic() - t0
        run = dict(cpu=cpu, seconds=seconds, percent=100.0 * cpu / seconds,
                   printed=len(node.output) - before if kind == "console" else 0)
        if trace:
            tracer = Strace(pid, trace)
            t0 = time.monotonic()
            time.sleep(plan["idle_trace_seconds"])
            traced = tracer.finish()
            traced["passes"] = (time.monotonic() - t0) / plan["period"]
            return run, traced
        return run, None
    finally:
        node.stop()


def idle(master, peer, plan, work_dir):
    """The idle runs of each program, and the traced passes of its first run (idle_trace)."""
    def take(kind, rep):
        return idle_run(master, kind, plan, os.path.join(work_dir, "strace-idle-%s.txt" % kind) if rep == 0 else None)
    runs = alternating(["console", "baseline"], plan["reps"], take, "idle")
    return {k: collect([run for run, _ in v]) for k, v in runs.items()}, {k: v[0][1] for k, v in runs.items()}


# -- keys

def keys(master, peer, plan, work_dir):
    """Each key typed at a random phase against the loop, timed until it arrives on mode_change."""
    mode_keys = "0123456789abcd"
    rng = random.Random(4)
    recorder = peer.recorder()
    latencies, wrong = [], 0
    try:
        with Console(master) as console:
            console.wait_started()
            recorder.wait_connected()
            for i in range(plan["keys"]):
                time.sleep(rng.uniform(0.0, 0.25))
                key = rng.choice(mode_keys)
                t = time.monotonic()
                console.type(key.encode())
                got = recorder.wait_count(i + 1, timeout=3.0)
                if len(got) <= i:
                    raise RuntimeError("key %d (%s) never arrived on mode_change" % (i, key))
                stamp, data = recorder.received[i]
                wrong += data != ord(key)
                latencies.append((stamp - t) * 1000.0)
    finally:
        recorder.close()
    return {"console": dict(latency_ms=latencies, wrong=wrong)}


# -- flood

def parse_flood_lines(chunks):
    """Assembles the pty chunks into pose lines: [(arrival time, sequence number)]."""
    lines, pending = [], b""
    for stamp, chunk in chunks:
        pending += chunk
        *complete, pending = pending.split(b"\n")
        # x is read in the console's number format; the flood stays below a million, so six
        # significant digits still tell every pose apart.
        for line in complete:
            m = POSE_LINE.match(line + b"\n")
            if m:
                lines.append((stamp, int(float(m.group(1)))))
    return lines


def split_passes(lines):
    """A pass writes its lines in one burst; the next burst is a period later."""
    passes = []
    for stamp, seq in lines:
        if not passes or stamp - passes[-1][-1][0] > 0.03:
            passes.append([])
        passes[-1].append((stamp, seq))
    return passes


def flooded_console(master, plan):
    """The console on a pty under the plan's flood: its output chunks, its RSS before and after,
    its CPU meanwhile, and the publisher's first and last stamps."""
    rate = plan["flood_rate"]
    count = int(rate * plan["flood_seconds"])
    with Console(master) as console:
        console.wait_started()
        source = PoseSource(master, rate, count)
        try:
            source.wait_connected()
            pid = console.proc.pid
            wait_quiet(pid)
            rss0, cpu0 = status_kib(pid, "VmRSS"), cpu_seconds(pid)
            source.go()
            source.wait_done(count / rate + 30.0)
            cpu = cpu_seconds(pid) - cpu0
            rss1 = status_kib(pid, "VmRSS")
            time.sleep(0.5)  # the last pass
            chunks = list(console.out.chunks)
        finally:
            source.stop()
    return chunks, rss0, rss1, cpu, source.t_first, source.t_last


def flood(master, peer, plan, work_dir):
    rate, count = plan["flood_rate"], int(plan["flood_rate"] * plan["flood_seconds"])
    chunks, rss0, rss1, cpu, t_first, t_last = flooded_console(master, plan)
    lines = parse_flood_lines(chunks)
    passes = split_passes(lines)
    duration = t_last - t_first

    def sent_by(t):
        return max(0, min(count, int((t - t_first) * rate) + 1))

    def in_flood(t):
        return t_first < t < t_last

    # The rank of each line when it was printed: how many newer messages had been published by
    # then (0: it was the newest). One of the newest 50 has rank 49 or less, give or take the
    # messages still on their way through the client library, allowed for here as 5 ms worth.
    ranks = [sent_by(t) - 1 - seq for t, seq in lines if in_flood(t)]
    slack = int(0.005 * rate)
    with open(os.path.join(work_dir, "flood-lines.dat"), "w") as out:
        out.writelines("%.6f %d\n" % (t - t_first, seq) for t, seq in lines)
    return {"console": dict(
        count=count, duration=duration, printed=len(lines),
        lines_per_s=sum(len(p) for p in passes if in_flood(p[0][0])) / duration,
        passes=[len(p) for p in passes], pass_times=[p[0][0] - t_first for p in passes],
        max_pass=max(len(p) for p in passes), ascending=all(a[1] < b[1] for a, b in zip(lines, lines[1:])),
        ranks=ranks, newest=sum(r <= plan["queue"] - 1 + slack for r in ranks), slack=slack,
        behind=[sent_by(p[-1][0]) - 1 - p[-1][1] for p in passes if in_flood(p[-1][0])],
        rss0_mb=rss0 / 1024.0, rss1_mb=rss1 / 1024.0, cpu_percent=100.0 * cpu / duration)}


# -- start-up

def console_startup(master):
    """ms from the console's exec to the arrival of the last byte of its start-up lines."""
    c = Console(master).start()
    try:
        c.wait_started()
        return (c.out.arrival(len(STARTUP) - 1) - c.started_at) * 1000.0
    finally:
        c.stop()


def echo_startup(master):
    """ms from starting `rostopic echo` until the master lists it as a subscriber."""
    t0 = time.monotonic()
    e = Echo(master)
    try:
        if not wait_until(lambda: master.subscribed("/amcl_pose"), 30.0, 0.002):
            raise RuntimeError("rostopic echo never subscribed")
        return (time.monotonic() - t0) * 1000.0
    finally:
        e.stop()


def startup(master, peer, plan, work_dir):
    def take(kind, rep):
        ms = console_startup(master) if kind == "console" else echo_startup(master)
        wait_until(lambda: not master.subscribed("/amcl_pose"), 10.0, 0.02)
        return ms
    runs = alternating(["console", "echo"], plan["startups"], take, "start-up")
    return {kind: {"ms": ms} for kind, ms in runs.items()}


# -- cost against rate

def sweep_point(master, kind, rate, seconds):
    """CPU while the poses come: a consumer that can't keep up has a backlog after it."""
    count = int(rate * seconds)
    with connected(master, kind, rate, count) as (consumer, source, pid):
        meter, t0 = CpuMeter(pid), time.monotonic()
        source.go()
        time.sleep(seconds)
        cpu, elapsed = meter.stop(), time.monotonic() - t0
        source.wait_done(60.0)
    sent_rate = count / max(source.t_last - source.t_first, 1e-6)
    return dict(sent_rate=[sent_rate], percent=[100.0 * cpu / elapsed])


def sweep(master, peer, plan, work_dir):
    """Each rate, keyed by rate: one run of each program, the order reversed at every other rate."""
    rates = plan["sweep_rates"]
    runs = alternating(["console", "baseline", "echo"], len(rates),
                       lambda kind, i: sweep_point(master, kind, rates[i], plan["sweep_seconds"]), "sweep")
    return {str(rate): {k: v[i] for k, v in runs.items()} for i, rate in enumerate(rates)}


# -- instructions, under callgrind

def profile_run(master, kind, plan, work_dir):
    """One pose run under callgrind; counters zeroed at the first pose and dumped after the last."""
    rate, count = plan["profile_rate"], plan["profile_count"]
    out = os.path.join(work_dir, "callgrind-%s.out" % kind)
    for old in [f for f in os.listdir(work_dir) if f.startswith("callgrind-%s.out" % kind)]:
        os.unlink(os.path.join(work_dir, old))
    consumer = start_consumer(master, kind, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
    source = PoseSource(master, rate, count)
    try:
        source.wait_connected(60.0)
        pid = consumer.proc.pid
        time.sleep(2.0)
        subprocess.run(["callgrind_control", "--zero", str(pid)], capture_output=True, timeout=60, check=True)
        t0 = time.monotonic()
        source.go()
        source.wait_done(count / rate + 60.0)
        time.sleep(1.0)  # the last pass under the emulation
        seconds = time.monotonic() - t0
        subprocess.run(["callgrind_control", "--dump", str(pid)], capture_output=True, timeout=60, check=True)
    finally:
        source.stop()
        consumer.stop()
    dumps = sorted(f for f in os.listdir(work_dir) if f.startswith("callgrind-%s.out." % kind))
    if not dumps:
        raise RuntimeError("callgrind wrote no dump of the %s" % kind)
    annotated = callgrind.annotate(os.path.join(work_dir, dumps[0]))
    return (callgrind.console_profile if kind == "console" else callgrind.baseline_profile)(annotated, seconds)


def profiles(master, peer, plan, work_dir):
    runs = alternating(["console", "baseline"], 1, lambda kind, rep: profile_run(master, kind, plan, work_dir),
                       "callgrind, %d poses at %d Hz" % (plan["profile_count"], plan["profile_rate"]))
    return {k: v[0] for k, v in runs.items()}


# -- the sizes of a run

SWEEP_RATES = [10, 50, 200, 500, 1000, 2000, 5000, 20000]


def plan(period, queue, scale=1.0, reps=3, smoke=False):
    """The full run, or every part of it shortened by `scale`; smoke: every measurement once, with
    small counts (that each still works, not what it finds). The pose runs of the console and the
    baseline come in rounds of two (each order once), 4 * reps rounds at each rate: compare judges
    their ratio, and six pairs of rounds a run are what its rank test needs to tell a 10 % change
    from the noise. `period` and `queue` are the console's."""
    if smoke:
        scale, reps = 0.05, 1

    def sized(full, short, least=1):
        return short if smoke else max(least, int(full * scale))
    rounds, alone = (2, 1) if smoke else (4 * reps, max(1, reps - 1))
    return dict(scale=scale, reps=reps, smoke=smoke, period=period, queue=queue,
                pose=[dict(rate=50, count=sized(200, 20, 20), runs=rounds, side_runs=alone),
                      dict(rate=400, count=sized(2000, 200, 100), runs=rounds, side_runs=alone)],
                strace_rate=400, strace_count=sized(2000, 100), idle_seconds=0.5 if smoke else 5 * scale,
                idle_trace_seconds=1.0 if smoke else 5.0, profile_rate=200, profile_count=sized(1000, 50),
                sweep_rates=list(SWEEP_RATES), sweep_seconds=0.5 if smoke else max(1.0, 1.2 * scale),
                keys=sized(150, 10, 20), flood_rate=2000, flood_seconds=0.5 if smoke else 10 * scale,
                startups=sized(5, 1, 3))


# Each measurement by its name in the results, in the order run.
MEASUREMENTS = [("pose", pose_runs), ("strace", strace_runs), ("idle", idle), ("keys", keys), ("flood", flood),
                ("startup", startup), ("sweep", sweep), ("profile", profiles)]


def measure_all(plan, work_dir, repo, binary):
    """Every measurement of the plan, in one private graph, with the run's metadata."""
    meta = results.metadata(repo, binary, plan, datetime.datetime.now(datetime.timezone.utc).isoformat(),
                            " ".join(console_command()))
    run = {}
    with Master() as master:
        peer = RosPeer(master)
        try:
            for name, take in MEASUREMENTS:
                log(name)
                run[name] = take(master, peer, plan, work_dir)
        finally:
            peer.shutdown()
    run["idle"], run["idle_trace"] = run["idle"]
    meta.update(finished=datetime.datetime.now(datetime.timezone.utc).isoformat(), load_end=os.getloadavg()[0])
    return dict(metadata=meta, **run)
