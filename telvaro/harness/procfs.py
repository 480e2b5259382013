"""Readings of a process from /proc: whether it is there, its descriptors, memory, processor time
(also metered over a span, and waited on until it stops growing), threads, children, listening
sockets. The tests, the harness and the benchmarks read processes through these alone."""

import importlib.util
import ipaddress
import os
import re
import threading
import time

from .paths import LIBEXEC


def _tool_module(name):
    """A module of the scripts' tools (libexec/), by its path: the one reading of something that
    the tools and the harness share lives there, and libexec/ is on no import path."""
    module_spec = importlib.util.spec_from_file_location(name, os.path.join(LIBEXEC, name + ".py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


listening_sockets = _tool_module("listening_sockets")


def exists(pid):
    """Whether /proc still lists the process (also while it is a zombie)."""
    return os.path.exists("/proc/%d" % pid)


def descriptor(pid, fd):
    """What a descriptor of a process is open on: a path, or "socket:[INODE]", "pipe:[INODE]"."""
    return os.readlink("/proc/%d/fd/%d" % (pid, fd))


def status_kib(pid, key):
    """A size in KiB from /proc/PID/status (VmRSS, VmHWM, ...)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError("no %s for pid %d" % (key, pid))


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def thread_status(pid, tid, key):
    """A field of a thread's status as text: "gone" once the thread has ended, "0" when the
    field is absent."""
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split()[1]
    except OSError:
        return "gone"
    return "0"


def threads(pid):
    """The ids of a process's threads, its main thread's (the pid) among them."""
    return sorted(int(tid) for tid in os.listdir("/proc/%d/task" % pid))


def main_thread_bytes_read(pid):
    """The bytes the main thread of a process has read so far (its rchar). The console's main
    thread reads its stdin alone once started: the client library's threads read the sockets."""
    with open("/proc/%d/task/%d/io" % (pid, pid)) as f:
        return int(re.search(r"^rchar: (\d+)$", f.read(), re.M).group(1))


def cpu_seconds(pid):
    """User and system processor time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_ns(pid):
    """{thread id: CPU nanoseconds} from the scheduler's counters."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                times[tid] = int(f.read().split()[0])
        except OSError:
            pass
    return times


def children(pid):
    """The processes that the main thread of a process has started and that are still there."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(child) for child in f.read().split()]


def descendants(pid):
    """Every process below pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    below, todo = [], [pid]
    while todo:
        above = todo.pop()
        children = [p for p, parent in parents.items() if parent == above]
        below += children
        todo += children
    return below


def _address(hex_address):
    # /proc/net/tcp{,6} holds addresses as 32-bit words in host (little-endian) order.
    raw = bytes.fromhex(hex_address)
    return ipaddress.ip_address(b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)))


def listening(pid):
    """The (address, port) pairs a process listens on for TCP."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:  # closed meanwhile
            continue
        if m:
            inodes.add(m.group(1))
    return {(_address(address), port) for address, port, inode in listening_sockets.table() if inode in inodes}


def wait_quiet(*pids, timeout=30.0):
    """Waits until the processes have used no CPU for half a second, all of them at once: they have
    dealt with their input."""
    deadline = time.monotonic() + timeout
    time.sleep(0.3)
    last, still = {p: cpu_seconds(p) for p in pids}, dict.fromkeys(pids, 0)
    while time.monotonic() < deadline and min(still.values()) < 5:
        time.sleep(0.1)
        for p in pids:
            now = cpu_seconds(p)
            still[p], last[p] = still[p] + 1 if now == last[p] else 0, now


class CpuMeter:
    """CPU time of all of a process's threads from now until stop(), to the nanosecond:
    /proc/PID/stat counts in 10 ms ticks, too coarse for a fraction of a second of CPU. rospy ends
    a connection's receive thread when the publisher goes, so the threads are sampled every 50 ms
    and one that has gone counts with its last reading (taken when it was idle, after the poses)."""

    def __init__(self, pid):
        self.pid = pid
        self.base = thread_cpu_ns(pid)
        self.seen = dict(self.base)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _update(self):
        try:
            for tid, ns in thread_cpu_ns(self.pid).items():
                self.seen[tid] = max(ns, self.seen.get(tid, 0))
        except OSError:
            pass

    def _sample(self):
        while not self.done.wait(0.05):
            self._update()

    def stop(self):
        self.done.set()
        self.thread.join(5.0)
        self._update()
        return sum(ns - self.base.get(tid, 0) for tid, ns in self.seen.items()) / 1e9


def mapped_files(pid, proc="/proc"):
    """The files a process has mapped, as (path, inode) pairs: its program among them, also when
    an emulator runs it. A file removed or replaced since reads "<path> (deleted)". `proc` names
    the /proc of the process's PID namespace, where that is not this machine's."""
    found = set()
    with open("%s/%d/maps" % (proc, pid)) as f:
        for line in f:
            fields = line.rstrip("\n").split(None, 5)
            if len(fields) == 6 and fields[4] != "0":
                found.add((fields[5], int(fields[4])))
    return found
