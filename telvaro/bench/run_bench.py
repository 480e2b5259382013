#!/usr/bin/python3
"""The benchmark suite behind `make bench`: what the console costs, measured side by side in the same
run, against a private master, with the floor (test_pose_floor: the console's subscription and loop
with nothing printed, the least a roscpp node spends on the job) and with `rostopic echo /amcl_pose`
(what an operator would run instead). Prints one table and writes it with the findings and three
plots to BENCHMARKS.md.

Not a test: nothing here passes or fails on a figure. Absolute numbers drift with the load on the
machine, so comparisons alternate the programs run by run and quote ratios of medians."""

import contextlib
import datetime
import math
import os
import pickle
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

from harness.console import Console
from harness.faults import FLOOD_BIN, Flood
from harness.graph import Master, RosPeer
from harness.output import POSE_LINE, STARTUP
from harness.process import REPO, stop_process, wait_until
from harness.procfs import cpu_seconds, status_kib, thread_cpu_ns, thread_status

WORK_DIR = os.path.join(REPO, "build", "bench", "results")
REPORT = os.path.join(REPO, "BENCHMARKS.md")
PLOT_DIR = os.path.join(REPO, "benchmarks")
PERIOD = 0.1  # the console's loop period
QUEUE = 50    # its incoming pose queue

FLOOR_BIN = os.path.join(os.path.dirname(FLOOD_BIN), "test_pose_floor")

# Sizes of the run; BENCH_SCALE below 1 shortens every part for a quick look (the report says so).
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
REPS = max(1, int(os.environ.get("BENCH_REPS", "3")))
# (Hz, messages, runs of each program); 400 Hz gets more runs: its console / floor ratio is the tight one.
POSE_RUNS = [(50, int(400 * SCALE), REPS), (400, int(6000 * SCALE), REPS + 2)]
STRACE_RUN = (400, int(2000 * SCALE))
IDLE_SECONDS = 8 * SCALE  # each of REPS runs, console and floor alternately
PROFILE_RUN = (200, int(1000 * SCALE))  # under callgrind, some 50 times slower than native
# Pose rates of the cost-against-rate plot, each held for SWEEP_SECONDS; the last is the flood.
SWEEP_RATES = [10, 50, 200, 500, 1000, 2000, 5000, 20000]
SWEEP_SECONDS = max(1.0, 2.5 * SCALE)
KEYS = max(20, int(150 * SCALE))
FLOOD = (2000, 10 * SCALE)  # Hz, seconds
STARTUPS = max(3, int(7 * SCALE))


T0 = time.monotonic()


def log(*args):
    print("%6.1f s " % (time.monotonic() - T0), *args, file=sys.stderr, flush=True)


# -- readings from /proc

def wait_quiet(pid, timeout=30.0):
    """Waits until the process has used no CPU for half a second: it has dealt with its input."""
    deadline = time.monotonic() + timeout
    time.sleep(0.3)
    last, still = cpu_seconds(pid), 0
    while time.monotonic() < deadline and still < 5:
        time.sleep(0.1)
        now = cpu_seconds(pid)
        still = still + 1 if now == last else 0
        last = now


class CpuMeter:
    """CPU time of all of a process's threads from now until stop(), to the nanosecond:
    /proc/PID/stat counts in 10 ms ticks, too coarse for a fraction of a second of CPU. rospy ends
    a connection's receive thread when the publisher goes, so the threads are sampled every 50 ms
    and one that has gone counts with its last reading (taken when it was idle, after the poses)."""

    def __init__(self, pid):
        self.pid = pid
        self.base = thread_cpu_ns(pid)
        self.seen = dict(self.base)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _update(self):
        try:
            for tid, ns in thread_cpu_ns(self.pid).items():
                self.seen[tid] = max(ns, self.seen.get(tid, 0))
        except OSError:
            pass

    def _sample(self):
        while not self.done.wait(0.05):
            self._update()

    def stop(self):
        self.done.set()
        self.thread.join(5.0)
        self._update()
        return sum(ns - self.base.get(tid, 0) for tid, ns in self.seen.items()) / 1e9


def median_range(values, fmt="%.3g"):
    if not values:
        return "n/a"
    if len(values) == 1:
        return fmt % values[0]
    return ("%s (%s–%s)" % (fmt, fmt, fmt)) % (statistics.median(values), min(values), max(values))


