"""The console on the fleet's client library (make ros-comm's packages, their libraries taken
through LD_LIBRARY_PATH by the console as it is built here, or installed) faces the probes of
harness/hostile_peers.py that the library's patches mend, each while it is under way: the
console runs on, its memory within bound, a new publisher's pose is printed, a new subscriber
gets a key, and Ctrl-C ends it with status 0. On Debian's own library each case fails: the
console is killed (SIGSEGV, SIGABRT, SIGTRAP, SIGFPE) or holds hundreds of MiB."""

import argparse
import glob
import os
import subprocess
import threading
import time

import pytest

from harness import hostile_peers
from harness.checks import check_newcomers_served
from harness.procfs import rss_kib
from harness.process import scratch_dir

from fleet_library import library_debs


LIBRARIES = ("libroscpp.so", "libxmlrpcpp.so")


@pytest.fixture(scope="module")
def fleet_library():
    """The console's environment for the fleet's libraries, and the files of libroscpp and
    libxmlrpcpp it must load. By default the packages are unpacked here, for LD_LIBRARY_PATH; with
    TELVARO_ROS_COMM_INSTALLED=1 they must be installed on this system (make test-ros-comm-root,
    in a root), each at the build's version."""
    if os.environ.get("TELVARO_ROS_COMM_INSTALLED"):
        env, files = {}, set()
        for deb in library_debs():
            package, version = (_deb_field(deb, name) for name in ("Package", "Version"))
            installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                                       text=True, timeout=30).stdout
            assert installed == version, "%s is installed at %r, not the build's %s" % (package, installed, version)
            listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, timeout=30).stdout
            files |= {os.path.realpath(path) for path in listed.split()}
    else:
        root = scratch_dir("fleet-library")
        for deb in library_debs():
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=60)
        files = {os.path.realpath(path) for path in glob.glob(os.path.join(root, "usr/lib/**/*.so.*"), recursive=True)}
        found = {os.path.dirname(path) for path in files}
        assert len(found) == 1, found
        env = {"LD_LIBRARY_PATH": found.pop()}
    return env, files


def _deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True,
                          timeout=30).stdout.strip()


def _libraries_loaded(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {os.path.realpath(line.split()[-1]) for line in f if ".so" in line}


def _probe_args(master, **settings):
    args = argparse.Namespace(master=master.uri, node="/telvaro", pose_topic="/amcl_pose", count=1100, depth=0,
                              megabytes=512, seconds=3.0)
    for name, value in settings.items():
        setattr(args, name, value)
    return args


# (probe, its settings, whether a key is typed while it holds, the most RSS may grow in KiB).
CASES = [
    pytest.param("nested-multicall", {}, False, 16 << 10, id="nested-multicall"),
    pytest.param("deep-value", {"depth": 100000}, False, 16 << 10, id="deep-value"),
    pytest.param("endless-header", {"megabytes": 512, "seconds": 3.0}, False, 16 << 10, id="endless-header"),
    pytest.param("request-topic-integer", {}, False, 16 << 10, id="request-topic-integer"),
    pytest.param("request-topic-udpros", {}, False, 16 << 10, id="request-topic-udpros"),
    pytest.param("udpros-datagram-8", {"seconds": 3.0}, True, 16 << 10, id="udpros-datagram-8"),
    pytest.param("big-message", {"megabytes": 900, "seconds": 4.0}, False, 16 << 10, id="big-message"),
]


@pytest.mark.parametrize("name, settings, key_meanwhile, most_kib", CASES)
def test_the_console_on_the_fleets_library_survives_the_probe(fleet_library, console, pose_publisher, record,
                                                              master, name, settings, key_meanwhile, most_kib):
    env, files = fleet_library
    recorder = record()
    c = console(env=env)
    c.wait_started()
    recorder.wait_connected()
    loaded = _libraries_loaded(c.proc.pid)
    for library in LIBRARIES:
        assert any(os.path.basename(p).startswith(library) for p in loaded & files), (library, sorted(loaded))
    rss_start = rss_kib(c.proc.pid)

    failed = []

    def run():
        try:
            hostile_peers.PROBES[name](_probe_args(master, **settings))
        except Exception as e:  # what the probe meets is for the console's checks below
            failed.append(e)
    probe = threading.Thread(target=run, daemon=True)
    probe.start()
    # While it holds what it took, or once it is done.
    time.sleep(2.0)
    if key_meanwhile:
        c.type(b"4")
        assert recorder.wait_count(1, timeout=5) == [52]
        time.sleep(0.5)
    assert c.running(), "the console ended under %s: exit %s; the probe met %r; stderr %r" % (
        name, c.proc.poll(), failed, c.stderr[-2000:])
    growth = rss_kib(c.proc.pid) - rss_start
    assert growth < most_kib, "RSS grew by %d KiB under %s" % (growth, name)

    check_newcomers_served(c, pose_publisher, record)
    probe.join(timeout=130)
    assert not probe.is_alive(), "the probe %s did not end" % name
    assert c.running()
    c.end_cleanly()
