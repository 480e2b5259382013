"""make run and make demo as the Quick start gives them: each installs and builds what it needs, the
console starts on a pseudo-terminal, echoes a typed key (the demo also prints the replay's poses),
and Ctrl-C ends everything it started, with the terminal as it was. Each runs in a network
namespace of its own, so that the master it starts on the default port is nobody else's. Run by
make test-quickstart, as root; CI runs it in a clean root, where nothing is installed yet."""

import os
import re
import subprocess

import pytest

from harness.console import Console
from harness.faults import Netlab
from harness.output import POSE_LINE, STARTUP, mode_echo
from harness.process import REPO, scratch_dir, wait_until

# On a new machine the first start installs packages and builds, on two cores as on sixteen.
FIRST_START = 900

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="a network namespace of its own needs root")


class OperatorShell:
    """The environment of an operator's shell, with no ROS settings: make run picks the default
    master. ROS's logs and the scripts' temporary files go to the run's scratch directory."""

    def __init__(self):
        self.dir = scratch_dir("quickstart")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ROS_")}
        env.update(ROS_HOME=self.dir, TMPDIR=self.dir, **extra)
        return env


def pids_in(namespace):
    listed = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True, timeout=10)
    return listed.stdout.split()


# target -> what it says on stderr when it starts its master, whether it prints poses
CASES = [
    pytest.param("run", rb"no ROS master answered at http://localhost:11311; started a private one on loopback only",
                 False, id="make-run"),
    pytest.param("demo", rb"demo: replaying amcl_pose-\S+\.bag on /amcl_pose", True, id="make-demo"),
]


@pytest.mark.parametrize("target,announced,poses", CASES)
def test_quickstart_target_on_a_terminal(target, announced, poses):
    with Netlab(["operator"]) as lab:
        namespace = lab.exec_prefix("operator")[-1]
        c = Console(OperatorShell(), command=["make", "--no-print-directory", "-C", REPO, target],
                    prefix=lab.exec_prefix("operator"), name="make-" + target)
        with c:
            before = c.terminal_state()
            # make's own lines (the build's) come first; from the start-up lines on, stdout is
            # the console's.
            started = c.wait_match(re.escape(STARTUP), FIRST_START)
            assert started, "no start-up lines: stdout %r, stderr %r" % (c.output[-3000:], c.stderr[-3000:])
            assert re.search(announced, c.stderr), c.stderr[-3000:]
            if poses:
                assert c.out.wait_for(lambda data: POSE_LINE.search(data, started.end()), 60), c.output[-3000:]
            c.type(b"7")
            assert c.out.wait_for(lambda data: mode_echo("7") in data[started.end():], 10), c.output[-3000:]
            # The terminal is the operator's between polls (a poll lasts microseconds).
            assert wait_until(lambda: c.terminal_state() == before, 1.0)
            running = pids_in(namespace)
            c.ctrl_c()
            # make itself ends on the signal, once the console and the scripts have ended.
            assert c.wait_exit(30) is not None, "still running after Ctrl-C"
            assert wait_until(lambda: not pids_in(namespace), 10), "left running: %s of %s" % (
                pids_in(namespace), running)
            assert c.terminal_state() == before
            printed = c.output[started.end():]
            assert POSE_LINE.sub(b"", printed).replace(mode_echo("7"), b"", 1) == b"", printed[-3000:]
            assert b"stopped the private ROS master" in c.stderr, c.stderr[-3000:]
