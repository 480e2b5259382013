"""The launch file: roslaunch starts the console on this terminal, and it still reads its keys."""

import os

from harness import DEFAULT_BIN, REPO

LAUNCH_FILE = os.path.join(REPO, "telvaro", "launch", "telvaro.launch")
# roslaunch finds the package on ROS_PACKAGE_PATH and its executable in the build's devel space.
DEVEL_SPACE = os.path.dirname(os.path.dirname(os.path.dirname(DEFAULT_BIN)))


def test_launch_file_runs_the_console_on_the_terminal(console, peer):
    recorder = peer.recorder()
    try:
        c = console(command=["roslaunch", LAUNCH_FILE], name="roslaunch",
                    env={"CMAKE_PREFIX_PATH": DEVEL_SPACE, "ROS_PACKAGE_PATH": REPO})
        # roslaunch writes its own banner first; the console's lines follow it unchanged.
        assert c.wait_match(rb"kaishi\r\nPlease enter your comment:\n", timeout=30), c.output
        recorder.wait_connected()
        c.type(b"8")
        assert recorder.wait_count(1, timeout=5) == [56]
        assert c.wait_match(rb"You entered mode 8:\r\n\nPlease enter your comment:\n", timeout=5)
        c.ctrl_c()
        assert c.wait_exit(20) == 0
    finally:
        recorder.close()
