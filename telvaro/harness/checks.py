"""Assertions that tests in more than one file share: the launch file's check, made against this
tree's build (test_launch.py) and against the installed package (debian/tests/test_installed.py)."""

import re

from .graph import pose, wait_connected
from .output import STARTUP, mode_echo, pose_line


def check_launched_console(c, recorder, key, pose_publisher=None):
    """A console started by roslaunch: its lines follow roslaunch's own banner unchanged, it takes
    a key from the terminal and publishes it, prints a pose from pose_publisher if one is given,
    and Ctrl-C ends roslaunch with status 0 and the terminal as it was."""
    assert c.wait_match(re.escape(STARTUP), timeout=30), c.output
    recorder.wait_connected()
    c.type(key.encode())
    assert recorder.wait_count(1, timeout=5) == [ord(key)]
    assert c.wait_match(re.escape(mode_echo(key)), timeout=5)
    if pose_publisher is not None:
        wait_connected(pose_publisher)
        pose_publisher.publish(pose(4.5, -1))
        assert c.wait_match(re.escape(mode_echo(key) + pose_line(4.5, -1)), timeout=5), c.output
    c.end_cleanly(20)
