"""The one results file of a run (JSON): its format version, the metadata once (when, on what
machine, under what load, with which roscpp, to which plan), then each measurement's series of raw
values by program: {"format": N, "metadata": {...}, measurement: {[key: ]{program: {series: ...}}}}.
Read back, every mapping is Figures: a figure that is not there is an error naming it; every
list is a Series that knows its path."""

import json
import os
import platform
import subprocess

FORMAT = 3


class MissingFigure(LookupError):
    pass


class Figures(dict):
    """A mapping of the results that names the path of a missing key."""

    def __init__(self, items, path):
        super().__init__((k, wrap(v, path + (k,))) for k, v in items.items())
        self.path = path

    def __missing__(self, key):
        raise MissingFigure("the results have no %s" % "/".join(self.path + (str(key),)))

    def __getattr__(self, key):  # the template's figure.name
        return self[key]


class Series(list):
    """A list of the results that knows its path, for an error about it to name."""

    def __init__(self, items, path):
        super().__init__(wrap(v, path) for v in items)
        self.path = "/".join(path)


def wrap(value, path=()):
    if isinstance(value, dict):
        return Figures(value, path)
    if isinstance(value, list):
        return Series(value, path)
    return value


def command(*argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout.strip()
    except OSError:
        return ""


def roscpp_version(binary):
    """The roscpp that `binary` is linked with, from its library's file name (libroscpp.so.X.Y.Z)."""
    for line in command("ldd", binary).splitlines():
        if "libroscpp.so" in line and "=>" in line:
            return os.path.basename(os.path.realpath(line.split("=>")[1].split()[0])).split(".so.")[-1]
    return "unknown"


def os_release():
    """This machine's release as /etc/os-release names it ("Debian GNU/Linux 13 (trixie)"): the
    client library's version and build differ from one release to the next."""
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return "unknown"
    return fields.get("PRETTY_NAME", "unknown").strip('"')


def cpu_model():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), platform.machine())


def metadata(repo, binary, plan, started, console=None):
    """Taken as the run starts: the commit measured ("-dirty": with changes), the console run (its
    command), the machine, the plan."""
    return dict(commit=command("git", "-C", repo, "describe", "--always", "--dirty", "--abbrev=12"),
                console=console or binary,
                release=os_release(), kernel=platform.release(), cpu_model=cpu_model(), cores=os.cpu_count(),
                affinity=sorted(os.sched_getaffinity(0)), load_start=os.getloadavg()[0],
                roscpp=roscpp_version(binary), started=started, plan=plan)


def save(results, path):
    with open(path, "w") as f:
        json.dump(dict(format=FORMAT, **results), f, indent=1)
        f.write("\n")


def read(path):
    """A results file as plain JSON. One of another format, or not JSON, raises ValueError naming it;
    one that can't be read, OSError."""
    with open(path) as f:
        try:
            raw = json.load(f)
        except ValueError as e:
            raise ValueError("%s: %s" % (path, e))
    if not isinstance(raw, dict) or raw.get("format") != FORMAT:
        raise ValueError("%s is in results format %s, not %d: measure it again with make bench"
                         % (path, raw.get("format") if isinstance(raw, dict) else "?", FORMAT))
    return raw


def load(path):
    return wrap(read(path))