def percentile(sorted_values, p):
    k = (len(sorted_values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


# -- the programs under comparison

class Echo:
    """`rostopic echo /amcl_pose`, stdout to /dev/null: what an operator would run instead. It gets
    the operator's environment: without the harness's PYTHONUNBUFFERED, which would cost it a write
    per message that its own buffering saves."""

    def __init__(self, master):
        self.err = tempfile.TemporaryFile()
        env = master.env()
        env.pop("PYTHONUNBUFFERED", None)
        self.proc = subprocess.Popen(["rostopic", "echo", "/amcl_pose"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                     start_new_session=True)

    def stop(self):
        stop_process(self.proc)
        self.err.close()


class ConsoleRun:
    def __init__(self, master, stdout, prefix=()):
        self.console = Console(master, stdout=stdout, prefix=prefix).start()
        self.proc = self.console.proc

    def stop(self):
        self.console.stop()


class Floor:
    """The floor node, stdout to /dev/null like the console's; it prints nothing anyway."""

    def __init__(self, master, prefix=()):
        self.proc = subprocess.Popen(list(prefix) + [FLOOR_BIN], env=master.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        stop_process(self.proc)


class Strace:
    """strace -c -f attached to every thread of a running process."""

    def __init__(self, pid, out):
        self.out = out
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
        args = ["strace", "-c", "-f", "-o", out]
        for tid in tids:
            args += ["-p", str(tid)]
        self.tids = tids
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        traced = lambda: all(thread_status(pid, t, "TracerPid") != "0" for t in tids)  # noqa: E731
        if not wait_until(traced, 10.0, 0.05):
            raise RuntimeError("strace did not attach")

    def finish(self):
        stop_process(self.proc, timeout=20.0)
        calls, errors, total = {}, {}, 0
        with open(self.out) as f:
            for line in f:
                words = line.split()
                if len(words) >= 5 and re.match(r"^[\d.]+$", words[0]):
                    if words[-1] == "total":
                        total = int(words[3])
                    else:
                        calls[words[-1]] = int(words[3])
                        errors[words[-1]] = int(words[4]) if len(words) == 6 else 0
        return total, calls, errors


def start_consumer(master, kind, prefix=()):
    if kind == "echo":
        return Echo(master)
    if kind == "floor":
        return Floor(master, prefix)
    return ConsoleRun(master, "pty" if kind == "console-pty" else "devnull", prefix)


@contextlib.contextmanager
def connected(master, kind, rate, count):
    """A consumer and a publisher of `count` poses at `rate`, linked and quiet, ready for go();
    both stopped afterwards. Yields (consumer, flood, the consumer's pid)."""
    consumer = start_consumer(master, kind)
    flood = Flood(master, rate, count)
    try:
        flood.wait_connected()
        wait_quiet(consumer.proc.pid)
        yield consumer, flood, consumer.proc.pid
    finally:
        flood.stop()
        consumer.stop()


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
        result = dict(cpu=cpu, per1000=cpu / count * 1000.0, hwm_mb=status_kib(pid, "VmHWM") / 1024.0,
                      seconds=flood.t_last - flood.t_first)
        if kind == "console-pty":
            result["lines"] = len(consumer.console.wait_lines(0, timeout=0))
        if tracer:
            result["syscalls"] = tracer.finish()
        return result


# -- the parts of the suite

def bench_cpu(master, results):
    # Console and floor next to each other in every round, so that the load on the machine at the
    # time is much the same for the two runs of a pair.
    kinds = ["console", "floor", "echo", "console-pty"]
    for rate, count, reps in POSE_RUNS:
        runs = {k: [] for k in kinds}
        for rep in range(reps):
            order = kinds if rep % 2 == 0 else kinds[::-1]
            for kind in order:
                log("  %d Hz, run %d: %s" % (rate, rep + 1, kind))
                runs[kind].append(pose_run(master, kind, rate, count))
        results["cpu", rate] = runs
    rate, count = STRACE_RUN
    for kind in ["console", "floor", "echo"]:
        log("  strace at %d Hz: %s" % (rate, kind))
        out = os.path.join(WORK_DIR, "strace-%s.txt" % kind)
        results["strace", kind] = pose_run(master, kind, rate, count, trace=out)


def idle_run(master, kind, trace=None):
    """CPU of a consumer with nothing to do (no keys, no poses) over IDLE_SECONDS; with `trace`,
    then the system calls of its idle passes over five seconds."""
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
        time.sleep(IDLE_SECONDS)
        cpu, seconds = meter.stop(), time.monotonic() - t0
        result = dict(cpu=cpu, seconds=seconds, percent=100.0 * cpu / seconds,
                      printed=len(node.output) - before if kind == "console" else 0)
        if trace:
            tracer = Strace(pid, trace)
            t0 = time.monotonic()
            time.sleep(5.0)
            total, calls, _ = tracer.finish()
            result["syscalls"] = dict(passes=(time.monotonic() - t0) / PERIOD, total=total, calls=calls)
        return result
    finally:
        node.stop()


def bench_idle(master, results):
    runs = {"console": [], "floor": []}
    for rep in range(REPS):
        for kind in (["console", "floor"] if rep % 2 == 0 else ["floor", "console"]):
            log("  idle, run %d: %s" % (rep + 1, kind))
            trace = os.path.join(WORK_DIR, "strace-idle-%s.txt" % kind) if rep == 0 else None
            runs[kind].append(idle_run(master, kind, trace))
    results["idle_runs"] = runs
    c = runs["console"]
    cpu, seconds = sum(r["cpu"] for r in c), sum(r["seconds"] for r in c)
    results["idle"] = dict(cpu=cpu, seconds=seconds, percent=100.0 * cpu / seconds,
                           printed=sum(r["printed"] for r in c))
    results["idle_syscalls"] = c[0]["syscalls"]
    results["idle_syscalls_floor"] = runs["floor"][0]["syscalls"]


# -- where the console spends above the floor: instruction counts under callgrind

def callgrind_functions(out):
    """Inclusive instruction counts from a callgrind profile: {function: Ir} for whole functions
    and {(function, caller): Ir} for the calls made from inlined code, which callgrind_annotate
    lists under the inlining function with the header the code came from."""
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=yes", "--tree=calling",
                           "--threshold=100", out], capture_output=True, text=True, check=True).stdout
    totals, blocks, current = {}, {}, None
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+([*>])\s+(\S+?):(.+?)(?: \((\d[\d,]*)x\))?(?: \[.*\])?$", line)
        if not m:
            if not line.strip():
                current = None
            continue
        ir, mark, where, fn = int(m.group(1).replace(",", "")), m.group(2), m.group(3), m.group(4)
        if mark == "*":
            current = (where, fn)
            blocks[current] = {"": ir}
            if where.endswith(".cpp") or where == "???" or where.endswith(".c"):
                totals[fn] = max(totals.get(fn, 0), ir)
        elif current is not None:
            blocks[current][fn] = blocks[current].get(fn, 0) + ir
    total = int(re.search(r"^\s*([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))
    return total, totals, blocks


def profile_run(master, kind, rate, count):
    """One pose run under callgrind; counters zeroed at the first pose and dumped after the last."""
    out = os.path.join(WORK_DIR, "callgrind-%s.out" % kind)
    for old in [f for f in os.listdir(WORK_DIR) if f.startswith("callgrind-%s.out" % kind)]:
        os.unlink(os.path.join(WORK_DIR, old))
    prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    consumer = start_consumer(master, kind, prefix)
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
    dumps = sorted(f for f in os.listdir(WORK_DIR) if f.startswith("callgrind-%s.out." % kind))
    return dict(seconds=seconds, profile=callgrind_functions(os.path.join(WORK_DIR, dumps[0])))


def bench_profile(master, results):
    rate, count = PROFILE_RUN
    for kind in ["console", "floor"]:
        log("  callgrind, %d poses at %d Hz: %s" % (count, rate, kind))
        results["profile", kind] = profile_run(master, kind, rate, count)


# -- cost against rate

def bench_sweep(master, results):
    points = {k: [] for k in ["console", "floor", "echo"]}
    for rate in SWEEP_RATES:
        count = int(rate * SWEEP_SECONDS)
        for kind in (["console", "floor", "echo"] if len(points["echo"]) % 2 == 0 else ["echo", "floor", "console"]):
            log("  %s Hz: %s" % (rate or "flat out", kind))
            with connected(master, kind, rate, count) as (consumer, flood, pid):
                # CPU while the poses come: a consumer that can't keep up has a backlog after it.
                meter, t0 = CpuMeter(pid), time.monotonic()
                flood.go()
                time.sleep(SWEEP_SECONDS)
                cpu, seconds = meter.stop(), time.monotonic() - t0
                flood.wait_done(60.0)
            sent_rate = count / max(flood.t_last - flood.t_first, 1e-6)
            points[kind].append(dict(rate=rate, sent_rate=sent_rate, percent=100.0 * cpu / seconds))
    results["sweep"] = points


def bench_keys(master, peer, results):
    keys = "0123456789abcd"
    rng = random.Random(4)
    recorder = peer.recorder()
    latencies, wrong = [], 0
    with Console(master) as console:
        console.wait_started()
        recorder.wait_connected()
        for i in range(KEYS):
            time.sleep(rng.uniform(0.0, 0.25))  # a random phase against the loop
            key = rng.choice(keys)
            t = time.monotonic()
            console.type(key.encode())
            got = recorder.wait_count(i + 1, timeout=3.0)
            if len(got) <= i:
                raise RuntimeError("key %d (%s) never arrived on mode_change" % (i, key))
            stamp, data = recorder.received[i]
            wrong += data != ord(key)
            latencies.append((stamp - t) * 1000.0)
    recorder.close()
    results["keys"] = dict(latencies=latencies, wrong=wrong)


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


def bench_flood(master, results):
    rate, seconds = FLOOD
    count = int(rate * seconds)
    with Console(master) as console:
        console.wait_started()
        flood = Flood(master, rate, count)
        try:
            flood.wait_connected()
            pid = console.proc.pid
            wait_quiet(pid)
            rss0, cpu0 = status_kib(pid, "VmRSS"), cpu_seconds(pid)
            flood.go()
            flood.wait_done(count / rate + 30.0)
            cpu = cpu_seconds(pid) - cpu0
            rss1 = status_kib(pid, "VmRSS")
            time.sleep(0.5)  # the last pass
            chunks = list(console.out.chunks)
        finally:
            flood.stop()
    lines = parse_flood_lines(chunks)
    # A pass writes its lines in one burst; the next burst is a period later.
    passes = []
    for stamp, seq in lines:
        if not passes or stamp - passes[-1][-1][0] > 0.03:
            passes.append([])
        passes[-1].append((stamp, seq))
    duration = flood.t_last - flood.t_first
    sent_by = lambda t: max(0, min(count, int((t - flood.t_first) * rate) + 1))  # noqa: E731
    ascending = all(a[1] < b[1] for a, b in zip(lines, lines[1:]))
    # The rank of each line when it was printed: how many newer messages had been published by then
    # (0: it was the newest). One of the newest 50 has rank 49 or less, give or take the messages still
    # on their way through the client library, allowed for here as 5 ms worth.
    ranks = [sent_by(t) - 1 - seq for t, seq in lines if flood.t_first < t < flood.t_last]
    slack = int(0.005 * rate)
    newest = sum(r <= QUEUE - 1 + slack for r in ranks)
    # Of the pass's last line: a pass ends at the newest message.
    behind = [sent_by(p[-1][0]) - 1 - p[-1][1] for p in passes if flood.t_first < p[-1][0] < flood.t_last]
    with open(os.path.join(WORK_DIR, "flood-lines.dat"), "w") as out:
        out.writelines("%.6f %d\n" % (t - flood.t_first, seq) for t, seq in lines)
    in_flood = [len(p) for p in passes if flood.t_first < p[0][0] < flood.t_last]
    results["flood"] = dict(rate=rate, count=count, duration=duration, printed=len(lines),
                            lines_per_s=sum(in_flood) / duration, passes=[len(p) for p in passes],
                            max_pass=max(len(p) for p in passes), ascending=ascending, ranks=ranks, newest=newest, slack=slack,
                            behind=behind, rss0_mb=rss0 / 1024.0, rss1_mb=rss1 / 1024.0,
                            cpu_percent=100.0 * cpu / duration,
                            pass_times=[p[0][0] - flood.t_first for p in passes])


def subscribed(master, topic="/amcl_pose"):
    try:
        code, _, state = xmlrpc.client.ServerProxy(master.uri).getSystemState("/telvaro_bench")
    except (OSError, xmlrpc.client.Error):
        return False
    return code == 1 and any(t == topic and nodes for t, nodes in state[1])


def bench_startup(master, results):
    console_times, echo_times = [], []
    for rep in range(STARTUPS):
        for kind in (["console", "echo"] if rep % 2 == 0 else ["echo", "console"]):
            if kind == "console":
                c = Console(master).start()
                try:
                    c.wait_started()
                    done = next(t for t, _ in _prefix_times(c.out.chunks, len(STARTUP)))
                    console_times.append((done - c.started_at) * 1000.0)
                finally:
                    c.stop()
            else:
                t0 = time.monotonic()
                e = Echo(master)
                try:
                    if not wait_until(lambda: subscribed(master), 30.0, 0.002):
                        raise RuntimeError("rostopic echo never subscribed")
                    echo_times.append((time.monotonic() - t0) * 1000.0)
                finally:
                    e.stop()
            wait_until(lambda: not subscribed(master), 10.0, 0.02)
    results["startup"] = dict(console=console_times, echo=echo_times)


def _prefix_times(chunks, length):
    """Arrival time of the chunk that completed the first `length` bytes."""
    total = 0
    for stamp, chunk in list(chunks):
        total += len(chunk)
        if total >= length:
            yield stamp, total


# -- the report

def plots(results):
    os.makedirs(PLOT_DIR, exist_ok=True)
    lat = sorted(results["keys"]["latencies"])
    bound = results["bound_ms"]
    with open(os.path.join(WORK_DIR, "latency.dat"), "w") as f:
        for i, v in enumerate(lat):
            f.write("%.4f %.3f\n" % (v, 100.0 * (i + 1) / len(lat)))
    flood = results["flood"]
    with open(os.path.join(WORK_DIR, "passes.dat"), "w") as f:
        for t, n in zip(flood["pass_times"], flood["passes"]):
            f.write("%.4f %d\n" % (t, n))
    script = """
set terminal pngcairo size 640,400 font "sans,10" noenhanced
set grid
set output "{plots}/key_latency.png"
set title "Key latency: write to the pty until mode_change arrives ({n} keys)"
set xlabel "latency (ms)"; set ylabel "keys at or below (%)"
set yrange [0:105]; set xrange [0:{xmax}]
set arrow from {bound},0 to {bound},105 nohead lw 2 lc rgb "red"
set label "bound {bound:.1f} ms" at {bound},50 right offset -1,0 tc rgb "red"
plot "{work}/latency.dat" using 1:2 with steps lw 2 title "measured"
unset arrow; unset label
set output "{plots}/flood_passes.png"
set title "Lines printed per pass, {rate} Hz flood for {secs:.0f} s"
set xlabel "time since the first pose (s)"; set ylabel "lines in the pass"
set yrange [0:60]; set xrange [*:*]
plot "{work}/passes.dat" using 1:2 with impulses lw 1 title "lines per pass", \\
     50 with lines lw 2 lc rgb "red" title "queue size 50"
""".format(plots=PLOT_DIR, work=WORK_DIR, n=len(lat), bound=bound, xmax=max(lat[-1] * 1.1, bound * 1.2),
           rate=flood["rate"], secs=flood["duration"])
    sweep = results["sweep"]
    for kind, points in sweep.items():
        with open(os.path.join(WORK_DIR, "sweep-%s.dat" % kind), "w") as f:
            for pt in points:
                f.write("%.1f %.4f\n" % (pt["sent_rate"], pt["percent"]))
    top_rate = max(pt["sent_rate"] for pts in sweep.values() for pt in pts)
    script += """
set output "{plots}/cost_vs_rate.png"
set title "CPU while poses come at a rate, {secs:.1f} s at each rate"
set xlabel "poses published per second"; set ylabel "CPU (% of one core)"
set logscale xy; set xrange [7:{xmax:.0f}]; set yrange [0.1:200]; set key top left; set xtics format "%.0f"
set arrow from {cap},0.1 to {cap},200 nohead dt 2 lc rgb "gray40"
set label "500 lines a second:\\nthe console's ceiling" at {cap},0.25 left offset 0.5,0 tc rgb "gray40"
plot "{work}/sweep-console.dat" using 1:2 with linespoints lw 2 pt 7 title "console", \\
     "{work}/sweep-floor.dat" using 1:2 with linespoints lw 2 pt 5 title "floor (no output, no key poll)", \\
     "{work}/sweep-echo.dat" using 1:2 with linespoints lw 2 pt 9 title "rostopic echo"
""".format(plots=PLOT_DIR, work=WORK_DIR, secs=SWEEP_SECONDS, xmax=top_rate * 1.5, cap=QUEUE / PERIOD)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def ratio_range(num, den, key):
    """Median and range of the run-by-run ratios of two programs' runs made next to each other."""
    return median_range([a[key] / max(b[key], 1e-12) for a, b in zip(num, den)], "%.2f") + "×"


def breakdown(results):
    """Instructions per pose the console spends above the floor, split by where they go."""
    rate, count = PROFILE_RUN
    c_total, c_fn, c_blocks = results["profile", "console"]["profile"]
    f_total, f_fn, _ = results["profile", "floor"]["profile"]
    callback = next(v for k, v in c_fn.items() if k.startswith("map_show::map_callback"))
    floor_callback = next(v for k, v in f_fn.items() if k.startswith("pose_callback"))
    parts = dict(formatting=0, numbers=0, write=0, heading=0)
    for (where, fn), calls in c_blocks.items():
        if not fn.startswith("map_show::map_callback"):
            continue
        if "/tf/" in where:
            parts["heading"] += calls[""]
        for callee, ir in calls.items():
            if "_M_insert<double>" in callee or "__ostream_insert" in callee:
                parts["formatting"] += ir
                parts["numbers"] += ir if "_M_insert<double>" in callee else 0
            elif "ostream::flush()" in callee or "ostream::put(char)" in callee:
                parts["write"] += ir
    poll = next((v for k, v in c_fn.items() if k.startswith("kbhit")), 0)
    seconds = results["profile", "console"]["seconds"]
    passes = seconds / PERIOD
    per = lambda v: v / count  # noqa: E731
    above = per(c_total) - per(f_total)
    return dict(rate=rate, count=count, console=per(c_total), floor=per(f_total), above=above,
                callback=per(callback), floor_callback=per(floor_callback),
                formatting=per(parts["formatting"]), numbers=per(parts["numbers"]), write=per(parts["write"]),
                heading=per(parts["heading"]), poll_pass=poll / passes, poll=poll / passes / (rate * PERIOD),
                rest_callback=per(callback - parts["formatting"] - parts["write"] - parts["heading"]))


def report(results, started, finished, load0, load1):
    cpu = {rate: results["cpu", rate] for rate, _, _ in POSE_RUNS}
    med = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    rows = []
    row = lambda *cells: rows.append("| " + " | ".join(cells) + " |")  # noqa: E731
    row("Figure", "console", "floor", "`rostopic echo`", "console / floor", "echo / console", "note")
    row("---", "---", "---", "---", "---", "---", "---")
    for rate, count, reps in POSE_RUNS:
        runs = cpu[rate]
        c, fl, e, p = runs["console"], runs["floor"], runs["echo"], runs["console-pty"]
        row("CPU s per 1000 poses, %d Hz, stdout /dev/null" % rate, median_range([r["per1000"] for r in c]),
            median_range([r["per1000"] for r in fl]), median_range([r["per1000"] for r in e]),
            ratio_range(c, fl, "per1000"), ratio_range(e, c, "per1000"),
            "%d poses a run, %d runs each" % (count, reps))
        row("CPU s per 1000 poses, %d Hz, stdout a pty" % rate, median_range([r["per1000"] for r in p]), "", "",
            ratio_range(p, fl, "per1000"), "",
            "pty / null %s; printed %s of %d" % (ratio_range(p, c, "per1000"),
                                                median_range([r["lines"] for r in p], "%d"), count))
    for rate, _, _ in POSE_RUNS:
        c, fl, e = cpu[rate]["console"], cpu[rate]["floor"], cpu[rate]["echo"]
        row("Peak RSS (MiB), %d Hz run" % rate, median_range([r["hwm_mb"] for r in c], "%.1f"),
            median_range([r["hwm_mb"] for r in fl], "%.1f"), median_range([r["hwm_mb"] for r in e], "%.1f"),
            ratio_range(c, fl, "hwm_mb"), ratio_range(e, c, "hwm_mb"), "VmHWM")
    rate, count = STRACE_RUN
    sc, sf, se = results["strace", "console"], results["strace", "floor"], results["strace", "echo"]
    row("System calls per pose, %d Hz" % rate, "%.2f" % (sc["syscalls"][0] / count),
        "%.2f" % (sf["syscalls"][0] / count), "%.2f" % (se["syscalls"][0] / count),
        "%.2f×" % (sc["syscalls"][0] / max(sf["syscalls"][0], 1)),
        "%.2f×" % (se["syscalls"][0] / max(sc["syscalls"][0], 1)),
        "strace -c -f, %d poses, one run each" % count)
    idle = results["idle"]
    ic, icf = results["idle_syscalls"], results["idle_syscalls_floor"]
    irc, irf = results["idle_runs"]["console"], results["idle_runs"]["floor"]
    row("Idle CPU, no keys, no poses (% of a core)", median_range([r["percent"] for r in irc], "%.3f"),
        median_range([r["percent"] for r in irf], "%.3f"), "", ratio_range(irc, irf, "percent"), "",
        "%d runs of %.0f s each; console printed %d bytes" % (len(irc), IDLE_SECONDS, idle["printed"]))
    row("System calls per idle pass", "%.1f" % (ic["total"] / ic["passes"]), "%.1f" % (icf["total"] / icf["passes"]),
        "", "%.2f×" % ((ic["total"] / ic["passes"]) / max(icf["total"] / icf["passes"], 1e-9)), "",
        "strace -c -f, 5 s")
    b = breakdown(results)
    row("Instructions per pose (callgrind), %d Hz" % b["rate"], "%.0f" % b["console"], "%.0f" % b["floor"], "",
        "%.2f×" % (b["console"] / b["floor"]), "", "user space, all threads, %d poses; %.0f above the floor"
        % (b["count"], b["above"]))
    lat = sorted(results["keys"]["latencies"])
    row("Key latency p50 / p95 / p99 / max (ms)",
        " / ".join("%.1f" % v for v in (percentile(lat, 50), percentile(lat, 95), percentile(lat, 99), lat[-1])),
        "", "", "", "", "bound %.1f ms; %d keys, %d over the bound, %d wrong" % (
            results["bound_ms"], len(lat), sum(v > results["bound_ms"] for v in lat), results["keys"]["wrong"]))
    f = results["flood"]
    row("Flood %d Hz for %.1f s: lines per second" % (f["rate"], f["duration"]), "%.0f" % f["lines_per_s"],
        "", "", "", "", "ceiling %d a second (%d a pass)" % (QUEUE / PERIOD, QUEUE))
    lag, ranks = sorted(f["behind"]), sorted(f["ranks"])
    verdict = f["ascending"] and f["max_pass"] <= QUEUE and f["newest"] == len(ranks)
    row("Flood: every line one of the newest 50 at its pass", "yes" if verdict else "NO", "", "", "", "",
        "%d of %d lines ranked ≤ %d + %d in transit (rank = newer messages already published when the "
        "line was printed): median %d, p99 %d, max %d; largest pass %d lines; lines in publishing order: %s; "
        "a pass's last line behind the newest: median %d, max %d" % (
            f["newest"], len(ranks), QUEUE - 1, f["slack"], percentile(ranks, 50), percentile(ranks, 99),
            ranks[-1], f["max_pass"], "yes" if f["ascending"] else "NO", percentile(lag, 50), lag[-1]))
    row("Flood: RSS start → end (MiB)", "%.1f → %.1f" % (f["rss0_mb"], f["rss1_mb"]), "", "", "", "", "VmRSS")
    row("Flood: CPU", "%.1f %% of a core" % f["cpu_percent"], "", "", "", "", "%d poses published" % f["count"])
    s = results["startup"]
    row("Start-up (ms): console exec → prompt; echo exec → subscribed", median_range(s["console"], "%.0f"), "",
        median_range(s["echo"], "%.0f"), "", "%.1f×" % (statistics.median(s["echo"]) / statistics.median(s["console"])),
        "%d runs each, master already running" % len(s["console"]))
    table = "\n".join(rows)

    def top(calls, count, n=8, errors=None):
        items = sorted(calls.items(), key=lambda kv: -kv[1])[:n]
        return ", ".join("`%s` %.2f%s" % (name, v / count, " (%.2f failed)" % (errors[name] / count)
                                          if errors and errors.get(name, 0) / count >= 0.005 else "") for name, v in items)

    def extra_calls(a, b, count):
        """Calls per pose that `a` makes beyond `b`, by name."""
        names = sorted(set(a) | set(b), key=lambda n: -(a.get(n, 0) - b.get(n, 0)))
        return ", ".join("`%s` %+.2f" % (n, (a.get(n, 0) - b.get(n, 0)) / count) for n in names
                         if abs(a.get(n, 0) - b.get(n, 0)) / count >= 0.05)

    per_pass = ic["total"] / ic["passes"]
    per_pass_floor = icf["total"] / icf["passes"]
    c400, c50 = cpu[400], cpu[50]
    sweep = results["sweep"]
    sw = {k: {pt["rate"]: pt for pt in pts} for k, pts in sweep.items()}
    flat = {k: sw[k][SWEEP_RATES[-1]] for k in sw}
    header = """# Benchmarks

Generated by `make bench` on {date} on a machine with {cores} cores ({pinned}); every figure below
was measured in this one run ({minutes:.1f} minutes, load average {load0} at the start and {load1} at
the end).
{scale}Build and test machines are shared and their load varies (see the load average), so the
absolute numbers are noisy; what counts are the ratios, measured side by side. Three programs take
the same poses from the same native publisher (`telvaro/test/pose_flood.cpp`) through the same
private master, one at a time and alternately, run by run:

- the console;
- the **floor** (`telvaro/bench/pose_floor.cpp`): a roscpp node with the console's subscription
  (`amcl_pose`, queue 50, default transport hints), its `mode_change` publisher and its 10 Hz
  `spinOnce` loop, whose callback only reads one field: no output and no key poll. It is what any
  roscpp node spends on the job, the least the console could cost without leaving the client
  library;
- `rostopic echo /amcl_pose`, what an operator would run instead.

Each cell gives the median with the minimum–maximum of the runs in brackets. A ratio is taken run by
run, between the two runs made next to each other in the same round, and given as the median and
range of those ratios.

CPU is the time on a processor of all the process's threads (the scheduler's nanosecond counters in
`/proc/PID/task/*/schedstat`), counted from the moment the subscriber is connected and quiet until
it has gone quiet again after the last pose, so start-up is not in it. `rostopic echo` writes to
/dev/null in every run and runs with the operator's environment (no PYTHONUNBUFFERED). Raw data,
the strace summaries and the callgrind profiles are left in `build/bench/results/`.

""".format(date=started.strftime("%Y-%m-%d %H:%M UTC"), cores=os.cpu_count(),
           pinned=("pinned to %d of them" % len(os.sched_getaffinity(0))) if len(os.sched_getaffinity(0)) < os.cpu_count()
           else "all of them available",
           minutes=(finished - started).total_seconds() / 60.0, load0=load0, load1=load1,
           scale="" if SCALE == 1 and REPS >= 3 else
           "**Shortened run** (BENCH_SCALE=%g, BENCH_REPS=%d): figures are indicative only.\n\n" % (SCALE, REPS))
    sc_calls, sc_err = sc["syscalls"][1], sc["syscalls"][2]
    sf_calls = sf["syscalls"][1]
    r400 = statistics.median(a["per1000"] / b["per1000"] for a, b in zip(c400["console"], c400["floor"]))
    r50 = statistics.median(a["per1000"] / b["per1000"] for a, b in zip(c50["console"], c50["floor"]))
    above400 = med(c400["console"], "per1000") - med(c400["floor"], "per1000")
    findings = """
![Key latency against the bound](benchmarks/key_latency.png)
![Lines per pass during the flood](benchmarks/flood_passes.png)
![CPU against the pose rate](benchmarks/cost_vs_rate.png)

## Findings

- **The console against the floor.** At 400 Hz the console needs {c400:.3g} s of CPU per 1000 poses,
  the floor {f400:.3g} s: the console is at {r400:.2f}× the floor (median of the paired runs; the
  range is in the table), {above400_us:+.1f} µs a pose. At 50 Hz the ratio is {r50:.2f}×; per pose both
  pay more there for their loop and the client library's timers, which run whether poses come or
  not. Peak memory is the floor's plus {rss_d:.1f} MiB (median, 400 Hz runs). `rostopic echo` is
  several times either: the native client
  deserialises a pose in place, while `rostopic echo` runs the Python client (the message decoded
  into Python objects) and renders all 36 covariance values and the header as YAML text.
- **Where the console spends above the floor**, in instructions per pose at {prate} Hz under callgrind
  (user space, all threads; the kernel's share is in the system calls below). The console runs
  {ci:.0f} instructions a pose, the floor {fi:.0f}: {above:.0f} more. Of these the callback is
  {cb:.0f} (the floor's callback {fcb:.0f}), and the client library's part (receiving, queueing and
  deserialising) is the same in both. The callback splits into:
  - the line's formatting: {fmt:.0f} ({fmt_pct:.0f} %), of it {nums:.0f} for the three `double`
    conversions of the stream's default format (`std::num_put`, through `vsnprintf`) and the rest
    for copying in the fixed text;
  - its write and flush: {wr:.0f} ({wr_pct:.0f} %) in user space (`std::endl`: the newline and
    `fflush`), plus one `write` system call a pose;
  - the heading (`tf::getYaw`: the quaternion to a rotation matrix, then `atan2` and `asin`):
    {hd:.0f} ({hd_pct:.0f} %);
  - the rest of the callback (the shared pointer, the NaN test, the factor): {rest:.0f}.
  - The key poll is paid per pass, not per pose: {poll_pass:.0f} instructions in user space a pass
    ({poll:.1f} a pose at {prate} Hz), plus its twelve system calls (below).
  Two of these are the console's defined behaviour and stay: the write and flush (one flushed line
  per pose, so that every line is seen at once, also when stdout is not a terminal) and the poll's
  terminal round trips (line editing and echo off for the one read and back at once, every pass). What could still be
  cut without changing a byte or a message is the formatting: the three numbers could be converted
  by hand-written code that prints exactly what `%g` with 6 digits prints, or the line built in one
  buffer and handed to stdio at once; that would save part of the {fmt:.0f} instructions of the
  stream formatting ({fmt_share:.0f} % of the console's user-space instructions a pose), for code
  that has to match the stream's rounding digit for digit. It is hardly worth it: in CPU time the
  whole console is {r400:.2f}× the floor at 400 Hz, {above400_us:+.1f} µs a pose, and most of what a pose
  costs either program is outside these instruction counts (the kernel's socket reads and
  wake-ups, which the system calls below show to be the same for both).
- **System calls per pose.** The console makes {sc_pose:.2f} a pose, the floor {sf_pose:.2f} and
  `rostopic echo` {se_pose:.2f}. Beyond the floor the console makes {extra}: the one `write` of the
  flushed line, and the key poll's calls spread over the poses of a pass. Per pose, the console:
  {sc_top}; the floor: {sf_top}. The rest is the client library's and the same in both: the receive
  thread's wake-up (`epoll_wait`), the reads of one message (the 4-byte length, then the body: two
  `recvfrom`) and one more `recvfrom` that fails with EAGAIN ({eagain:.2f} a pose) before it goes
  back to `epoll_wait`. `rostopic echo` makes fewer: the Python client's receive thread blocks in one
  `recvfrom` a message, with no readiness wake-up and no failed read. The transport and its default
  hints are the client library's and part of the console's interface, so that is left as it is.
- **The loop's own calls** are paid once a pass: an idle pass of the console makes {per_pass:.1f} calls
  ({idle_top} a pass), the floor's {per_pass_floor:.1f} ({idle_top_floor}). The difference is the key
  poll: seven `ioctl` (one for tcgetattr and three for each of the two tcsetattr calls: glibc's
  tcsetattr reads the settings, sets them and reads them back to check), four `fcntl` and the `read`
  of stdin that finds nothing (EAGAIN). The rest, in both, is the rate's sleep and the client
  library's background threads waking on their own timers (`poll`, `epoll_wait`, `futex`).
- **Idle.** The console uses {idle_c:.3f} % of a core and the floor {idle_f:.3f} % (medians): ten passes a
  second and the client library's background timers. {idle_text}
- **Cost against rate** (the third plot, log–log; one run of each program at each rate). At 500
  poses a second the console uses {sw_c500:.1f} % of a core and the floor {sw_f500:.1f} %, at 5000
  {sw_c5k:.1f} % and {sw_f5k:.1f} %, and in the flood ({flat_rate:.0f} a second) {flat_c:.1f} % and {flat_f:.1f} %;
  from 200 a second up the console is at {sw_lo:.2f}–{sw_hi:.2f}× the floor. Above 500 a second the
  console prints at most 50 lines a pass (its queue) and the floor's callback runs at most 50 times
  a pass: the client library drops the oldest waiting message for each new one, and a dropped
  message is never deserialised. What keeps growing is the receive thread's share, its wake-up and
  socket reads for every message, which is most of a pose's cost below 500 as well; so the
  console's curve stays with the floor's on both sides of 500 a second. As slopes of log CPU
  against log rate (1 is in proportion to the rate): the console {cs1:.2f} from 50 to 500 a second
  and {cs2:.2f} from 500 to the flood, the floor {fs1:.2f} and {fs2:.2f}.
  `rostopic echo` has no cap: it decodes and renders every message, {sw_e500:.0f} % of a core at 500 a
  second, and bends where it runs out of its one core (the Python interpreter runs one thread at a
  time): {sw_e5k:.0f} % at 5000, {flat_e:.0f} % in the flood. At 10 a second the bare loop and the
  client library's timers are all there is, a fraction of a percent in one short run each.
- **stdout a pty.** Writing the lines to a pty instead of /dev/null costs the console
  {pty_ratio:.2f}× the CPU at 400 Hz: the same one `write` a line either way. A pty write also goes
  through the line discipline and wakes the reader, where /dev/null returns at once, but at one
  short line a pose that is close to the run-to-run noise (the min–max in the table).
- **Key latency.** A key waits for the next pass, so the latencies spread evenly over one period
  (the straight rise in the plot), plus the delivery to the subscriber over loopback TCP into a Python
  thread. The bound is one period plus the pass time; the pass time ({pass_ms:.2f} ms) is taken as
  the CPU the console spends in one idle pass, measured above. A key over the bound is a late
  wake-up of the loop or of the subscriber on the loaded machine, not work in the pass.
- **Flood.** Each pass prints at most the 50 messages the subscription queue holds, in publishing
  order, ending at (or within a few messages of) the newest one published: the client library drops
  the oldest waiting message for each new one, also while a pass is printing, so a pass's run of
  sequence numbers can have a gap where newer ones pushed older ones out. So the console prints about {flood_lps:.0f} lines a
  second whatever the publisher's rate, and its memory stays flat ({rss0:.1f} → {rss1:.1f} MiB).{flood_late}
- **Start-up.** The console is at its prompt in {su_c:.0f} ms; `rostopic echo` needs {su_e:.0f} ms
  until it has subscribed, most of it importing the Python client and the message modules.
"""
    def slope(pts, lo, hi):
        a, b = pts[lo], pts[hi]
        return math.log(b["percent"] / a["percent"]) / math.log(b["sent_rate"] / a["sent_rate"])

    top_rate = SWEEP_RATES[-1]
    sweep_ratios = [sw["console"][r]["percent"] / sw["floor"][r]["percent"] for r in SWEEP_RATES if r >= 200]
    idle_c, idle_f = (statistics.median(r["percent"] for r in runs) for runs in (irc, irf))
    idle_us = (idle_c - idle_f) / 100.0 * PERIOD * 1e6
    spread_us = max(max(r["percent"] for r in runs) - min(r["percent"] for r in runs)
                    for runs in (irc, irf)) / 100.0 * PERIOD * 1e6
    idle_pairs = [a["percent"] / b_["percent"] for a, b_ in zip(irc, irf)]
    if min(idle_pairs) > 1.0:
        idle_text = ("The console's extra, %.0f µs a pass (console / floor %s in every pair of runs), is "
                     "the key poll's twelve system calls." % (idle_us, ratio_range(irc, irf, "percent")))
    elif abs(idle_us) < spread_us:
        idle_text = ("The medians differ by %+.0f µs a pass, and the runs of either program spread over "
                     "%.0f µs a pass: the key poll's twelve system calls a pass are lost in the noise "
                     "of the machine." % (idle_us, spread_us))
    else:
        idle_text = "The difference, %.0f µs a pass, is the key poll's twelve system calls." % idle_us
    late = len(ranks) - f["newest"]
    flood_late = "" if not late else (
        " In this run %d of %d lines arrived later than that allowance (up to %d newer messages, the "
        "table's \"NO\"), with the order and the 50-line bound kept: with %d processors for the "
        "console, the publisher at %d Hz and this script's reader of the pty, a pass or its reading can "
        "be held up past 5 ms, and newer poses are published meanwhile." % (
            late, len(ranks), ranks[-1], len(os.sched_getaffinity(0)), f["rate"]))
    findings = findings.format(idle_text=idle_text, flood_late=flood_late,
        sw_lo=min(sweep_ratios), sw_hi=max(sweep_ratios), sw_e5k=sw["echo"][5000]["percent"],
        cs1=slope(sw["console"], 50, 500), cs2=slope(sw["console"], 500, top_rate),
        fs1=slope(sw["floor"], 50, 500), fs2=slope(sw["floor"], 500, top_rate),
        c400=med(c400["console"], "per1000"), f400=med(c400["floor"], "per1000"), r400=r400, r50=r50,
        above400_us=above400 * 1000.0, nums=b["numbers"],
        rss_d=med(c400["console"], "hwm_mb") - med(c400["floor"], "hwm_mb"),
        prate=b["rate"], ci=b["console"], fi=b["floor"], above=b["above"], cb=b["callback"], fcb=b["floor_callback"],
        fmt=b["formatting"], fmt_pct=100.0 * b["formatting"] / b["callback"], wr=b["write"],
        wr_pct=100.0 * b["write"] / b["callback"], hd=b["heading"], hd_pct=100.0 * b["heading"] / b["callback"],
        rest=b["rest_callback"], poll_pass=b["poll_pass"], poll=b["poll"],
        fmt_share=100.0 * b["formatting"] / b["console"],
        sc_pose=sc["syscalls"][0] / count, sf_pose=sf["syscalls"][0] / count, se_pose=se["syscalls"][0] / count,
        extra=extra_calls(sc_calls, sf_calls, count), sc_top=top(sc_calls, count, 6, sc_err),
        sf_top=top(sf_calls, count, 6, sf["syscalls"][2]), eagain=sc_err.get("recvfrom", 0) / count,
        per_pass=per_pass, per_pass_floor=per_pass_floor, idle_top=top(ic["calls"], ic["passes"], 6),
        idle_top_floor=top(icf["calls"], icf["passes"], 6),
        idle_c=idle_c, idle_f=idle_f,
        sw_c500=sw["console"][500]["percent"], sw_f500=sw["floor"][500]["percent"],
        sw_e500=sw["echo"][500]["percent"],
        sw_c5k=sw["console"][5000]["percent"], sw_f5k=sw["floor"][5000]["percent"],
        flat_rate=flat["console"]["sent_rate"], flat_c=flat["console"]["percent"], flat_f=flat["floor"]["percent"],
        flat_e=flat["echo"]["percent"],
        pty_ratio=statistics.median(a["per1000"] / b_["per1000"] for a, b_ in zip(c400["console-pty"], c400["console"])),
        pass_ms=results["pass_ms"], flood_lps=f["lines_per_s"],
        rss0=f["rss0_mb"], rss1=f["rss1_mb"], su_c=statistics.median(s["console"]), su_e=statistics.median(s["echo"]))
    with open(REPORT, "w") as out:
        out.write(header + table + "\n" + findings)
    print(table)


def main():
    for binary in (FLOOD_BIN, FLOOR_BIN):
        if not os.path.exists(binary):
            sys.exit("%s is missing: run make build" % binary)
    os.makedirs(WORK_DIR, exist_ok=True)
    saved = os.path.join(WORK_DIR, "results.pickle")
    if os.environ.get("BENCH_REPORT_ONLY"):
        # The report and plots again from the last run's figures, without measuring anything; give
        # it the BENCH_SCALE and BENCH_REPS of that run.
        with open(saved, "rb") as f:
            results, started, finished, load0, load1 = pickle.load(f)
        plots(results)
        report(results, started, finished, load0, load1)
        return
    started = datetime.datetime.now(datetime.timezone.utc)
    load0 = "%.1f" % os.getloadavg()[0]
    results = {}
    with Master() as master:
        peer = RosPeer(master)
        try:
            log("CPU, memory and system calls per pose")
            bench_cpu(master, results)
            log("idle for %.0f s" % IDLE_SECONDS)
            bench_idle(master, results)
            results["pass_ms"] = 1000.0 * results["idle"]["cpu"] / (results["idle"]["seconds"] / PERIOD)
            results["bound_ms"] = PERIOD * 1000.0 + results["pass_ms"]
            log("%d keys" % KEYS)
            bench_keys(master, peer, results)
            log("flood")
            bench_flood(master, results)
            log("start-up")
            bench_startup(master, results)
            log("cost against rate")
            bench_sweep(master, results)
            log("profile")
            bench_profile(master, results)
        finally:
            peer.shutdown()
    finished = datetime.datetime.now(datetime.timezone.utc)
    load1 = "%.1f" % os.getloadavg()[0]
    with open(saved, "wb") as f:
        pickle.dump((results, started, finished, load0, load1), f)
    plots(results)
    report(results, started, finished, load0, load1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
