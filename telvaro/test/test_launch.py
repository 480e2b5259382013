"""The launch file: roslaunch starts the console on this terminal, it still reads its keys, and
its arguments place the node and its two topics."""

import os

import pytest

from harness.checks import check_launched_console
from harness.graph import wait_connected
from harness.paths import DEVEL_SPACE, LAUNCH_FILE, REPO
from harness.process import scratch_dir

# launch arguments -> the node's name, where its keys are published, where its poses come from.
# "included" stands for the launch file included in a group of another's, with namespace outer.
ARGUMENT_CASES = [
    pytest.param([], "/telvaro", "/mode_change", "/amcl_pose", id="defaults"),
    pytest.param(["included"], "/outer/telvaro", "/outer/mode_change", "/outer/amcl_pose", id="included-in-a-group"),
    pytest.param(["ns:=robot1", "pose_topic:=/localization/pose"], "/robot1/telvaro", "/robot1/mode_change",
                 "/localization/pose", id="ns-and-global-pose-topic"),
    pytest.param(["ns:=robot2", "mode_topic:=modes"], "/robot2/telvaro", "/robot2/modes", "/robot2/amcl_pose",
                 id="ns-and-relative-mode-topic"),
    pytest.param(["mode_topic:=/base/mode", "pose_topic:=localiser/pose"], "/telvaro", "/base/mode",
                 "/localiser/pose", id="topics-only"),
]


def node_topics(master, node):
    """The topics a node publishes and subscribes, as the master holds them."""
    publishers, subscribers, _ = master.system_state()
    return ({topic for topic, nodes in publishers if node in nodes},
            {topic for topic, nodes in subscribers if node in nodes})


@pytest.mark.parametrize("args,node,mode_topic,pose_topic", ARGUMENT_CASES)
def test_launch_file_runs_the_console_on_the_terminal(console, record, pose_publisher, master, args, node,
                                                      mode_topic, pose_topic):
    recorder, pub = record(mode_topic), pose_publisher(pose_topic)
    launch = [LAUNCH_FILE] + args
    if args == ["included"]:
        launch = [os.path.join(scratch_dir("launch"), "outer.launch")]
        with open(launch[0], "w") as f:
            f.write('<launch><group ns="outer"><include file="%s" /></group></launch>\n' % LAUNCH_FILE)
    c = console(command=["roslaunch"] + launch, name="roslaunch",
                env={"CMAKE_PREFIX_PATH": DEVEL_SPACE, "ROS_PACKAGE_PATH": REPO})
    recorder.wait_connected(timeout=30)
    wait_connected(pub, timeout=30)
    # Nothing on the default topics unless they are the ones asked for.
    assert node_topics(master, node) == ({mode_topic, "/rosout"}, {pose_topic})
    check_launched_console(c, recorder, "8", pub)
