"""End-to-end tests of the pose monitor: the exact pose lines, tf's warning, the incoming queue."""

import math
import os
import re
import time

from harness.graph import pose, run_peer, wait_connected
from harness.output import LOG_FORMAT, POSE_NOTICES, QUEUE, STARTUP, WARN_PREFIX, mode_echo, pose_line, pose_values
from harness.process import wait_until

HERE = os.path.dirname(__file__)
RECORDING = os.path.join(HERE, "..", "data", "amcl_pose-volksbot.bag")
WARNING = WARN_PREFIX + re.escape(b"MSG to TF: Quaternion Not Properly Normalized\n")

S45 = math.sin(math.pi / 4)

# x, y, orientation (x, y, z, w) -> the printed line, and whether tf warns about the quaternion
POSE_CASES = [
    ((1.5, -2.0, (0, 0, 0, 1)), b"now position  x=1.5   y= -2  yaw=0", False),
    ((0.0, 0.0, (0, 0, S45, S45)), b"now position  x=0   y= 0  yaw=90.0066", False),  # 57.3, not 180/pi
    ((0.0, 0.0, (0, 0, -S45, S45)), b"now position  x=0   y= 0  yaw=-90.0066", False),
    ((0.0, 0.0, (0, 0, 1, 0)), b"now position  x=0   y= 0  yaw=180.013", False),
    ((3.14159265, -0.000123456789, (0, 0, 0, 1)), b"now position  x=3.14159   y= -0.000123457  yaw=0", False),
    ((1234567.0, 0.0000123, (0, 0, 0, 1)), b"now position  x=1.23457e+06   y= 1.23e-05  yaw=0", False),
    ((-1e-300, 1e300, (0, 0, 0, 1)), b"now position  x=-1e-300   y= 1e+300  yaw=0", False),
    ((0.0, 0.0, (0.5, -0.5, 0.5, 0.5)), b"now position  x=0   y= 0  yaw=0", False),  # pitched by 90 degrees
    ((0.0, 0.0, (0, 0, 0, 1.04)), b"now position  x=0   y= 0  yaw=0", False),  # within tf's tolerance
    ((0.0, 0.0, (0, 0, 0, 2)), b"now position  x=0   y= 0  yaw=0", True),
    ((0.0, 0.0, (0, 0, 2, 0)), b"now position  x=0   y= 0  yaw=180.013", True),  # normalised first
    # printed all the same, "nan" on every processor
    ((0.0, 0.0, (0, 0, 0, 0)), b"now position  x=0   y= 0  yaw=nan", True),
]


def test_pose_lines_and_tf_warnings(console, pose_publisher):
    pub = pose_publisher()
    c = console(env=LOG_FORMAT)
    c.wait_started()
    wait_connected(pub)
    for (x, y, q), _, _ in POSE_CASES:
        pub.publish(pose(x, y, q))
    expected = b"".join(line + b"\n" for _, line, _ in POSE_CASES)
    assert c.wait_output(STARTUP + expected) == STARTUP + expected
    warnings = sum(warns for _, _, warns in POSE_CASES)
    assert wait_until(lambda: len(re.findall(WARNING, c.stderr)) >= warnings, 5)
    # The node goes on after a zero quaternion, and nothing else is printed or logged.
    pub.publish(pose(7, 8))
    last = pose_line(7, 8)
    assert c.wait_output(STARTUP + expected + last) == STARTUP + expected + last
    # Whether the console has yet said that poses stopped depends on how long the steps took
    # (test_notices.py checks those notices): tf's warnings are the rest, each once.
    assert re.fullmatch(b"(?:%s){%d}" % (WARNING, warnings), POSE_NOTICES.sub(b"", c.stderr)), c.stderr


def test_on_a_pipe_each_pose_line_is_flushed_and_the_rest_waits_for_it(console, record, pose_publisher):
    """stdout not a terminal: stdio holds the start-up lines and the key echo in its block
    buffer; each pose line is flushed, and with it what waits before it."""
    recorder, pub = record(), pose_publisher()
    c = console(stdout="pipe")
    wait_connected(pub, timeout=15)
    recorder.wait_connected(timeout=15)
    c.type(b"7")
    assert recorder.wait_count(1, timeout=5) == [55]
    time.sleep(0.3)
    assert c.output == b""
    pub.publish(pose(1.5, -2))
    expected = STARTUP + mode_echo("7") + pose_line(1.5, -2)
    assert c.wait_output(expected) == expected
    pub.publish(pose(3, 4))
    expected += pose_line(3, 4)
    assert c.wait_output(expected) == expected


