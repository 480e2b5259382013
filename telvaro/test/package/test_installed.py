"""The installed Debian package: its contents, and the console started from it the three ways an
operator does (telvaro on PATH, rosrun, roslaunch) against a private master. make test-deb
installs the package first."""

import os
import subprocess

import pytest

from harness import STARTUP, check_launched_console, mode_echo, pose, wait_subscribed

INSTALLED = """\
/usr/bin/telvaro
/usr/lib/telvaro/telvaro
/usr/share/doc/telvaro/README.md
/usr/share/doc/telvaro/copyright
/usr/share/telvaro/launch/telvaro.launch
/usr/share/telvaro/package.xml
""".split()


def test_package_holds_the_console_and_nothing_of_the_tests():
    listed = subprocess.run(["dpkg-query", "-L", "telvaro"], capture_output=True, text=True, timeout=30)
    assert listed.returncode == 0, "the telvaro package is not installed: " + listed.stderr
    files = sorted(p for p in listed.stdout.split() if not os.path.isdir(p))
    assert files == INSTALLED


@pytest.mark.parametrize("command", [["telvaro"], ["rosrun", "telvaro", "telvaro"]], ids=["on-path", "rosrun"])
def test_installed_console_takes_keys_and_prints_poses(console, record, pose_publisher, command):
    recorder, pub = record(), pose_publisher()
    c = console(command=command)
    c.wait_started()
    recorder.wait_connected()
    wait_subscribed(pub)
    c.type(b"3")
    assert recorder.wait_count(1, timeout=5) == [51]
    pub.publish(pose(1.5, -2))
    expected = STARTUP + mode_echo("3") + b"now position  x=1.5   y= -2  yaw=0\n"
    assert c.wait_output(expected) == expected
    c.ctrl_c()
    assert c.wait_exit(5) == 0


def test_launch_file(console, record):
    recorder = record()
    c = console(command=["roslaunch", "telvaro", "telvaro.launch"])
    check_launched_console(c, recorder, "b")
