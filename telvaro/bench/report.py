"""BENCHMARKS.md from a run's results: the figures below, each computed once from the results
and the plan, put into the one template, templates/BENCHMARKS.md.j2, whose conditions choose the
sentences that depend on what was measured. A figure the results do not hold, a rate the plan
does not hold and a name the template does not know are errors that name them. Needs neither ROS
nor gnuplot: it reads the results alone."""

import datetime
import math
import os

import jinja2

from .results import MissingFigure
from .stats import key_bound_ms, pair_ratios, pass_ms, percentile, summary

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


class NotInPlan(MissingFigure):
    pass


def planned(measured, rate, what):
    """The runs of a measurement at a rate the report names, which the plan must hold."""
    if str(rate) not in measured:
        raise NotInPlan("the report names %s at %s Hz, which the plan does not hold (it has %s)"
                        % (what, rate, ", ".join(measured) or "none"))
    return measured[str(rate)]


def pose_figures(run, rate):
    """The four programs at one rate of the plan: CPU per 1000 poses and peak RSS. The console and
    the baseline ran at once, their ratio is by pair of rounds; echo and the pty console ran alone,
    their ratios are their runs over the other's median."""
    at = planned(run.pose, rate, "a pose rate")
    c, b, e, p = at.console, at.baseline, at.echo, at.console_pty
    count = next(x.count for x in run.metadata.plan.pose if x.rate == rate)

    def over(values, other):
        return summary([v / summary(other).med for v in summary(values).values])
    return dict(rate=rate, count=count, runs=len(c.per1000), pairs=len(pair_ratios(c.per1000, b.per1000)),
                alone=len(e.per1000),
                **{k: summary(v.per1000) for k, v in dict(console=c, baseline=b, echo=e, console_pty=p).items()},
                **{"rss_" + k: summary(v.hwm_mb) for k, v in dict(console=c, baseline=b, echo=e).items()},
                console_baseline=summary(pair_ratios(c.per1000, b.per1000), what="the pairs of rounds of %s with %s"
                                         % (c.per1000.path, b.per1000.path)),
                echo_console=over(e.per1000, c.per1000),
                pty_baseline=over(p.per1000, b.per1000), pty_null=over(p.per1000, c.per1000),
                rss_console_baseline=summary(c.hwm_mb, b.hwm_mb), rss_echo_console=over(e.hwm_mb, c.hwm_mb),
                printed=summary(p.lines))


def sweep_ratios(run, lowest):
    """The console's CPU over the baseline's at each rate of the sweep from `lowest` up."""
    at = [run.sweep[str(r)] for r in run.metadata.plan.sweep_rates if r >= lowest]
    return summary([a.console.percent[0] for a in at], [a.baseline.percent[0] for a in at],
                   what="the sweep from %s a second up" % lowest)


def slope(run, kind, lo, hi):
    """Of log CPU against log rate between two rates of the sweep: 1 is in proportion to the rate."""
    a, b = (planned(run.sweep, r, "a sweep rate")[kind] for r in (lo, hi))
    (pa,), (pb,), (ra,), (rb,) = a.percent, b.percent, a.sent_rate, b.sent_rate
    if min(pa, pb, ra, rb) <= 0 or ra == rb:
        return math.nan
    return math.log(pb / pa) / math.log(rb / ra)


def syscalls(traced, count, n=6):
    """The most frequent calls, a count each a pose (or pass), with the failed ones."""
    calls, errors = traced["calls"], traced.get("errors", {})
    # Ties by name: a report rendered again from the saved results is the same, byte for byte.
    top = sorted(calls.items(), key=lambda kv: (-kv[1], kv[0]))[:n]
    return [(name, v / count, errors.get(name, 0) / count) for name, v in top]


def extra_calls(a, b, count):
    """Calls a pose that `a` makes beyond `b`, by name, where they differ by 0.05 or more."""
    names = sorted(set(a) | set(b), key=lambda n: (-(a.get(n, 0) - b.get(n, 0)), n))
    return [(n, (a.get(n, 0) - b.get(n, 0)) / count) for n in names if abs(a.get(n, 0) - b.get(n, 0)) / count >= 0.05]


def idle_figures(run):
    """Idle CPU (% of a core), the console's extra over the baseline a pass (µs), and which
    finding that makes: above the baseline in every pair of runs, within the spread, or apart."""
    i, period = run.idle, run.metadata.plan.period
    c, b = summary(i.console.percent), summary(i.baseline.percent)
    extra = (c.med - b.med) / 100.0 * period * 1e6
    spread = max(c.hi - c.lo, b.hi - b.lo) / 100.0 * period * 1e6
    ratio = summary(i.console.percent, i.baseline.percent)
    case = "above" if ratio.lo > 1.0 else "noise" if abs(extra) < spread else "apart"
    trace = {k: dict(t, per_pass=t.total / t.passes, top=syscalls({"calls": t.calls}, t.passes))
             for k, t in run.idle_trace.items()}
    return dict(console=c, baseline=b, ratio=ratio, extra_us=extra, spread_us=spread, case=case,
                printed=sum(i.console.printed), trace=trace, poll=key_poll_calls(run.idle_trace))


