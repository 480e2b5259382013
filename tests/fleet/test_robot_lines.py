"""robot.md's lines for a robot, as written, on a new robot that has sudo: run by a provisioning
script, with no terminal and nothing on stdin, they install the fleet suite's telvaro and ask
nothing; and the same install without its front end stops at tzdata's question on a terminal."""

import fcntl
import os
import re
import signal
import subprocess
import tempfile
import termios
import time

import pytest

from harness.process import Collector, wait_until

from apt_fleet import robot_md_block


# What a provisioning script has: no terminal, no TERM, no DEBIAN_FRONTEND of the caller's.
PLAIN_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
             "LANG": "C.UTF-8"}
# The four lines download and install some 130 packages.
INSTALL_TIMEOUT = 900
# What debconf prints when it would ask (tzdata's first question) or has no way to ask. Without
# the noninteractive front end and with no terminal, the install still ends with 0: debconf falls
# back to asking on stdin, reads nothing, and tzdata sets a zone of its own ("/UTC" on Debian 12).
ASKED = re.compile(r"Geographic area:|unable to initialize frontend")


def _lines(site, repository):
    """robot.md's lines for the robot, with only the repository's URL and the key's hash filled in."""
    lines = robot_md_block("### On the robot")
    text = "\n".join(lines)
    assert "http://REPO/" in text and text.count("<hash>") == 1, lines
    return text.replace("http://REPO/", site.url).replace("<hash>", repository.key_sha256())


@pytest.fixture(scope="module")
def robot_with_sudo(new_robot):
    """A new robot as a robot comes, with sudo; the tests work on copies of it."""
    return new_robot("robot-with-sudo", include=["sudo"])


def _in_robot_root(root):
    """The processes that run in `root`: the lines' and whatever they started."""
    root, found = os.path.realpath(root), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/root" % pid) == root:
                found.append(int(pid))
        except OSError:
            pass
    return found


def _end_all_in(root):
    """Kills each process the lines started in `root`, by its pid, until none is left."""
    def gone():
        for pid in _in_robot_root(root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return not _in_robot_root(root)
    assert wait_until(gone, 30, 0.2), _in_robot_root(root)


def test_robot_md_lines_run_with_no_terminal_and_ask_nothing(work, robot_with_sudo, site, staged, packages, master):
    robot = robot_with_sudo.copy(os.path.join(tempfile.mkdtemp(prefix="lines-", dir=work), "robot"))
    site.serve(staged)
    script = "set -e\n" + _lines(site, staged)
    started = time.monotonic()
    proc = subprocess.Popen(["chroot", robot.root, "bash", "-c", script], env=PLAIN_ENV, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=INSTALL_TIMEOUT)
    except subprocess.TimeoutExpired:
        # Everything in the robot, also what left the lines' process group, holds the output open.
        _end_all_in(robot.root)
        output, _ = proc.communicate(timeout=30)
    finally:
        _end_all_in(robot.root)
    log = output.decode(errors="replace")
    assert proc.returncode == 0, "exit %s after %.0f s\n%s" % (proc.returncode, time.monotonic() - started, log[-8000:])
    assert not ASKED.search(log), log
    # The question was there to be asked: the install brought tzdata.
    assert re.search(r"^Setting up tzdata ", log, re.M), log
    assert robot.telvaro() == "installed " + packages["current"]

    console = robot.console(master)
    try:
        console.start().wait_started()
        console.end_cleanly()
    finally:
        console.stop()


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def test_without_the_front_end_the_install_asks_on_a_terminal(work, robot_with_sudo, site, staged):
    """The noninteractive front end is what keeps the install from asking: without it, the same
    lines on a terminal stop at tzdata's question."""
    robot = robot_with_sudo.copy(os.path.join(tempfile.mkdtemp(prefix="asks-", dir=work), "robot"))
    site.serve(staged)
    lines = _lines(site, staged)
    assert lines.count(" env DEBIAN_FRONTEND=noninteractive ") == 1, lines
    script = "set -e\n" + lines.replace(" env DEBIAN_FRONTEND=noninteractive ", " ")
    terminal_side, tty = os.openpty()
    # sudo gives the command a terminal of its own (use_pty), from the robot's /dev/pts: this
    # machine's, mounted there in a mount namespace that goes with the lines.
    in_robot = 'mount --bind /dev/pts "$0/dev/pts" && exec chroot "$0" bash -c "$1"'
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", in_robot, robot.root,
                             script],
                            env=dict(PLAIN_ENV, TERM="dumb"), stdin=tty, stdout=tty, stderr=tty,
                            start_new_session=True, preexec_fn=_take_terminal)
    os.close(tty)
    screen = Collector(terminal_side)
    try:
        # The question, or the end of everything on the terminal.
        screen.wait_for(lambda data: b"Geographic area:" in data or screen.closed, INSTALL_TIMEOUT)
        assert b"Geographic area:" in screen.data, "exit %s\n%s" % (
            proc.poll(), screen.data.decode(errors="replace")[-8000:])
        # It waits there for an answer.
        assert proc.poll() is None
    finally:
        _end_all_in(robot.root)
        proc.wait(30)
        screen.stop()
        os.close(terminal_side)
