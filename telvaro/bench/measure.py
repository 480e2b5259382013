"""The measurements of a bench run, each small and returning its record. They run against one
private master; consumers that are compared run alternately, so that the load on the machine at
the time is much the same for both runs of a pair. Nothing here passes or fails on a figure."""

import os
import random
import subprocess
import sys
import time
import xmlrpc.client

from harness.console import Console
from harness.faults import Flood
from harness.output import POSE_LINE, STARTUP
from harness.process import wait_until
from harness.procfs import cpu_seconds, status_kib

from . import callgrind
from .programs import CpuMeter, Echo, Floor, Strace, connected, start_consumer, wait_quiet
from .records import (FloodRun, Idle, IdleRun, Keys, Plan, PoseRun, PoseRuns, Profiles, RatePlan, Startup, StraceRuns,
                      Sweep, SweepPoint)

T0 = time.monotonic()


def log(*args):
    print("%6.1f s " % (time.monotonic() - T0), *args, file=sys.stderr, flush=True)


def alternate(kinds, rep):
    return list(kinds) if rep % 2 == 0 else list(kinds)[::-1]


# -- CPU, memory and system calls per pose

def pose_run(master, kind, rate, count, trace=None):
    """One consumer, one publisher, `count` poses at `rate`: the consumer's CPU for those poses
    (start-up excluded), its peak RSS, its system calls when traced, its lines when on a pty."""
    with connected(master, kind, rate, count) as (consumer, flood, pid):
        tracer = Strace(pid, trace) if trace else None
        meter = CpuMeter(pid)
        flood.go()
        flood.wait_done(count / rate + 30.0)
        if kind == "console-pty":
            consumer.console.wait_lines(count, timeout=10.0)
        wait_quiet(pid)
        cpu = meter.stop()
        run = PoseRun(cpu=cpu, per1000=cpu / count * 1000.0, hwm_mb=status_kib(pid, "VmHWM") / 1024.0,
                      seconds=flood.t_last - flood.t_first)
        if kind == "console-pty":
            run.lines = len(consumer.console.wait_lines(0, timeout=0))
        if tracer:
            run.syscalls = tracer.finish()
        return run


def pose_runs(master, plan):
    """Each rate of the plan: console, floor, echo and console on a pty next to each other in
    every round."""
    measured = []
    kinds = ["console", "floor", "echo", "console-pty"]
    for p in plan.pose_runs:
        runs = {k: [] for k in kinds}
        for rep in range(p.runs):
            for kind in alternate(kinds, rep):
                log("  %d Hz, run %d: %s" % (p.rate, rep + 1, kind))
                runs[kind].append(pose_run(master, kind, p.rate, p.count))
        measured.append(PoseRuns(rate=p.rate, count=p.count, console=runs["console"], floor=runs["floor"],
                                 echo=runs["echo"], console_pty=runs["console-pty"]))
    return measured


def strace_runs(master, plan, work_dir):
    runs = {}
    for kind in ["console", "floor", "echo"]:
        log("  strace at %d Hz: %s" % (plan.strace_rate, kind))
        out = os.path.join(work_dir, "strace-%s.txt" % kind)
        runs[kind] = pose_run(master, kind, plan.strace_rate, plan.strace_count, trace=out)
    return StraceRuns(rate=plan.strace_rate, count=plan.strace_count, **runs)


# -- idle

def idle_run(master, kind, plan, trace=None):
    """CPU of a consumer with nothing to do (no keys, no poses) over the plan's idle seconds; with
    `trace`, then the system calls of its idle passes."""
    if kind == "console":
        node = Console(master).start()
        node.wait_started()
    else:
        node = Floor(master)
    try:
        pid = node.proc.pid
        wait_quiet(pid)
        before = len(node.output) if kind == "console" else 0
        meter, t0 = CpuMeter(pid), time.monotonic()
        time.sleep(plan.idle_seconds)
        cpu, seconds = meter.stop(), time.monotonic() - t0
        run = IdleRun(cpu=cpu, seconds=seconds, percent=100.0 * cpu / seconds,
                      printed=len(node.output) - before if kind == "console" else 0)
        if trace:
            tracer = Strace(pid, trace)
            t0 = time.monotonic()
            time.sleep(plan.idle_trace_seconds)
            run.syscalls = tracer.finish()
            run.passes = (time.monotonic() - t0) / plan.period
        return run
    finally:
        node.stop()


