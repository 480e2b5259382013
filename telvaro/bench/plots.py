"""The report's three plots: the data they need written next to the results, and gnuplot run on
each script of plots/ with its figures set on the command line."""

import os
import subprocess

from .figures import bound_ms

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


def write_data(results, work_dir):
    lat = sorted(results.keys.latencies)
    with open(os.path.join(work_dir, "latency.dat"), "w") as f:
        for i, v in enumerate(lat):
            f.write("%.4f %.3f\n" % (v, 100.0 * (i + 1) / len(lat)))
    with open(os.path.join(work_dir, "passes.dat"), "w") as f:
        for t, n in zip(results.flood.pass_times, results.flood.passes):
            f.write("%.4f %d\n" % (t, n))
    for kind in ("console", "floor", "echo"):
        with open(os.path.join(work_dir, "sweep-%s.dat" % kind), "w") as f:
            for pt in getattr(results.sweep, kind):
                f.write("%.1f %.4f\n" % (pt.sent_rate, pt.percent))


def render(results, work_dir, plot_dir):
    """key_latency.png, flood_passes.png and cost_vs_rate.png in plot_dir."""
    os.makedirs(plot_dir, exist_ok=True)
    write_data(results, work_dir)
    dirs = dict(plots=plot_dir, work=work_dir)
    lat = results.keys.latencies
    gnuplot("key_latency.gp", keys=len(lat), bound=bound_ms(results), lat_max=max(lat), **dirs)
    gnuplot("flood_passes.gp", rate=results.flood.rate, seconds=results.flood.duration,
            queue=results.plan.queue, **dirs)
    points = results.sweep.console + results.sweep.floor + results.sweep.echo
    gnuplot("cost_vs_rate.gp", seconds=results.sweep.seconds, top_rate=max(pt.sent_rate for pt in points),
            cap=results.plan.queue / results.plan.period, **dirs)
