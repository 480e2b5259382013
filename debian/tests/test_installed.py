"""The installed Debian package: its exact contents, the operator's documents and manual page,
and the console started from it the three ways an operator does (telvaro on PATH, rosrun,
roslaunch) against a private master. Run where the package is installed, by debian/tests/package
and (its rosrun case) debian/tests/rosrun."""

import gzip
import os
import re
import subprocess

import pytest

from harness.checks import check_launched_console
from harness.graph import pose, wait_connected
from harness.output import STARTUP, mode_echo
from harness.process import REPO

MAN_PAGE = "/usr/share/man/man1/telvaro.1.gz"
SOURCE_PAGE = os.path.join(REPO, "telvaro", "doc", "telvaro.1")
DOC_DIR = "/usr/share/doc/telvaro"

# The operator's documents only: the developer's README, pages and benchmarks need the tree.
INSTALLED = """\
/usr/bin/telvaro
/usr/lib/telvaro/telvaro
/usr/share/doc/telvaro/README.Debian
/usr/share/doc/telvaro/changelog.gz
/usr/share/doc/telvaro/copyright
/usr/share/man/man1/telvaro.1.gz
/usr/share/telvaro/launch/telvaro.launch
/usr/share/telvaro/package.xml
""".split()


def test_package_holds_the_console_and_nothing_of_the_tests():
    listed = subprocess.run(["dpkg-query", "-L", "telvaro"], capture_output=True, text=True, timeout=30)
    assert listed.returncode == 0, "the telvaro package is not installed: " + listed.stderr
    files = sorted(p for p in listed.stdout.split() if not os.path.isdir(p))
    assert files == INSTALLED


def package_paths(text):
    """The paths of this package that a text names: absolute, under /usr, with telvaro in them."""
    return set(re.findall(r"/usr/[\w/.-]*telvaro[\w/.-]*\w", text))


def test_documents_name_only_what_is_installed():
    """README.Debian is the tree's; every path of the package that it, the manual page (all of
    it) or the tree's robot.md names is installed, as a file or a directory of it; the changelog's
    newest entry is the installed version's."""
    with open(os.path.join(DOC_DIR, "README.Debian")) as installed, \
            open(os.path.join(REPO, "debian", "README.Debian")) as tree:
        readme = installed.read()
        assert readme == tree.read()
    with gzip.open(MAN_PAGE, "rt") as f:
        page = f.read()
    files = page.split("\n.SH FILES\n")[1].split("\n.SH ")[0]
    assert DOC_DIR + "/README.Debian" in package_paths(files) and DOC_DIR + "/changelog.gz" in package_paths(files)
    with open(os.path.join(REPO, "telvaro", "doc", "robot.md")) as f:
        robot_md = f.read()
    named = package_paths(readme) | package_paths(page.replace("\\-", "-")) | package_paths(robot_md)
    directories = {os.path.dirname(p) for p in INSTALLED}
    while any(os.path.dirname(d) not in directories for d in directories):
        directories |= {os.path.dirname(d) for d in directories}
    assert sorted(p for p in named if p not in INSTALLED and p not in directories) == []
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "telvaro"], capture_output=True, text=True,
                             timeout=30).stdout
    with gzip.open(os.path.join(DOC_DIR, "changelog.gz"), "rt") as f:
        assert f.readline().startswith("telvaro (%s) " % version)


def man(*args):
    env = dict(os.environ, MANPAGER="cat", MANWIDTH="80", LC_ALL="C.UTF-8")
    return subprocess.run(["man"] + list(args), env=env, capture_output=True, timeout=60)


def test_man_shows_the_page_of_this_tree_without_warnings():
    assert man("-w", "telvaro").stdout.decode().strip() == MAN_PAGE
    shown = man("--warnings", "telvaro")
    assert (shown.returncode, shown.stderr) == (0, b"")
    assert shown.stdout.startswith(b"TELVARO(1)")
    assert b"telvaro - operator console for a mobile robot on ROS 1" in shown.stdout
    assert shown.stdout == man("-l", SOURCE_PAGE).stdout


def page_output_examples():
    """The byte strings in the page's OUTPUT section (.EX blocks), with \\r and \\n made bytes."""
    with gzip.open(MAN_PAGE, "rt") as f:
        section = f.read().split("\n.SH OUTPUT\n")[1].split("\n.SH ")[0]
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", section, re.M | re.S)
    return ["".join(b.splitlines()).replace("\\er", "\r").replace("\\en", "\n").encode() for b in blocks]


def test_page_gives_the_bytes_the_console_prints():
    assert page_output_examples() == [STARTUP, mode_echo("7"), b"now position  x=<x>   y= <y>  yaw=<heading>\n"]


@pytest.mark.parametrize("command", [["telvaro"], ["rosrun", "telvaro", "telvaro"]], ids=["on-path", "rosrun"])
def test_installed_console_takes_keys_and_prints_poses(console, record, pose_publisher, command):
    recorder, pub = record(), pose_publisher()
    c = console(command=command)
    c.wait_started()
    recorder.wait_connected()
    wait_connected(pub)
    c.type(b"3")
    assert recorder.wait_count(1, timeout=5) == [51]
    pub.publish(pose(1.5, -2))
    expected = STARTUP + mode_echo("3") + b"now position  x=1.5   y= -2  yaw=0\n"
    assert c.wait_output(expected) == expected
    c.end_cleanly()


def test_launch_file(console, record):
    recorder = record()
    c = console(command=["roslaunch", "telvaro", "telvaro.launch"])
    check_launched_console(c, recorder, "b")


def test_copyright_carries_the_licence():
    """The machine-readable copyright file: the notice and the licence text of LICENSE."""
    with open(os.path.join(REPO, "LICENSE")) as f:
        licence = f.read()
    with open(os.path.join(DOC_DIR, "copyright")) as f:
        fields = f.read()
    notice = licence.splitlines()[0].replace("Copyright (c) ", "")
    assert "\nCopyright: %s\nLicense: BSD-3-Clause\n" % notice in fields
    text = fields.split("\nLicense: BSD-3-Clause\n", 1)[1]
    text = "\n".join("" if line == " ." else line[1:] for line in text.splitlines()) + "\n"
    assert text == licence[licence.index("Redistribution"):]
