"""BENCHMARKS.md from a run's results: the figures (figures.py) put into the report's template
(templates/BENCHMARKS.md). Where a sentence depends on what was measured, the template holds a
${...} placeholder and the sentence is one of the phrases in templates/phrases/, chosen here.
Needs neither ROS nor gnuplot: it reads the results alone."""

import os
import string

from . import figures

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


class Template(string.Template):
    """${section.figure}: the names of figures.py, dots and all."""
    idpattern = r"[_a-z][_a-z0-9]*(?:\.[_a-z][_a-z0-9]*)*"


def template(name):
    with open(os.path.join(TEMPLATES, name)) as f:
        return Template(f.read())


def phrase(name, values):
    """A phrase of the report, one line however it is wrapped in its file."""
    return " ".join(template(os.path.join("phrases", name + ".md")).substitute(values).split("\n")).strip()


def notice(results):
    """A line under the date for a run shorter than the full one, else nothing."""
    if results.plan.smoke:
        return "smoke"
    if results.plan.scale != 1 or results.plan.reps < 3:
        return "shortened"
    return None


def render(results, results_dir):
    """The report's text. A placeholder without a figure raises KeyError: the template and
    figures.py have gone apart."""
    values = figures.all_figures(results, results_dir)
    values["run.cpus"] = phrase("cpus-pinned" if results.cpus < results.cores else "cpus-all", values)
    shortened = notice(results)
    values["run.shortened"] = phrase(shortened, values) + "\n" if shortened else ""
    values["idle.sentence"] = phrase("idle-" + figures.idle_case(results.idle, results.plan.period), values)
    late = results.flood.newest < len(results.flood.ranks)
    values["flood.late"] = " " + phrase("flood-late", values) if late else ""
    return template("BENCHMARKS.md").substitute(values)


def write(results, path, results_dir):
    text = render(results, results_dir)
    with open(path, "w") as out:
        out.write(text)
    return text
