"""Assertions that tests in more than one file share: the launch file's check, made against this
tree's build (test_launch.py) and against the installed package (debian/tests/test_installed.py);
newcomers served beside a hostile peer (test_faults.py, tests/ros_comm); and a page's quotes of
what a program says, held against what it said (tests/with_master, tests/quickstart)."""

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


def check_newcomers_served(c, pose_publisher, record):
    """A publisher of poses that starts now has its pose printed, and a subscriber of mode_change
    that starts now gets the next key: what a console that a peer harms no longer does."""
    publisher, newcomer = pose_publisher(), record()
    wait_connected(publisher)
    newcomer.wait_connected()
    publisher.publish(pose(9, 0))
    assert c.wait_match(re.escape(pose_line(9, 0))), c.output
    c.type(b"6")
    assert newcomer.wait_count(1, timeout=5) == [ord("6")]


def said_as_quoted(page, said):
    """Whether a line that a program said is one that the page (a Markdown file) quotes in
    backticks, word for word but for the quote's placeholders: `...` for any text, the word N for
    a number, HOST for a name. A quote may be wrapped over lines; code blocks are no quotes."""
    with open(page) as f:
        text = re.sub(r"^```.*?^```$", "", f.read(), flags=re.M | re.S)
    quotes = re.findall(r"`([^`]+)`", " ".join(text.split()))
    for quote in quotes:
        pattern = re.escape(quote).replace(r"\.\.\.", ".+?").replace("HOST", r"\S+")
        if re.fullmatch(re.sub(r"\bN\b", r"\\d+", pattern), said.strip()):
            return True
    return False
