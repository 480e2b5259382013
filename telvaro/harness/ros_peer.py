"""A ROS peer in a process of its own, for tests that need one on another master or in another
network namespace: it publishes poses on amcl_pose and reports what arrives on mode_change.

Commands on stdin, one a line:  "wait" -> prints "connected" once the console is connected both
ways, its publisher's link to us established (or "timeout" after 20 s); "wait keys" -> the same
for the keys alone, for a console that reads its poses elsewhere;  "pose X Y" -> publishes one
pose;  "log NODE" -> subscribes to /rosout and prints "connected" once NODE's publisher there has
linked to us (or "timeout" after 20 s).  Reports on stdout: "up", then "mode N" for every message
on mode_change, and "log LEVEL NODE MESSAGE" for every log record of another node on /rosout. End
of stdin ends the peer."""

import sys
import time

import rosgraph
import rospy
from geometry_msgs.msg import PoseWithCovarianceStamped
from rosgraph_msgs.msg import Log
from std_msgs.msg import Char

from harness.graph import pose, publisher_connected


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def wait_for(connected):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not connected():
        time.sleep(0.02)
    report("connected" if connected() else "timeout")


def on_log(record):
    if record.name != rospy.get_name():
        report("log %d %s %s" % (record.level, record.name, record.msg.replace("\n", " ")))


def hear_log(node):
    """Subscribes to /rosout; waits for the node's own publisher there (every node publishes on
    /rosout, this one too, and links to itself)."""
    sub = rospy.Subscriber("/rosout", Log, on_log)
    try:
        uri = rosgraph.Master(rospy.get_name()).lookupNode(node)
    except rosgraph.MasterException:
        uri = None
    wait_for(lambda: uri is not None and publisher_connected(rospy, sub, uri))
    return sub


def main():
    rospy.init_node("telvaro_peer", anonymous=True, disable_signals=True)
    sub = rospy.Subscriber("mode_change", Char, lambda m: report("mode %d" % m.data))
    pub = rospy.Publisher("amcl_pose", PoseWithCovarianceStamped, queue_size=100)
    log = None
    report("up")
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["wait"]:
            poses = words[1:] != ["keys"]
            wait_for(lambda: publisher_connected(rospy, sub) and (pub.get_num_connections() or not poses))
        elif words[:1] == ["pose"]:
            pub.publish(pose(float(words[1]), float(words[2])))
        elif words[:1] == ["log"] and log is None:
            log = hear_log(words[1])
    rospy.signal_shutdown("end of input")


if __name__ == "__main__":
    main()
