"""The pose source: the native pose publisher (pose_source.cpp) that the fault tests flood the
console with and that the benchmarks drive every consumer with."""

import os
import re
import subprocess

from .paths import POSE_SOURCE_BIN
from .process import Collector, stop_process


class PoseSource:
    """The native pose publisher (pose_source.cpp): poses with x = first, first + 1, ..., `count` of
    them at `rate` a second, or flat out with rate 0. It waits for its subscribers, then for go()."""

    def __init__(self, master, rate, count, subscribers=1, first=0):
        if not os.access(POSE_SOURCE_BIN, os.X_OK):
            raise AssertionError("%s is missing: run make build" % POSE_SOURCE_BIN)
        self.rate, self.count = rate, count
        self.proc = subprocess.Popen([POSE_SOURCE_BIN, str(rate), str(count), str(subscribers), str(first)],
                                     env=master.env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.out = Collector(self.proc.stdout.fileno())

    def wait_connected(self, timeout=30.0):
        if not self.out.wait_for(lambda d: b"connected\n" in d, timeout):
            raise AssertionError("the pose publisher found no subscriber: %r" % self.proc.stderr.read1())

    def go(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def wait_done(self, timeout):
        """Waits for the last pose; sets t_first and t_last, its monotonic clock readings."""
        found = self.out.wait_for(lambda d: re.search(rb"done (\S+) (\S+)\n", d), timeout)
        if not found:
            raise AssertionError("the pose publisher did not finish within %.0f s" % timeout)
        self.t_first, self.t_last = float(found.group(1)), float(found.group(2))
        self.proc.wait(10)
        return self

    def stop(self):
        stop_process(self.proc)
        self.out.stop()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()
