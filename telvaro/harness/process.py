"""Processes and waits: the run's scratch directory, free ports, bounded waits, stopping what
was started, and a reader that keeps every byte a descriptor delivers."""

import atexit
import errno
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from .paths import REPO  # noqa: F401  (where the tests find the tree)


ROS_PYTHON = "/usr/bin/python3"


_scratch = None


def scratch_dir(name=None):
    """The one temporary directory of this process's masters, consoles and peers (their ROS logs,
    stderr files, named pipes), removed when the process ends; with `name`, a new directory in it."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="telvaro-test-")
        atexit.register(shutil.rmtree, _scratch, True)
    return tempfile.mkdtemp(prefix=name + "-", dir=_scratch) if name else _scratch


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it is true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc, sig=signal.SIGINT, timeout=5.0):
    """Asks a process we started to end, then kills it; returns its exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait(timeout)


class Collector:
    """Drains a file descriptor in a thread, keeping every byte for the test to look at."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.chunks = []  # (monotonic time of arrival, bytes), for timing what was printed when
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closed:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                chunk = os.read(self.fd, 65536) if ready else None
            except OSError as e:
                if e.errno not in (errno.EIO, errno.EBADF):  # EIO: the slave side has gone
                    raise
                chunk = b""
            if chunk is None:
                continue
            with self.cond:
                if chunk:
                    self.data += chunk
                    self.chunks.append((time.monotonic(), chunk))
                else:
                    self.closed = True
                self.cond.notify_all()

    def arrival(self, offset):
        """When the byte at `offset` of data arrived (monotonic time)."""
        with self.cond:
            seen = 0
            for t, chunk in self.chunks:
                seen += len(chunk)
                if seen > offset:
                    return t
        raise IndexError(offset)

    def stop(self):
        self.closed = True
        self.thread.join(2.0)

    def wait_for(self, test, timeout):
        """Waits until test(data) is true; returns it (falsy on time-out)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = test(self.data)
                remaining = deadline - time.monotonic()
                if value or remaining <= 0:
                    return value
                self.cond.wait(remaining)
