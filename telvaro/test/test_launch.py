"""The launch file: roslaunch starts the console on this terminal, and it still reads its keys."""

import os

from harness import DEFAULT_BIN, REPO, Console

LAUNCH_FILE = os.path.join(REPO, "telvaro", "launch", "telvaro.launch")


def test_launch_file_runs_the_console_on_the_terminal(master, peer, monkeypatch):
    # roslaunch finds the package on ROS_PACKAGE_PATH and its executable in the build's devel space.
    devel = os.path.dirname(os.path.dirname(os.path.dirname(DEFAULT_BIN)))
    monkeypatch.setenv("TELVARO_COMMAND", "roslaunch " + LAUNCH_FILE)
    recorder = peer.recorder()
    c = Console(master, env={"CMAKE_PREFIX_PATH": devel, "ROS_PACKAGE_PATH": REPO}, name="roslaunch")
    try:
        c.start()
        # roslaunch writes its own banner first; the console's lines follow it unchanged.
        assert c.wait_match(rb"kaishi\r\nPlease enter your comment:\n", timeout=30)
        recorder.wait_connected()
        c.type(b"8")
        assert recorder.wait_count(1, timeout=5) == [56]
        assert c.wait_match(rb"You entered mode 8:\r\n\nPlease enter your comment:\n", timeout=5)
        c.ctrl_c()
        assert c.wait_exit(20) == 0
    finally:
        recorder.close()
        c.stop()
