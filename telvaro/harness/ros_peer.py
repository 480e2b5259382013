"""A ROS peer in a process of its own, for tests that need one on another master or in another
network namespace: it publishes poses on amcl_pose and reports what arrives on mode_change.

Commands on stdin, one a line:  "wait" -> prints "connected" once the console is connected both
ways, its publisher's link to us established (or "timeout" after 20 s); "wait keys" -> the same
for the keys alone, for a console that reads its poses elsewhere;  "pose X Y" -> publishes one
pose.  Reports on stdout: "up", then "mode N" for every message on mode_change. End of stdin ends
the peer."""

import sys
import time

import rospy
from geometry_msgs.msg import PoseWithCovarianceStamped
from std_msgs.msg import Char

from harness.graph import pose, publisher_connected


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    rospy.init_node("telvaro_peer", anonymous=True, disable_signals=True)
    sub = rospy.Subscriber("mode_change", Char, lambda m: report("mode %d" % m.data))
    pub = rospy.Publisher("amcl_pose", PoseWithCovarianceStamped, queue_size=100)
    report("up")
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["wait"]:
            deadline = time.monotonic() + 20
            poses = words[1:] != ["keys"]

            def connected():
                return publisher_connected(rospy, sub) and (pub.get_num_connections() or not poses)
            while time.monotonic() < deadline and not connected():
                time.sleep(0.02)
            report("connected" if connected() else "timeout")
        elif words[:1] == ["pose"]:
            pub.publish(pose(float(words[1]), float(words[2])))
    rospy.signal_shutdown("end of input")


if __name__ == "__main__":
    main()
