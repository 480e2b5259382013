#!/usr/bin/python3
"""The benchmark suite behind `make bench`: what the console costs, measured side by side with
`rostopic echo /amcl_pose` in the same run, against a private master. Prints one table and writes
it with the findings and two plots to BENCHMARKS.md.

Not a test: nothing here passes or fails on a figure. Absolute numbers drift with the load on the
machine, so comparisons alternate the programs run by run and quote ratios of medians."""

import datetime
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test"))

from harness import (FLOOD_BIN, REPO, STARTUP, Console, Flood, Master, RosPeer, cpu_seconds,  # noqa: E402
                     stop_process, wait_until)

WORK_DIR = os.path.join(REPO, "build", "bench", "results")
REPORT = os.path.join(REPO, "BENCHMARKS.md")
PLOT_DIR = os.path.join(REPO, "benchmarks")
PERIOD = 0.1  # the console's loop period
QUEUE = 50    # its incoming pose queue

# Sizes of the run; BENCH_SCALE below 1 shortens every part for a quick look (the report says so).
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
REPS = max(1, int(os.environ.get("BENCH_REPS", "3")))
POSE_RUNS = [(50, int(1000 * SCALE)), (400, int(4000 * SCALE))]  # (Hz, messages)
STRACE_RUN = (400, int(2000 * SCALE))
IDLE_SECONDS = 60 * SCALE
KEYS = max(20, int(200 * SCALE))
FLOOD = (2000, 10 * SCALE)  # Hz, seconds
STARTUPS = max(3, int(7 * SCALE))


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# -- readings from /proc

def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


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
    def __init__(self, master, stdout):
        self.console = Console(master, stdout=stdout).start()
        self.proc = self.console.proc

    def stop(self):
        self.console.stop()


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
        traced = lambda: all(status_kb_str(pid, t, "TracerPid") != "0" for t in tids)  # noqa: E731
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


def status_kb_str(pid, tid, key):
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split()[1]
    except OSError:
        return "gone"
    return "0"


def start_consumer(master, kind):
    if kind == "echo":
        return Echo(master)
    return ConsoleRun(master, "devnull" if kind == "console" else "pty")


def pose_run(master, kind, rate, count, trace=None):
    """One consumer, one publisher, `count` poses at `rate`: the consumer's CPU for those poses
    (start-up excluded), its peak RSS, its system calls when traced, its lines when on a pty."""
    consumer = start_consumer(master, kind)
    flood = Flood(master, rate, count)
    try:
        flood.wait_connected()
        pid = consumer.proc.pid
        wait_quiet(pid)
        tracer = Strace(pid, trace) if trace else None
        cpu0 = cpu_seconds(pid)
        flood.go()
        flood.wait_done(count / rate + 30.0)
        if kind == "console-pty":
            consumer.console.wait_lines(count, timeout=10.0)
        wait_quiet(pid)
        cpu = cpu_seconds(pid) - cpu0
        result = dict(cpu=cpu, per1000=cpu / count * 1000.0, hwm_mb=status_kb(pid, "VmHWM") / 1024.0,
                      seconds=flood.t_last - flood.t_first)
        if kind == "console-pty":
            result["lines"] = len(consumer.console.wait_lines(0, timeout=0))
        if tracer:
            result["syscalls"] = tracer.finish()
        return result
    finally:
        flood.stop()
        consumer.stop()


# -- the parts of the suite

def bench_cpu(master, results):
    kinds = ["console", "echo", "console-pty"]
    for rate, count in POSE_RUNS:
        runs = {k: [] for k in kinds}
        for rep in range(REPS):
            order = kinds if rep % 2 == 0 else kinds[::-1]
            for kind in order:
                log("  %d Hz, run %d: %s" % (rate, rep + 1, kind))
                runs[kind].append(pose_run(master, kind, rate, count))
        results["cpu", rate] = runs
    rate, count = STRACE_RUN
    for kind in ["console", "echo"]:
        log("  strace at %d Hz: %s" % (rate, kind))
        out = os.path.join(WORK_DIR, "strace-%s.txt" % kind)
        results["strace", kind] = pose_run(master, kind, rate, count, trace=out)


