"""make run and make demo as the Quick start gives them, on a new machine: each installs and builds
what it needs, the console starts on a pseudo-terminal, echoes a typed key (the demo also prints
the replay's poses), and Ctrl-C ends everything it started, with the terminal as it was. Run by
make test-quickstart, as root; CI runs it in a clean root, where nothing is installed yet."""

import os
import re
import subprocess

import pytest

from harness.console import Console
from harness.faults import Netlab
from harness.output import POSE_LINE, STARTUP, mode_echo
from harness.process import REPO, free_port, scratch_dir, wait_until
from harness.procfs import descendants, exists

# On a new machine the first start installs packages and builds, on two cores as on sixteen.
FIRST_START = 900

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs packages and makes a network namespace: root")


class OperatorShell:
    """The environment of an operator's shell, with no ROS settings but those given. ROS's logs and
    the scripts' temporary files go to the run's scratch directory."""

    def __init__(self, **ros):
        self.dir = scratch_dir("quickstart")
        self.ros = ros

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ROS_")}
        env.update(ROS_HOME=self.dir, TMPDIR=self.dir, **self.ros)
        env.update(extra)
        return env


def make(target):
    return ["make", "--no-print-directory", "-C", REPO, target]


def start_on_terminal(c):
    """Waits for the start-up lines after make's own (the build's); returns their match. A make
    that fails ends before them."""
    wait_until(lambda: STARTUP in c.output or not c.running(), FIRST_START, 0.5)
    started = re.search(re.escape(STARTUP), c.output)
    assert started, "no start-up lines (exit status %s): stdout %r, stderr %r" % (
        c.proc.poll(), c.output[-3000:], c.stderr[-3000:])
    return started


def key_echoed(c, started, before):
    c.type(b"7")
    assert c.out.wait_for(lambda data: mode_echo("7") in data[started.end():], 10), c.output[-3000:]
    # The terminal is the operator's between polls (a poll lasts microseconds).
    assert wait_until(lambda: c.terminal_state() == before, 1.0)


def ended_by_ctrl_c(c, started, before, running):
    """Ctrl-C: make ends once the console and the scripts have, and nothing of theirs runs on."""
    c.ctrl_c()
    assert c.wait_exit(30) is not None, "still running after Ctrl-C"
    assert wait_until(lambda: not running(), 10), "left running: %s" % running()
    assert c.terminal_state() == before
    printed = c.output[started.end():]
    assert POSE_LINE.sub(b"", printed).replace(mode_echo("7"), b"", 1) == b"", printed[-3000:]
    assert b"stopped the private ROS master" in c.stderr, c.stderr[-3000:]


def test_make_run_starts_a_private_master_and_ends_on_ctrl_c():
    # Where no master answers at a ROS_MASTER_URI of this machine (a free port: never anybody's).
    port = free_port()
    c = Console(OperatorShell(ROS_MASTER_URI="http://localhost:%d" % port),
                command=make("run"), name="make-run")
    with c:
        before = c.terminal_state()
        started = start_on_terminal(c)
        found = re.search(rb"no ROS master answered at http://localhost:%d; started a private one on loopback only "
                          rb"\(pid (\d+)\)" % port, c.stderr)
        assert found, c.stderr[-3000:]
        key_echoed(c, started, before)
        below = descendants(c.proc.pid)
        assert int(found.group(1)) in below
        ended_by_ctrl_c(c, started, before, lambda: [p for p in below if exists(p)])


def test_make_demo_replays_poses_and_ends_on_ctrl_c():
    # The demo's master takes the default port when it is free: in a network namespace of its own,
    # that is nobody else's. There is no network in there, so the install step runs here first;
    # make demo then finds everything installed and builds what is not built.
    installed = subprocess.run(make("deps"), stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
    assert installed.returncode == 0, installed.stderr[-3000:]
    with Netlab(["operator"]) as lab:
        namespace = lab.exec_prefix("operator")[-1]
        c = Console(OperatorShell(), command=make("demo"), prefix=lab.exec_prefix("operator"), name="make-demo")
        with c:
            before = c.terminal_state()
            started = start_on_terminal(c)
            assert re.search(rb"demo: replaying amcl_pose-\S+\.bag on /amcl_pose", c.stderr), c.stderr[-3000:]
            assert c.out.wait_for(lambda data: POSE_LINE.search(data, started.end()), 60), c.output[-3000:]
            key_echoed(c, started, before)

            def running():
                return subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True,
                                      timeout=10).stdout.split()
            ended_by_ctrl_c(c, started, before, running)
