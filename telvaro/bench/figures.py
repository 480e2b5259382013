"""The report's figures, computed from the results and formatted, by name: `section.figure`, as the
template uses them. A figure that can't be computed from a short or odd run shows as n/a or nan;
nothing here fails on a value."""

import datetime
import math
import statistics


def div(a, b):
    return a / b if b else math.nan


def percentile(sorted_values, p):
    if not sorted_values:
        return math.nan
    k = (len(sorted_values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def whole(value):
    """A count as %d prints it (truncated), n/a when there is none."""
    return "n/a" if value is None or math.isnan(value) else "%d" % value


def median(values):
    values = list(values)
    return statistics.median(values) if values else math.nan


def median_range(values, fmt="%.3g"):
    """The median with the minimum and maximum in brackets."""
    if not values:
        return "n/a"
    if len(values) == 1:
        return fmt % values[0]
    return ("%s (%s–%s)" % (fmt, fmt, fmt)) % (statistics.median(values), min(values), max(values))


def pair_ratios(num, den, key):
    """Run-by-run ratios of two programs' runs made next to each other."""
    return [getattr(a, key) / max(getattr(b, key), 1e-12) for a, b in zip(num, den)]


def ratio_range(num, den, key):
    return median_range(pair_ratios(num, den, key), "%.2f") + "×"


def values(runs, key):
    return [getattr(r, key) for r in runs]


def section(name, figures):
    return {"%s.%s" % (name, k): v for k, v in figures.items()}


def run(results, results_dir):
    started = datetime.datetime.fromisoformat(results.started)
    finished = datetime.datetime.fromisoformat(results.finished)
    return section("run", dict(
        date=started.strftime("%Y-%m-%d %H:%M UTC"), cores=results.cores, cpus_used=results.cpus,
        minutes="%.1f" % ((finished - started).total_seconds() / 60.0),
        load_start="%.1f" % results.load_start, load_end="%.1f" % results.load_end,
        period_ms="%.0f" % (results.plan.period * 1000.0), queue=results.plan.queue, results_dir=results_dir))


def plan(p):
    return section("plan", dict(scale="%g" % p.scale, reps=p.reps))


def pose_rate(runs):
    """The four programs at one rate: CPU per 1000 poses and peak RSS, as `hz<rate>.*`."""
    c, fl, e, p = runs.console, runs.floor, runs.echo, runs.console_pty
    ratios = [a.per1000 / b.per1000 if b.per1000 else math.nan for a, b in zip(c, fl)]
    return section("hz%d" % runs.rate, dict(
        rate=runs.rate, count=runs.count, runs=len(c),
        console=median_range(values(c, "per1000")), floor=median_range(values(fl, "per1000")),
        echo=median_range(values(e, "per1000")), pty=median_range(values(p, "per1000")),
        console_floor=ratio_range(c, fl, "per1000"), echo_console=ratio_range(e, c, "per1000"),
        pty_floor=ratio_range(p, fl, "per1000"), pty_null=ratio_range(p, c, "per1000"),
        printed=median_range(values(p, "lines"), "%d"),
        rss_console=median_range(values(c, "hwm_mb"), "%.1f"), rss_floor=median_range(values(fl, "hwm_mb"), "%.1f"),
        rss_echo=median_range(values(e, "hwm_mb"), "%.1f"),
        rss_console_floor=ratio_range(c, fl, "hwm_mb"), rss_echo_console=ratio_range(e, c, "hwm_mb"),
        console_med="%.3g" % median(values(c, "per1000")), floor_med="%.3g" % median(values(fl, "per1000")),
        ratio="%.2f" % median(ratios), ratio_min="%.2f" % min(ratios, default=math.nan),
        ratio_max="%.2f" % max(ratios, default=math.nan),
        above_us="%+.1f" % ((median(values(c, "per1000")) - median(values(fl, "per1000"))) * 1000.0),
        rss_more="%.1f" % (median(values(c, "hwm_mb")) - median(values(fl, "hwm_mb"))),
        pty_ratio="%.2f" % median(a.per1000 / b.per1000 if b.per1000 else math.nan for a, b in zip(p, c))))


def echo(results):
    """`rostopic echo` against the console, over the pose rates: for the summary."""
    cpu = [median(pair_ratios(r.echo, r.console, "per1000")) for r in results.pose]
    fast = results.pose_at(400)
    return section("echo", dict(cpu_lo="%.1f" % min(cpu), cpu_hi="%.1f" % max(cpu),
                                rss="%.1f" % median(pair_ratios(fast.echo, fast.console, "hwm_mb"))))


def top(calls, count, n=8, errors=None):
    """The most frequent calls, a count each, with the failed ones."""
    items = sorted(calls.items(), key=lambda kv: -kv[1])[:n]
    return ", ".join("`%s` %.2f%s" % (name, v / count, " (%.2f failed)" % (errors[name] / count)
                                      if errors and errors.get(name, 0) / count >= 0.005 else "")
                     for name, v in items)


def extra_calls(a, b, count):
    """Calls per pose that `a` makes beyond `b`, by name."""
    names = sorted(set(a) | set(b), key=lambda n: -(a.get(n, 0) - b.get(n, 0)))
    return ", ".join("`%s` %+.2f" % (n, (a.get(n, 0) - b.get(n, 0)) / count) for n in names
                     if abs(a.get(n, 0) - b.get(n, 0)) / count >= 0.05)


def strace(s):
    sc, sf, se = s.console.syscalls, s.floor.syscalls, s.echo.syscalls
    return section("strace", dict(
        rate=s.rate, count=s.count,
        console="%.2f" % (sc.total / s.count), floor="%.2f" % (sf.total / s.count), echo="%.2f" % (se.total / s.count),
        console_floor="%.2f×" % (sc.total / max(sf.total, 1)), echo_console="%.2f×" % (se.total / max(sc.total, 1)),
        extra=extra_calls(sc.calls, sf.calls, s.count), console_top=top(sc.calls, s.count, 6, sc.errors),
        floor_top=top(sf.calls, s.count, 6, sf.errors), eagain="%.2f" % (sc.errors.get("recvfrom", 0) / s.count)))


def idle_us(idle, period):
    """The console's extra a pass over the floor's (medians), and the widest spread of either
    program's runs, both in µs a pass."""
    c, f = (median(values(runs, "percent")) for runs in (idle.console, idle.floor))
    spread = max(max(values(runs, "percent")) - min(values(runs, "percent")) for runs in (idle.console, idle.floor))
    return (c - f) / 100.0 * period * 1e6, spread / 100.0 * period * 1e6


def idle_case(idle, period):
    """Which sentence the idle finding ends with: the console above the floor in every pair of
    runs, the difference within the runs' spread, or apart from it."""
    extra, spread = idle_us(idle, period)
    if min(pair_ratios(idle.console, idle.floor, "percent")) > 1.0:
        return "above"
    return "noise" if abs(extra) < spread else "apart"


def idle(results):
    i, period = results.idle, results.plan.period
    ic, icf = i.console[0], i.floor[0]
    per_pass, per_pass_floor = ic.syscalls.total / ic.passes, icf.syscalls.total / icf.passes
    extra, spread = idle_us(i, period)
    return section("idle", dict(
        console=median_range(values(i.console, "percent"), "%.3f"),
        floor=median_range(values(i.floor, "percent"), "%.3f"),
        console_floor=ratio_range(i.console, i.floor, "percent"), runs=len(i.console),
        seconds="%g" % i.seconds, printed=sum(values(i.console, "printed")),
        pass_console="%.1f" % per_pass, pass_floor="%.1f" % per_pass_floor,
        pass_ratio="%.2f×" % (per_pass / max(per_pass_floor, 1e-9)),
        trace_seconds="%g" % results.plan.idle_trace_seconds,
        top_console=top(ic.syscalls.calls, ic.passes, 6), top_floor=top(icf.syscalls.calls, icf.passes, 6),
        console_pct="%.3f" % median(values(i.console, "percent")),
        floor_pct="%.3f" % median(values(i.floor, "percent")),
        extra_us="%.0f" % extra, diff_us="%+.0f" % extra, spread_us="%.0f" % spread))


def profile(p, period):
    """Instructions per pose the console spends above the floor, split by where they go."""
    c, f = p.console, p.floor

    def per(v):
        return v / p.count

    passes = c.seconds / period
    return section("profile", dict(
        rate=p.rate, count=p.count, console="%.0f" % per(c.total), floor="%.0f" % per(f.total),
        ratio="%.2f×" % div(per(c.total), per(f.total)), times="%.2f" % div(per(c.total), per(f.total)),
        above="%.0f" % (per(c.total) - per(f.total)),
        callback="%.0f" % per(c.callback), floor_callback="%.0f" % per(f.callback),
        formatting="%.0f" % per(c.formatting), numbers="%.0f" % per(c.numbers),
        write="%.0f" % per(c.write), heading="%.0f" % per(c.heading),
        fmt_pct="%.0f" % div(100.0 * per(c.formatting), per(c.callback)),
        write_pct="%.0f" % div(100.0 * per(c.write), per(c.callback)),
        heading_pct="%.0f" % div(100.0 * per(c.heading), per(c.callback)),
        rest="%.0f" % per(c.callback - c.formatting - c.write - c.heading),
        poll_pass="%.0f" % div(c.poll, passes), poll_pose="%.1f" % div(div(c.poll, passes), p.rate * period),
        fmt_share="%.0f" % div(100.0 * per(c.formatting), per(c.total))))


def pass_ms(results):
    """The CPU of one idle pass of the console, in ms."""
    runs = results.idle.console
    return 1000.0 * sum(values(runs, "cpu")) / (sum(values(runs, "seconds")) / results.plan.period)


def bound_ms(results):
    """A key's bound: one period plus the pass time."""
    return results.plan.period * 1000.0 + pass_ms(results)


def keys(results):
    lat = sorted(results.keys.latencies)
    bound = bound_ms(results)
    return section("keys", dict(
        p50="%.1f" % percentile(lat, 50), p95="%.1f" % percentile(lat, 95), p99="%.1f" % percentile(lat, 99),
        max="%.1f" % (lat[-1] if lat else math.nan), bound="%.1f" % bound, count=len(lat),
        over=sum(v > bound for v in lat), wrong=results.keys.wrong, pass_ms="%.2f" % pass_ms(results)))


def flood(f, queue, period):
    lag, ranks = sorted(f.behind), sorted(f.ranks)
    verdict = f.ascending and f.max_pass <= queue and f.newest == len(ranks)
    return section("flood", dict(
        rate=f.rate, count=f.count, duration="%.1f" % f.duration, lps="%.0f" % f.lines_per_s,
        ceiling="%d" % (queue / period), verdict="yes" if verdict else "NO",
        newest=f.newest, ranked=len(ranks), late_lines=len(ranks) - f.newest, rank_bound=queue - 1, slack=f.slack,
        rank_p50=whole(percentile(ranks, 50)), rank_p99=whole(percentile(ranks, 99)),
        rank_max=whole(ranks[-1] if ranks else None), max_pass=f.max_pass,
        ascending="yes" if f.ascending else "NO",
        behind_p50=whole(percentile(lag, 50)), behind_max=whole(lag[-1] if lag else None),
        rss0="%.1f" % f.rss0_mb, rss1="%.1f" % f.rss1_mb, cpu="%.1f" % f.cpu_percent))


def startup(s):
    return section("startup", dict(
        console=median_range(s.console, "%.0f"), echo=median_range(s.echo, "%.0f"),
        echo_console="%.1f×" % div(median(s.echo), median(s.console)), runs=len(s.console),
        console_med="%.0f" % median(s.console), echo_med="%.0f" % median(s.echo)))


def slope(points, lo, hi):
    """Of log CPU against log rate between two rates: 1 is in proportion to the rate."""
    a, b = points[lo], points[hi]
    if min(a.percent, b.percent, a.sent_rate, b.sent_rate) <= 0 or a.sent_rate == b.sent_rate:
        return math.nan
    return math.log(b.percent / a.percent) / math.log(b.sent_rate / a.sent_rate)


def sweep(sw, rates):
    by_rate = {k: {pt.rate: pt for pt in getattr(sw, k)} for k in ("console", "floor", "echo")}
    c, f, e = by_rate["console"], by_rate["floor"], by_rate["echo"]
    top_rate = rates[-1]
    ratios = [div(c[r].percent, f[r].percent) for r in rates if r >= 200]
    return section("sweep", dict(
        console_500="%.1f" % c[500].percent, floor_500="%.1f" % f[500].percent,
        console_5000="%.1f" % c[5000].percent, floor_5000="%.1f" % f[5000].percent,
        flood_rate="%.0f" % c[top_rate].sent_rate,
        console_flood="%.1f" % c[top_rate].percent, floor_flood="%.1f" % f[top_rate].percent,
        ratio_lo="%.2f" % min(ratios), ratio_hi="%.2f" % max(ratios),
        console_slope_low="%.2f" % slope(c, 50, 500), console_slope_high="%.2f" % slope(c, 500, top_rate),
        floor_slope_low="%.2f" % slope(f, 50, 500), floor_slope_high="%.2f" % slope(f, 500, top_rate),
        echo_500="%.0f" % e[500].percent, echo_5000="%.0f" % e[5000].percent,
        echo_flood="%.0f" % e[top_rate].percent))


def all_figures(results, results_dir):
    """Every figure of the report, by name."""
    figures = {}
    for part in (run(results, results_dir), plan(results.plan), echo(results), strace(results.strace),
                 idle(results), profile(results.profile, results.plan.period), keys(results),
                 flood(results.flood, results.plan.queue, results.plan.period), startup(results.startup),
                 sweep(results.sweep, results.plan.sweep_rates)):
        figures.update(part)
    for runs in results.pose:
        figures.update(pose_rate(runs))
    return {k: str(v) for k, v in figures.items()}