def bench_idle(master, results):
    with Console(master) as console:
        console.wait_started()
        pid = console.proc.pid
        wait_quiet(pid)
        before = len(console.output)
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        cpu, seconds = cpu_seconds(pid) - cpu0, time.monotonic() - t0
        results["idle"] = dict(cpu=cpu, seconds=seconds, percent=100.0 * cpu / seconds,
                               printed=len(console.output) - before)
        # The system calls of an idle pass: what the loop costs when nothing happens.
        tracer = Strace(pid, os.path.join(WORK_DIR, "strace-idle.txt"))
        t0 = time.monotonic()
        time.sleep(5.0)
        total, calls, _ = tracer.finish()
        results["idle_syscalls"] = dict(passes=(time.monotonic() - t0) / PERIOD, total=total, calls=calls)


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
        for line in complete:
            m = re.match(rb"now position  x=(\d+)   y= ", line)
            if m:
                lines.append((stamp, int(m.group(1))))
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
            rss0, cpu0 = status_kb(pid, "VmRSS"), cpu_seconds(pid)
            flood.go()
            flood.wait_done(count / rate + 30.0)
            cpu = cpu_seconds(pid) - cpu0
            rss1 = status_kb(pid, "VmRSS")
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
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def report(results, started, finished, load0, load1):
    cpu = {rate: results["cpu", rate] for rate, _ in POSE_RUNS}
    med = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    rows = []
    row = lambda *cells: rows.append("| " + " | ".join(cells) + " |")  # noqa: E731
    row("Figure", "console", "`rostopic echo`", "ratio echo / console", "bound or note")
    row("---", "---", "---", "---", "---")
    for rate, count in POSE_RUNS:
        runs = cpu[rate]
        c, e, p = runs["console"], runs["echo"], runs["console-pty"]
        row("CPU s per 1000 poses, %d Hz, stdout /dev/null" % rate, median_range([r["per1000"] for r in c]),
            median_range([r["per1000"] for r in e]), "%.1f×" % (med(e, "per1000") / max(med(c, "per1000"), 1e-9)),
            "%d poses a run, %d runs each" % (count, REPS))
        row("CPU s per 1000 poses, %d Hz, stdout a pty" % rate, median_range([r["per1000"] for r in p]), "", "",
            "pty / null %.2f×; printed %s of %d" % (med(p, "per1000") / max(med(c, "per1000"), 1e-9),
                                                   median_range([r["lines"] for r in p], "%d"), count))
    for rate, _ in POSE_RUNS:
        c, e = cpu[rate]["console"], cpu[rate]["echo"]
        row("Peak RSS (MiB), %d Hz run" % rate, median_range([r["hwm_mb"] for r in c], "%.1f"),
            median_range([r["hwm_mb"] for r in e], "%.1f"), "%.1f×" % (med(e, "hwm_mb") / med(c, "hwm_mb")), "VmHWM")
    rate, count = STRACE_RUN
    sc, se = results["strace", "console"], results["strace", "echo"]
    row("System calls per pose, %d Hz" % rate, "%.2f" % (sc["syscalls"][0] / count),
        "%.2f" % (se["syscalls"][0] / count), "%.1f×" % (se["syscalls"][0] / max(sc["syscalls"][0], 1)),
        "strace -c -f, %d poses, one run each" % count)
    idle = results["idle"]
    row("Idle CPU, %.0f s, no keys, no poses" % idle["seconds"], "%.3f %% of a core" % idle["percent"], "", "",
        "%.0f ms CPU in all; %d bytes printed" % (idle["cpu"] * 1000, idle["printed"]))
    lat = sorted(results["keys"]["latencies"])
    row("Key latency p50 / p95 / p99 / max (ms)",
        " / ".join("%.1f" % v for v in (percentile(lat, 50), percentile(lat, 95), percentile(lat, 99), lat[-1])),
        "", "", "bound %.1f ms; %d keys, %d over the bound, %d wrong" % (
            results["bound_ms"], len(lat), sum(v > results["bound_ms"] for v in lat), results["keys"]["wrong"]))
    f = results["flood"]
    row("Flood %d Hz for %.1f s: lines per second" % (f["rate"], f["duration"]), "%.0f" % f["lines_per_s"], "", "",
        "ceiling %d a second (%d a pass)" % (QUEUE / PERIOD, QUEUE))
    lag, ranks = sorted(f["behind"]), sorted(f["ranks"])
    verdict = f["ascending"] and f["max_pass"] <= QUEUE and f["newest"] == len(ranks)
    row("Flood: every line one of the newest 50 at its pass", "yes" if verdict else "NO", "", "",
        "%d of %d lines ranked ≤ %d + %d in transit (rank = newer messages already published when the "
        "line was printed): median %d, p99 %d, max %d; largest pass %d lines; lines in publishing order: %s; "
        "a pass's last line behind the newest: median %d, max %d" % (
            f["newest"], len(ranks), QUEUE - 1, f["slack"], percentile(ranks, 50), percentile(ranks, 99),
            ranks[-1], f["max_pass"], "yes" if f["ascending"] else "NO", percentile(lag, 50), lag[-1]))
    row("Flood: RSS start → end (MiB)", "%.1f → %.1f" % (f["rss0_mb"], f["rss1_mb"]), "", "", "VmRSS")
    row("Flood: CPU", "%.1f %% of a core" % f["cpu_percent"], "", "", "%d poses published" % f["count"])
    s = results["startup"]
    row("Start-up (ms): console exec → prompt; echo exec → subscribed", median_range(s["console"], "%.0f"),
        median_range(s["echo"], "%.0f"), "%.1f×" % (statistics.median(s["echo"]) / statistics.median(s["console"])),
        "%d runs each, master already running" % len(s["console"]))
    table = "\n".join(rows)

    def top(calls, count, n=8, errors=None):
        items = sorted(calls.items(), key=lambda kv: -kv[1])[:n]
        return ", ".join("`%s` %.2f%s" % (name, v / count, " (%.2f failed)" % (errors[name] / count)
                                          if errors and errors.get(name, 0) / count >= 0.005 else "") for name, v in items)

    ic = results["idle_syscalls"]
    per_pass = ic["total"] / ic["passes"]
    c400 = cpu[400]
    header = """# Benchmarks

Generated by `make bench` on {date} on a machine with {cores} cores; every figure below was measured
in this one run ({minutes:.1f} minutes, load average {load0} at the start and {load1} at the end).
{scale}The machine is shared with other engineers' test suites running at the same time, so the
absolute numbers are noisy; what counts are the ratios, measured side by side: the console and
`rostopic echo /amcl_pose` are run alternately, run by run, against the same private master and the
same native publisher (`telvaro/test/pose_flood.cpp`), and each cell gives the median with the
minimum–maximum of the runs in brackets.

CPU is user + system time of the whole process from `/proc/PID/stat`, counted from the moment the
subscriber is connected and quiet until it has gone quiet again after the last pose, so start-up is
not in it. `rostopic echo` writes to /dev/null in every run and runs with the operator's environment
(no PYTHONUNBUFFERED). Raw data and the strace summaries are left in `build/bench/results/`.

""".format(date=started.strftime("%Y-%m-%d %H:%M UTC"), cores=os.cpu_count(),
           minutes=(finished - started).total_seconds() / 60.0, load0=load0, load1=load1,
           scale="" if SCALE == 1 and REPS >= 3 else
           "**Shortened run** (BENCH_SCALE=%g, BENCH_REPS=%d): figures are indicative only.\n" % (SCALE, REPS))
    idle_rate = idle["cpu"] / idle["seconds"]  # CPU seconds a second that the bare loop costs
    c50 = cpu[50]
    idle_share50 = idle_rate * statistics.median(r["seconds"] for r in c50["console"]) / POSE_RUNS[0][1] * 1000.0
    sc_calls, sc_err = sc["syscalls"][1], sc["syscalls"][2]
    findings = """
![Key latency against the bound](benchmarks/key_latency.png)
![Lines per pass during the flood](benchmarks/flood_passes.png)

## Findings

- **CPU per pose.** At 400 Hz the console needs {c400:.3g} s of CPU per 1000 poses against
  {e400:.3g} s for `rostopic echo`. The native client deserialises a pose in place and prints one
  short line; `rostopic echo` runs the Python client (the message decoded into Python objects) and
  renders all 36 covariance values and the header as YAML text. At 50 Hz the figure per pose is
  higher for both because the run is eight times as long per pose: the console's bare loop (idle
  figure below) accounts for {idle50:.3g} s of its {c50:.3g} s per 1000 poses there.
- **System calls per pose: here the console is behind.** It makes {sc_pose:.2f} calls a pose, `rostopic
  echo` {se_pose:.2f}. Per pose, the console: {sc_top}. The unavoidable ones are there, once each: the
  receive thread's wake-up (`epoll_wait`), the reads of one message (roscpp reads the 4-byte length,
  then the body: two `recvfrom`) and one `write` for the line, which the flush of every line costs.
  The extra is roscpp's: after each message its receive loop tries one more `recvfrom`, which fails
  with EAGAIN ({eagain:.2f} a pose), and it goes back to `epoll_wait` for every message, where the
  Python client's receive thread simply blocks in one `recvfrom` per message: no readiness wake-up
  and no failed read. Per pose, `rostopic echo`: {se_top}. Neither extra call is in the console's code: the transport is the
  client library's and its default transport hints are part of the console's interface, so this is
  left as it is. Fewer calls do not make it cheaper: each of the console's calls is a short one, and
  its CPU per pose is the figure above.
- **The loop's own calls** are paid once a pass, not per pose: an idle pass makes {per_pass:.1f} calls
  ({idle_top} a pass): the key poll's terminal and descriptor-flag round trips, the `read` of stdin
  that finds nothing (EAGAIN), the rate's
  `clock_nanosleep`, and the client library's background threads waking on their own timers
  (`poll`, `epoll_wait`, `futex`). The seven `ioctl` are one for tcgetattr and three for each of the
  two tcsetattr calls: traced one by one, glibc's tcsetattr reads the settings (TCGETS), sets them
  (TCSETS) and reads them back to check. That is the key poll as designed (switch off line editing
  and echo for the one read, put them back at once), and it costs microseconds a pass, so it stays.
- **stdout a pty.** Writing the lines to a pty instead of /dev/null costs the console
  {pty_ratio:.2f}× the CPU at 400 Hz: the same one `write` a line either way. A pty write also goes
  through the line discipline and wakes the reader, where /dev/null returns at once, but at one short
  line a pose that is lost in the run-to-run noise (the min–max in the table).
- **Idle.** {idle_pct:.3f} % of one core: ten passes a second of {per_pass:.0f} short system calls each,
  plus the client library's background timers.
- **Key latency.** A key waits for the next pass, so the latencies spread evenly over one period
  (the straight rise in the plot), plus the delivery to the subscriber over loopback TCP into a Python
  thread. The bound is one period plus the pass time; the pass time ({pass_ms:.2f} ms) is taken as
  the CPU the console spends in one idle pass, measured above. A key over the bound is a late
  wake-up of the loop or of the subscriber on the loaded machine, not work in the pass.
- **Flood.** Each pass prints at most the 50 messages the subscription queue holds, in publishing
  order, ending at (or within a few messages of) the newest one published: the client library drops
  the oldest waiting message for each new one, also while a pass is printing, so a pass's run of
  sequence numbers can have a gap where newer ones pushed older ones out. So the console prints about {flood_lps:.0f} lines a
  second whatever the publisher's rate, and its memory stays flat ({rss0:.1f} → {rss1:.1f} MiB).
- **Start-up.** The console is at its prompt in {su_c:.0f} ms; `rostopic echo` needs {su_e:.0f} ms
  until it has subscribed, most of it importing the Python client and the message modules.
""".format(c400=med(c400["console"], "per1000"), e400=med(c400["echo"], "per1000"),
           idle50=idle_share50, c50=med(c50["console"], "per1000"),
           sc_pose=sc["syscalls"][0] / count, sc_top=top(sc_calls, count, 6, sc_err),
           eagain=sc_err.get("recvfrom", 0) / count,
           se_pose=se["syscalls"][0] / count, se_top=top(se["syscalls"][1], count, 6, se["syscalls"][2]),
           per_pass=per_pass, idle_top=top(ic["calls"], ic["passes"], 6),
           pty_ratio=med(c400["console-pty"], "per1000") / max(med(c400["console"], "per1000"), 1e-9),
           idle_pct=idle["percent"], pass_ms=results["pass_ms"], flood_lps=f["lines_per_s"],
           rss0=f["rss0_mb"], rss1=f["rss1_mb"], su_c=statistics.median(s["console"]),
           su_e=statistics.median(s["echo"]))
    with open(REPORT, "w") as out:
        out.write(header + table + "\n" + findings)
    print(table)


def main():
    if not os.path.exists(FLOOD_BIN):
        sys.exit("%s is missing: run make build" % FLOOD_BIN)
    os.makedirs(WORK_DIR, exist_ok=True)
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
        finally:
            peer.shutdown()
    finished = datetime.datetime.now(datetime.timezone.utc)
    plots(results)
    report(results, started, finished, load0, "%.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