def key_poll_calls(traced):
    """The key poll's system calls in an idle pass: the calls the console makes a pass beyond the
    baseline's, by name, at half a call a pass or more (the timers' counts differ by less), each
    with its failed ones; and their sum."""
    c, b = traced.console, traced.baseline
    calls = sorted(((name, n / c.passes - b.calls.get(name, 0) / b.passes, c.errors.get(name, 0) / c.passes)
                    for name, n in c.calls.items()), key=lambda call: (-call[1], call[0]))
    calls = [call for call in calls if call[1] >= 0.5]
    return dict(calls=calls, total=sum(n for _, n, _ in calls))


def profile_figures(run):
    """Instructions a pose, the console's split by where they go; its key poll's a pass."""
    plan, c, b = run.metadata.plan, run.profile.console, run.profile.baseline
    per = {k: v / plan.profile_count for k, v in c.items() if k not in ("seconds", "poll")}
    per["rest"] = per["callback"] - per["formatting"] - per["write"] - per["heading"]
    poll_pass = c.poll / (c.seconds / plan.period)
    return dict(per, baseline=b.total / plan.profile_count, baseline_callback=b.callback / plan.profile_count,
                poll_pass=poll_pass, poll_pose=poll_pass / (plan.profile_rate * plan.period))


def flood_figures(run):
    f, plan = run.flood.console, run.metadata.plan
    ranks = f.ranks
    return dict(f, rate=plan.flood_rate, ceiling=plan.queue / plan.period, rank_bound=plan.queue - 1,
                late_lines=len(ranks) - f.newest, ranked=len(ranks),
                verdict=f.ascending and f.max_pass <= plan.queue and f.newest == len(ranks),
                rank_p50=percentile(ranks, 50), rank_p99=percentile(ranks, 99), rank_max=max(ranks, default=None),
                behind_p50=percentile(f.behind, 50), behind_max=max(f.behind, default=None))


def figures(run, results_dir):
    """Everything the template may name."""
    meta = run.metadata
    started, finished = (datetime.datetime.fromisoformat(t) for t in (meta.started, meta.finished))
    rates = [str(p.rate) for p in meta.plan.pose]
    echo_cpu = [summary(run.pose[r].echo.per1000, run.pose[r].console.per1000).med for r in rates]
    lat = run["keys"].console.latency_ms
    slowest = summary(lat).hi
    return dict(
        meta=meta, plan=meta.plan, results_dir=results_dir, date=started.strftime("%Y-%m-%d %H:%M UTC"),
        minutes=(finished - started).total_seconds() / 60.0, cpus_used=len(meta.affinity),
        pose=lambda rate: pose_figures(run, rate), sweep_ratios=lambda lowest: sweep_ratios(run, lowest),
        sweep=lambda rate: dict(planned(run.sweep, rate, "a sweep rate"), rate=rate),
        slope=lambda kind, lo, hi: slope(run, kind, lo, hi),
        echo_cpu=summary(echo_cpu, what="the pose rates of the plan (metadata/plan/pose)"),
        strace=run.strace, extra_calls=extra_calls, syscalls=syscalls, idle=idle_figures(run),
        profile=profile_figures(run), flood=flood_figures(run), startup=run.startup,
        keys=dict(p50=percentile(lat, 50), p95=percentile(lat, 95), p99=percentile(lat, 99), max=slowest,
                  count=len(lat), bound=key_bound_ms(run), over=sum(v > key_bound_ms(run) for v in lat),
                  wrong=run["keys"].console.wrong, pass_ms=pass_ms(run)),
        summary=summary, percentile=percentile)


def median_range(stat, fmt="%.3g"):
    """The median with the minimum and maximum in brackets."""
    return fmt % stat.med if stat.n == 1 else ("%s (%s–%s)" % (fmt, fmt, fmt)) % (stat.med, stat.lo, stat.hi)


def whole(value):
    return "n/a" if value is None or math.isnan(value) else "%d" % value


def environment():
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES), undefined=jinja2.StrictUndefined,
                             keep_trailing_newline=True, trim_blocks=True, lstrip_blocks=True)
    env.filters.update(mr=median_range, x=lambda s: median_range(s, "%.2f") + "×", whole=whole,
                       f0=lambda v: "%.0f" % v, f1=lambda v: "%.1f" % v, f2=lambda v: "%.2f" % v,
                       f3=lambda v: "%.3f" % v, g3=lambda v: "%.3g" % v, yes=lambda v: "yes" if v else "NO")
    return env


def render(run, results_dir):
    return environment().get_template("BENCHMARKS.md.j2").render(figures(run, results_dir))


def write(run, path, results_dir):
    text = render(run, results_dir)
    with open(path, "w") as out:
        out.write(text)
    return text
