"""Where everything the harness runs is: the tree, the build under test and its binaries, the
peer script and the launch file. Every other module takes its paths from here.

The build under test is the native one (make build) unless TELVARO_BIN names another build's
console, as a catkin workspace's run_tests does; TELVARO_POSE_SOURCE and TELVARO_BASELINE name
another pose source and baseline. The pose source and the baseline are built next to the console."""

import os

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PACKAGE = os.path.join(REPO, "telvaro")

CONSOLE_BIN = os.environ.get("TELVARO_BIN") or os.path.join(REPO, "build", "native", "devel", "lib", "telvaro",
                                                            "telvaro")
BUILD_BIN_DIR = os.path.dirname(CONSOLE_BIN)
POSE_SOURCE_BIN = os.environ.get("TELVARO_POSE_SOURCE") or os.path.join(BUILD_BIN_DIR, "test_pose_source")
BASELINE_BIN = os.environ.get("TELVARO_BASELINE") or os.path.join(BUILD_BIN_DIR, "test_baseline")
# roslaunch finds the package on ROS_PACKAGE_PATH and its executable in this devel space.
DEVEL_SPACE = os.path.dirname(os.path.dirname(BUILD_BIN_DIR))

# What only the scripts run; the harness takes its reading of listening sockets from there.
LIBEXEC = os.path.join(REPO, "libexec")

PEER_SCRIPT = os.path.join(HERE, "ros_peer.py")
LAUNCH_FILE = os.path.join(PACKAGE, "launch", "telvaro.launch")