def test_no_pose_lines_without_a_localiser(console):
    c = console()
    c.wait_started()
    c.type(b"2")
    assert c.wait_match(rb"You entered mode 2", timeout=5)
    assert not c.wait_match(rb"now position", timeout=1.0)


def test_remapped_pose_topic(console, pose_publisher):
    moved, default = pose_publisher("localiser/pose"), pose_publisher()
    c = console(["amcl_pose:=localiser/pose"])
    c.wait_started()
    wait_connected(moved)
    default.publish(pose(1, 1))
    moved.publish(pose(2, 2))
    line = pose_line(2, 2)
    assert c.wait_output(STARTUP + line) == STARTUP + line
    assert default.get_num_connections() == 0


def test_at_most_fifty_poses_wait_and_the_newest_are_printed(console, pose_publisher):
    """While the console is held in a write (the operator pressed Ctrl-S on its terminal), poses
    pile up in the client library; only the newest QUEUE (50) remain to be printed after Ctrl-Q."""
    pub = pose_publisher()
    c = console()
    c.wait_started()
    wait_connected(pub)
    os.write(c.screen, b"\x13")  # XOFF: the terminal stops taking output
    pub.publish(pose(0, 0))  # its line blocks the console inside the callback
    time.sleep(0.5)
    for i in range(1, 201):
        pub.publish(pose(i, 0))
    time.sleep(1.5)  # received and queued by the client library's own threads
    os.write(c.screen, b"\x11")  # XON
    lines = c.wait_lines(1 + QUEUE, timeout=10)
    xs = [x for x, _, _ in pose_values(b"".join(line + b"\n" for line in lines))]
    assert xs == [0] + list(range(201 - QUEUE, 201)), lines
    assert not c.wait_lines(2 + QUEUE, timeout=1.0)


def _tf_yaw(qx, qy, qz, qw):
    """tf's getYaw, step by step in the same floating-point operations."""
    length2 = qx * qx + qy * qy + qz * qz + qw * qw
    if abs(length2 - 1) > float.fromhex("0x1.99999ap-4"):  # tf's tolerance is the float 0.1f
        inv = 1.0 / math.sqrt(length2)
        qx, qy, qz, qw = qx * inv, qy * inv, qz * inv, qw * inv
        length2 = qx * qx + qy * qy + qz * qz + qw * qw
    s = 2.0 / length2
    ys, zs = qy * s, qz * s
    wz, xy, xz = qw * zs, qx * ys, qx * zs
    wy, yy, zz = qw * ys, qy * ys, qz * zs
    m00, m10, m20 = 1.0 - (yy + zz), xy + wz, xz - wy
    if abs(m20) >= 1:
        return 0.0
    pitch = -math.asin(m20)
    return math.atan2(m10 / math.cos(pitch), m00 / math.cos(pitch))


def _line(msg):
    """The console's line for a recorded pose, its heading worked out as tf does."""
    p, o = msg.pose.pose.position, msg.pose.pose.orientation
    return pose_line(p.x, p.y, _tf_yaw(o.x, o.y, o.z, o.w) * 57.3)


def test_recorded_localiser_output(console, master):
    """A real localiser's recording, replayed by rosbag: one exact line a pose, in order."""
    import rosbag
    with rosbag.Bag(RECORDING) as bag:
        expected = b"".join(_line(m) for _, m, _ in bag.read_messages(topics=["/amcl_pose"]))
    c = console()
    c.wait_started()
    play = run_peer(master, ["rosbag", "play", "--quiet", "--rate", "25", "--wait-for-subscribers",
                             RECORDING], timeout=60)
    assert play.returncode == 0, play.stderr
    assert c.wait_output(STARTUP + expected, timeout=10) == STARTUP + expected