def idle(master, plan, work_dir):
    runs = {"console": [], "floor": []}
    for rep in range(plan.reps):
        for kind in alternate(["console", "floor"], rep):
            log("  idle, run %d: %s" % (rep + 1, kind))
            trace = os.path.join(work_dir, "strace-idle-%s.txt" % kind) if rep == 0 else None
            runs[kind].append(idle_run(master, kind, plan, trace))
    return Idle(seconds=plan.idle_seconds, **runs)


# -- keys

def keys(master, peer, plan):
    """Each key typed at a random phase against the loop, timed until it arrives on mode_change."""
    mode_keys = "0123456789abcd"
    rng = random.Random(4)
    recorder = peer.recorder()
    latencies, wrong = [], 0
    try:
        with Console(master) as console:
            console.wait_started()
            recorder.wait_connected()
            for i in range(plan.keys):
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
    return Keys(latencies=latencies, wrong=wrong)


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
    count = int(plan.flood_rate * plan.flood_seconds)
    with Console(master) as console:
        console.wait_started()
        flood = Flood(master, plan.flood_rate, count)
        try:
            flood.wait_connected()
            pid = console.proc.pid
            wait_quiet(pid)
            rss0, cpu0 = status_kib(pid, "VmRSS"), cpu_seconds(pid)
            flood.go()
            flood.wait_done(count / plan.flood_rate + 30.0)
            cpu = cpu_seconds(pid) - cpu0
            rss1 = status_kib(pid, "VmRSS")
            time.sleep(0.5)  # the last pass
            chunks = list(console.out.chunks)
        finally:
            flood.stop()
    return chunks, rss0, rss1, cpu, flood.t_first, flood.t_last


def flood(master, plan, work_dir):
    rate, count = plan.flood_rate, int(plan.flood_rate * plan.flood_seconds)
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
    return FloodRun(rate=rate, count=count, duration=duration, printed=len(lines),
                    lines_per_s=sum(len(p) for p in passes if in_flood(p[0][0])) / duration,
                    passes=[len(p) for p in passes], pass_times=[p[0][0] - t_first for p in passes],
                    max_pass=max(len(p) for p in passes),
                    ascending=all(a[1] < b[1] for a, b in zip(lines, lines[1:])),
                    ranks=ranks, newest=sum(r <= plan.queue - 1 + slack for r in ranks), slack=slack,
                    behind=[sent_by(p[-1][0]) - 1 - p[-1][1] for p in passes if in_flood(p[-1][0])],
                    rss0_mb=rss0 / 1024.0, rss1_mb=rss1 / 1024.0, cpu_percent=100.0 * cpu / duration)


# -- start-up

def subscribed(master, topic="/amcl_pose"):
    try:
        code, _, state = xmlrpc.client.ServerProxy(master.uri).getSystemState("/telvaro_bench")
    except (OSError, xmlrpc.client.Error):
        return False
    return code == 1 and any(t == topic and nodes for t, nodes in state[1])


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
        if not wait_until(lambda: subscribed(master), 30.0, 0.002):
            raise RuntimeError("rostopic echo never subscribed")
        return (time.monotonic() - t0) * 1000.0
    finally:
        e.stop()


def startup(master, plan):
    times = {"console": [], "echo": []}
    for rep in range(plan.startups):
        for kind in alternate(["console", "echo"], rep):
            times[kind].append(console_startup(master) if kind == "console" else echo_startup(master))
            wait_until(lambda: not subscribed(master), 10.0, 0.02)
    return Startup(**times)


# -- cost against rate

def sweep_point(master, kind, rate, seconds):
    """CPU while the poses come: a consumer that can't keep up has a backlog after it."""
    count = int(rate * seconds)
    with connected(master, kind, rate, count) as (consumer, flood, pid):
        meter, t0 = CpuMeter(pid), time.monotonic()
        flood.go()
        time.sleep(seconds)
        cpu, elapsed = meter.stop(), time.monotonic() - t0
        flood.wait_done(60.0)
    sent_rate = count / max(flood.t_last - flood.t_first, 1e-6)
    return SweepPoint(rate=rate, sent_rate=sent_rate, percent=100.0 * cpu / elapsed)


