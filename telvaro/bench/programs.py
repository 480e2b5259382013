"""The programs under comparison (the console, the baseline, `rostopic echo`) and strace put on
them. Each is started against a private master and stopped by its pid."""

import contextlib
import re
import subprocess
import tempfile

from harness.console import Console
from harness.paths import BASELINE_BIN
from harness.pose_source import PoseSource
from harness.process import stop_process, wait_until
from harness.procfs import thread_status, threads, wait_quiet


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


class Baseline:
    """The baseline node, stdout to /dev/null like the console's; it prints nothing anyway."""

    def __init__(self, master, prefix=()):
        self.proc = subprocess.Popen(list(prefix) + [BASELINE_BIN], env=master.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        stop_process(self.proc)


def start_consumer(master, kind, prefix=()):
    if kind == "echo":
        return Echo(master)
    if kind == "baseline":
        return Baseline(master, prefix)
    # The console with stdout on a pty (its lines collected) or on /dev/null.
    return Console(master, stdout="pty" if kind == "console_pty" else "devnull", prefix=prefix).start()


@contextlib.contextmanager
def connected(master, kind, rate, count):
    """A consumer and a publisher of `count` poses at `rate`, connected and quiet, ready for go();
    both stopped afterwards. Yields (consumer, source, the consumer's pid)."""
    consumer = start_consumer(master, kind)
    source = PoseSource(master, rate, count)
    try:
        source.wait_connected()
        wait_quiet(consumer.proc.pid)
        yield consumer, source, consumer.proc.pid
    finally:
        source.stop()
        consumer.stop()


class Strace:
    """strace -c -f attached to every thread of a running process, its summary written to `out`."""

    def __init__(self, pid, out):
        self.out = out
        tids = threads(pid)
        args = ["strace", "-c", "-f", "-o", out]
        for tid in tids:
            args += ["-p", str(tid)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(lambda: all(thread_status(pid, t, "TracerPid") != "0" for t in tids), 10.0, 0.05):
            stop_process(self.proc)
            raise RuntimeError("strace did not attach")

    def finish(self):
        stop_process(self.proc, timeout=20.0)
        with open(self.out) as f:
            return parse_strace_summary(f, self.out)


class NoTotal(LookupError):
    pass


def parse_strace_summary(lines, name="the strace summary"):
    """The table of strace -c: calls by name, with their errors, and the total. A table without
    its total line (strace stopped before writing it, or wrote nothing) is an error naming it."""
    calls, errors, total = {}, {}, None
    for line in lines:
        words = line.split()
        if len(words) >= 5 and re.match(r"^[\d.]+$", words[0]):
            if words[-1] == "total":
                total = int(words[3])
            else:
                calls[words[-1]] = int(words[3])
                errors[words[-1]] = int(words[4]) if len(words) == 6 else 0
    if total is None:
        raise NoTotal("%s has no total line (strace -c writes it last)" % name)
    return dict(total=total, calls=calls, errors=errors)
