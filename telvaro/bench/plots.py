"""The report's three plots: the data they need written next to the results, and gnuplot run on
each script of plots/ with its figures set on the command line."""

import os
import subprocess

from .stats import key_bound_ms

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plots")


def gnuplot_value(value):
    if isinstance(value, str):
        return "'%s'" % value.replace("'", "''")
    return repr(value)


def gnuplot(script, **params):
    """Runs one script; a failure raises, with gnuplot's own message on stderr."""
    settings = "; ".join("%s=%s" % (k, gnuplot_value(v)) for k, v in params.items())
    subprocess.run(["gnuplot", "-e", settings, os.path.join(SCRIPTS, script)], stdin=subprocess.DEVNULL,
                   check=True, timeout=120)


def write_data(name, rows):
    with open(name, "w") as f:
        f.writelines(" ".join(row) + "\n" for row in rows)


def render(run, work_dir, plot_dir):
    """key_latency.png, flood_passes.png and cost_vs_rate.png in plot_dir."""
    os.makedirs(plot_dir, exist_ok=True)
    plan, flood, lat = run.metadata.plan, run.flood.console, sorted(run["keys"].console.latency_ms)
    write_data(os.path.join(work_dir, "latency.dat"),
               (("%.4f" % v, "%.3f" % (100.0 * (i + 1) / len(lat))) for i, v in enumerate(lat)))
    write_data(os.path.join(work_dir, "passes.dat"),
               (("%.4f" % t, "%d" % n) for t, n in zip(flood.pass_times, flood.passes)))
    rates = [str(rate) for rate in plan.sweep_rates]
    for kind in ("console", "baseline", "echo"):
        write_data(os.path.join(work_dir, "sweep-%s.dat" % kind),
                   (("%.1f" % run.sweep[r][kind].sent_rate[0], "%.4f" % run.sweep[r][kind].percent[0]) for r in rates))
    dirs = dict(plots=plot_dir, work=work_dir)
    gnuplot("key_latency.gp", keys=len(lat), bound=key_bound_ms(run), lat_max=max(lat), **dirs)
    gnuplot("flood_passes.gp", rate=plan.flood_rate, seconds=flood.duration, queue=plan.queue, **dirs)
    top_rate = max(run.sweep[r][k].sent_rate[0] for r in rates for k in run.sweep[r])
    gnuplot("cost_vs_rate.gp", seconds=plan.sweep_seconds, top_rate=top_rate, cap=plan.queue / plan.period, **dirs)
