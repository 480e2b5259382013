"""Every command of the README's sh blocks, run as written in this checkout, on a pseudo-terminal
and against a master of the test's own (ROS_MASTER_URI names it). A command passes when it ends
with status 0, or when it is a console that starts: a telvaro node registers at the master, and
Ctrl-C ends it. A block marked `<!-- example: ... -->` on the line before it is for another place
(an installed package, a robot) and is not run. The `source` lines of a block hold for the
commands after them in that block. A command that is a step of CI (.ci/steps) is run there, in a
clean root of its own, and not again here."""

import os
import re

import pytest

from harness.console import Console
from harness.graph import Master
from harness.process import REPO, scratch_dir, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the Quick start's first command installs as root")

# A command that builds what is missing first, on two cores as on sixteen.
LIMIT = 900

BLOCK = re.compile(r"^(?P<mark><!-- example:[^>]*-->\n)?```sh\n(?P<body>.*?)^```$", re.M | re.S)


def readme_commands():
    """(id, the block's source lines before it, the command) for every command of an unmarked block."""
    with open(os.path.join(REPO, "README.md")) as f:
        readme = f.read()
    steps = ci_steps()
    commands = []
    for number, block in enumerate(BLOCK.finditer(readme), 1):
        if block.group("mark"):
            continue
        sourced = []
        for line in block.group("body").splitlines():
            line = re.sub(r"(^|\s+)#.*$", "", line).strip()
            if line.startswith("source "):
                sourced.append(line)
            elif line and not any(step == line or step.endswith(" " + line) for step in steps):
                commands.append(pytest.param(sourced[:], line, id="block%d: %s" % (number, line)))
    return commands


def ci_steps():
    """The commands of CI's steps (.ci/steps: a lane, a release, then the step); a step "each A B" is
    make A and make B."""
    with open(os.path.join(REPO, ".ci", "steps")) as f:
        steps = [line.split(None, 2)[2].strip() for line in f if line.strip() and not line.startswith("#")]
    assert steps, ".ci/steps lists no step"
    return [command for step in steps for command in
            (["make " + target for target in step.split()[1:]] if step.startswith("each ") else [step])]


@pytest.fixture(scope="module")
def master():
    with Master() as m:
        yield m


class Checkout:
    """The test's master, with TMPDIR in the run's scratch directory."""

    def __init__(self, master):
        self.master = master
        self.dir = scratch_dir("readme")

    def env(self, **extra):
        return self.master.env(TMPDIR=self.dir, **extra)


def telvaro_nodes(master):
    state = master.system_state()
    return sorted({node for kind in state for _, nodes in kind for node in nodes if re.search(r"/telvaro\d*$", node)})


def test_every_readme_block_but_the_examples_has_commands():
    # A README whose blocks all went unmatched (a fence written another way) would test nothing.
    assert len(readme_commands()) >= 4


@pytest.mark.parametrize("sourced, command", readme_commands())
def test_readme_command_works_as_written(master, sourced, command):
    script = "cd %s && %s" % (REPO, " && ".join(sourced + [command]))
    c = Console(Checkout(master), command=["bash", "-c", script], name="readme")
    with c:
        wait_until(lambda: not c.running() or telvaro_nodes(master), LIMIT, 0.2)
        if c.running():
            assert telvaro_nodes(master), "neither ended nor started a console"
            c.ctrl_c()
            assert c.wait_exit(30) is not None, "still running after Ctrl-C"
            assert wait_until(lambda: not telvaro_nodes(master), 10), telvaro_nodes(master)
        else:
            assert c.proc.returncode == 0, c.stderr[-3000:]
