"""The launch file: roslaunch starts the console on this terminal, and it still reads its keys."""

import os

from harness import DEFAULT_BIN, REPO, check_launched_console

LAUNCH_FILE = os.path.join(REPO, "telvaro", "launch", "telvaro.launch")
# roslaunch finds the package on ROS_PACKAGE_PATH and its executable in the build's devel space.
DEVEL_SPACE = os.path.dirname(os.path.dirname(os.path.dirname(DEFAULT_BIN)))


def test_launch_file_runs_the_console_on_the_terminal(console, record):
    recorder = record()
    c = console(command=["roslaunch", LAUNCH_FILE], name="roslaunch",
                env={"CMAKE_PREFIX_PATH": DEVEL_SPACE, "ROS_PACKAGE_PATH": REPO})
    check_launched_console(c, recorder, "8")