def sweep(master, plan):
    points = {k: [] for k in ["console", "floor", "echo"]}
    for i, rate in enumerate(plan.sweep_rates):
        for kind in alternate(["console", "floor", "echo"], i):
            log("  %s Hz: %s" % (rate or "flat out", kind))
            points[kind].append(sweep_point(master, kind, rate, plan.sweep_seconds))
    return Sweep(seconds=plan.sweep_seconds, **points)


# -- instructions, under callgrind

def profile_run(master, kind, plan, work_dir):
    """One pose run under callgrind; counters zeroed at the first pose and dumped after the last."""
    rate, count = plan.profile_rate, plan.profile_count
    out = os.path.join(work_dir, "callgrind-%s.out" % kind)
    for old in [f for f in os.listdir(work_dir) if f.startswith("callgrind-%s.out" % kind)]:
        os.unlink(os.path.join(work_dir, old))
    consumer = start_consumer(master, kind, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
    flood = Flood(master, rate, count)
    try:
        flood.wait_connected(60.0)
        pid = consumer.proc.pid
        time.sleep(2.0)
        subprocess.run(["callgrind_control", "--zero", str(pid)], capture_output=True, timeout=60, check=True)
        t0 = time.monotonic()
        flood.go()
        flood.wait_done(count / rate + 60.0)
        time.sleep(1.0)  # the last pass under the emulation
        seconds = time.monotonic() - t0
        subprocess.run(["callgrind_control", "--dump", str(pid)], capture_output=True, timeout=60, check=True)
    finally:
        flood.stop()
        consumer.stop()
    dumps = sorted(f for f in os.listdir(work_dir) if f.startswith("callgrind-%s.out." % kind))
    if not dumps:
        raise RuntimeError("callgrind wrote no dump of the %s" % kind)
    annotated = callgrind.annotate(os.path.join(work_dir, dumps[0]))
    return (callgrind.console_profile if kind == "console" else callgrind.floor_profile)(annotated, seconds)


def profiles(master, plan, work_dir):
    runs = {}
    for kind in ["console", "floor"]:
        log("  callgrind, %d poses at %d Hz: %s" % (plan.profile_count, plan.profile_rate, kind))
        runs[kind] = profile_run(master, kind, plan, work_dir)
    return Profiles(rate=plan.profile_rate, count=plan.profile_count, **runs)


# -- the sizes of a run

SWEEP_RATES = [10, 50, 200, 500, 1000, 2000, 5000, 20000]


def plan(scale=1.0, reps=3, period=0.1, queue=50):
    """The full run, or every part of it shortened by `scale`. 400 Hz gets more runs: its
    console / floor ratio is the tight one."""
    return Plan(scale=scale, reps=reps,
                pose_runs=[RatePlan(50, int(400 * scale), reps), RatePlan(400, int(6000 * scale), reps + 2)],
                strace_rate=400, strace_count=int(2000 * scale),
                idle_seconds=8 * scale, idle_trace_seconds=5.0,
                profile_rate=200, profile_count=int(1000 * scale),
                sweep_rates=list(SWEEP_RATES), sweep_seconds=max(1.0, 2.5 * scale),
                keys=max(20, int(150 * scale)), flood_rate=2000, flood_seconds=10 * scale,
                startups=max(3, int(7 * scale)), period=period, queue=queue)


def smoke_plan(period=0.1, queue=50):
    """Every measurement once, with small counts: that each still works, not what it finds."""
    return Plan(scale=0.05, reps=1, pose_runs=[RatePlan(50, 20, 1), RatePlan(400, 200, 1)],
                strace_rate=400, strace_count=100, idle_seconds=0.5, idle_trace_seconds=1.0,
                profile_rate=200, profile_count=50, sweep_rates=list(SWEEP_RATES), sweep_seconds=0.5,
                keys=10, flood_rate=2000, flood_seconds=0.5, startups=1, period=period, queue=queue, smoke=True)
