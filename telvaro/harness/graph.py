"""The ROS graph around the console: a private rosmaster on a free loopback port, a relay in front
of it that keeps what nodes send it, this process as a rospy peer that publishes poses and records
keys, a rospy peer in a process of its own, and command-line peers."""

import os
import re
import selectors
import socket
import subprocess
import threading
import time
import xmlrpc.client

import rosgraph

from .paths import PACKAGE, PEER_SCRIPT
from .process import ROS_PYTHON, Collector, free_port, scratch_dir, stop_process, wait_until

CALLER_ID = "/telvaro_test"


class Master:
    """A private rosmaster on a free loopback port (never the default 11311). `host` and `prefix`
    place it on another address, inside a network namespace the test made (see Netlab)."""

    def __init__(self, port=None, host="127.0.0.1", prefix=()):
        self.port = port or free_port()
        self.host = host
        self.prefix = list(prefix)
        self.uri = "http://%s:%d/" % (host, self.port)
        self.log_dir = scratch_dir("ros")
        self.proc = None

    def env(self, **extra):
        env = dict(os.environ)
        env.update(ROS_MASTER_URI=self.uri, ROS_IP=self.host, ROS_LOG_DIR=self.log_dir,
                   ROS_HOME=self.log_dir, PYTHONUNBUFFERED="1")
        env.pop("ROS_HOSTNAME", None)
        env.update(extra)
        return env

    def start(self, timeout=15.0):
        self.proc = subprocess.Popen(self.prefix + ["rosmaster", "--core", "-p", str(self.port)], env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(self.is_up, timeout, 0.05):
            self.stop()
            raise RuntimeError("rosmaster on port %d did not answer within %.0f s" % (self.port, timeout))
        return self

    def api(self):
        """The master's API through rosgraph, as this harness's caller."""
        return rosgraph.Master(CALLER_ID, master_uri=self.uri)

    def node_api(self, name="/telvaro"):
        """The XML-RPC proxy of a node that the master knows."""
        uri = self.lookup_node(name)
        if uri is None:
            raise AssertionError("%s is not registered at the master" % name)
        return xmlrpc.client.ServerProxy(uri)

    def is_up(self):
        if self.proc is not None and self.proc.poll() is not None:
            return False
        if self.prefix:  # inside a namespace: ask from there
            probe = "import sys, rosgraph; sys.exit(not rosgraph.Master(%r, master_uri=%r).is_online())" % (
                CALLER_ID, self.uri)
            try:
                return subprocess.run(self.prefix + [ROS_PYTHON, "-c", probe], capture_output=True,
                                      timeout=10).returncode == 0
            except subprocess.TimeoutExpired:
                return False
        return self.api().is_online()

    def lookup_node(self, name):
        """The XML-RPC address the master holds for a node, or None."""
        try:
            return self.api().lookupNode(name)
        except (OSError, rosgraph.MasterException):
            return None

    def system_state(self):
        """(publishers, subscribers, services) as the master holds them: [topic, [node, ...]] each;
        all empty when the master does not answer."""
        try:
            return self.api().getSystemState()
        except (OSError, rosgraph.MasterException):
            return [], [], []

    def subscribed(self, topic):
        """Whether the master lists a subscriber of `topic`."""
        return any(t == topic and nodes for t, nodes in self.system_state()[1])

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class MasterRelay:
    """A TCP relay on a free loopback port in front of a master: a node given `uri` as its master
    reaches the master through it, and every byte the node sends on each of its connections is
    kept (`sent`), to show what went out to the master."""

    def __init__(self, master):
        self.target = (master.host, master.port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.uri = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.sent = []  # one bytes a connection, in the order the connections were made
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ)
        ends = {}  # socket -> (the socket at its other end, index in sent of what it carries, or None)
        while not self.stopping:
            for key, _ in selector.select(0.1):
                s = key.fileobj
                if s is self.listener:
                    node, _ = s.accept()
                    try:
                        upstream = socket.create_connection(self.target, timeout=5)
                    except OSError:  # as the master itself would look: no answer
                        node.close()
                        continue
                    with self.lock:
                        self.sent.append(b"")
                        ends[node] = (upstream, len(self.sent) - 1)
                    ends[upstream] = (node, None)
                    for end in (node, upstream):
                        selector.register(end, selectors.EVENT_READ)
                    continue
                if s not in ends:  # closed along with its other end in this round
                    continue
                other, index = ends[s]
                try:
                    data = s.recv(65536)
                    if data:
                        if index is not None:
                            with self.lock:
                                self.sent[index] += data
                        other.sendall(data)
                except OSError:
                    data = b""
                if not data:
                    for end in (s, other):
                        selector.unregister(end)
                        end.close()
                        del ends[end]
        for end in list(ends) + [self.listener]:
            end.close()
        selector.close()

    def connections(self):
        """What the node sent on each connection so far."""
        with self.lock:
            return list(self.sent)

    def stop(self):
        self.stopping = True
        self.thread.join(2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_peer(master, argv, timeout=30.0, **kwargs):
    """Runs a ROS command-line peer (rostopic, rosbag, ...) against the master and waits for it."""
    return subprocess.run(argv, env=master.env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, **kwargs)


class RosPeer:
    """This test process as a rospy node on the master: it publishes poses and records what the
    console publishes. rospy allows one node a process, so there is one for the whole session."""

    def __init__(self, master):
        os.environ.update(master.env())
        import rospy  # the ROS Python modules are Debian's, under /usr/bin/python3
        self.rospy = rospy
        rospy.init_node("telvaro_test", anonymous=True, disable_signals=True)

    def pose_publisher(self, topic="amcl_pose"):
        from geometry_msgs.msg import PoseWithCovarianceStamped
        return self.rospy.Publisher(topic, PoseWithCovarianceStamped, queue_size=1000)

    def recorder(self, topic="mode_change"):
        return Recorder(self.rospy, topic)

    def shutdown(self):
        self.rospy.signal_shutdown("tests done")


def publisher_connected(rospy, sub, publisher=None):
    """Whether a publisher of sub's topic (the one whose XML-RPC address is `publisher`, if given)
    has connected to this node: lists it among its established links."""
    me = rospy.get_name()
    for conn in list(sub.impl.connections):
        if publisher is not None and conn.endpoint_id != publisher:
            continue
        try:
            code, _, links = xmlrpc.client.ServerProxy(conn.endpoint_id).getBusInfo(me)
        except (OSError, xmlrpc.client.Error):
            continue
        # roscpp: [id, destination, direction, transport, topic, connected, ...]
        if code == 1 and any(link[1] == me and link[2] == "o" and link[4] == sub.resolved_name and link[5]
                             for link in links):
            return True
    return False


class Recorder:
    """Subscribes to a std_msgs/Char topic and keeps (receive time, data) for every message."""

    def __init__(self, rospy, topic):
        from std_msgs.msg import Char
        self.rospy = rospy
        self.received = []
        self.cond = threading.Condition()
        self.sub = rospy.Subscriber(topic, Char, self._on_message)

    def _on_message(self, msg):
        with self.cond:
            self.received.append((time.monotonic(), msg.data))
            self.cond.notify_all()

    @property
    def data(self):
        with self.cond:
            return [d for _, d in self.received]

    def wait_count(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.received) < count and time.monotonic() < deadline:
                self.cond.wait(deadline - time.monotonic())
            return [d for _, d in self.received]

    def wait_connected(self, timeout=10.0):
        """Waits until a publisher holds this subscriber among its links. rospy counts a
        connection before its handshake has even begun, and a publisher drops what it publishes
        before the handshake is through: the publisher's own account (getBusInfo) is what counts.
        Under emulation the gap is wide enough for a typed key to fall into it."""
        if not wait_until(lambda: publisher_connected(self.rospy, self.sub), timeout, 0.05):
            raise AssertionError("the console never connected to %s" % self.sub.name)

    def close(self):
        self.sub.unregister()


def pose(x=0.0, y=0.0, q=(0.0, 0.0, 0.0, 1.0)):
    """A pose estimate in the map frame: position x, y and orientation q (x, y, z, w)."""
    from geometry_msgs.msg import PoseWithCovarianceStamped
    msg = PoseWithCovarianceStamped()
    msg.header.frame_id = "map"
    msg.pose.pose.position.x, msg.pose.pose.position.y = x, y
    o = msg.pose.pose.orientation
    o.x, o.y, o.z, o.w = q
    return msg


def wait_connected(publisher, timeout=10.0):
    """Waits until the console (or any node) has connected to a publisher of this process."""
    if not wait_until(lambda: publisher.get_num_connections() > 0, timeout):
        raise AssertionError("the console never subscribed to %s" % publisher.name)


class PeerProcess:
    """ros_peer.py in a process of its own (see there for its commands), for a peer on a master
    that is not the session's, in another network namespace, or joining the graph late."""

    def __init__(self, master, prefix=(), env=None):
        # The peer imports the harness as the tests do, from the directory that holds it, ahead
        # of a ROS distribution's own path.
        path = os.pathsep.join(p for p in (PACKAGE, os.environ.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen(list(prefix) + [ROS_PYTHON, PEER_SCRIPT],
                                     env=master.env(**dict({"PYTHONPATH": path}, **(env or {}))),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.out = Collector(self.proc.stdout.fileno())
        if not self.out.wait_for(lambda d: b"up\n" in d, 30):
            self.stop()
            raise AssertionError("the peer process did not start")

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def _connected(self, command, timeout):
        """Sends a command that the peer answers with "connected" or "timeout"; whether it said
        "connected"."""
        said_before = len(self.out.data)
        self.send(command)
        answer = re.compile(rb"\n(connected|timeout)\n")
        found = self.out.wait_for(lambda d: answer.search(d, max(said_before - 1, 0)), timeout)
        return bool(found) and found.group(1) == b"connected"

    def wait_connected(self, timeout=25.0, keys_only=False):
        """Waits until the console is connected to the peer: both ways, or for the keys alone."""
        if not self._connected("wait keys" if keys_only else "wait", timeout):
            raise AssertionError("the console never connected to the peer process")

    def hear_log(self, node="/telvaro", timeout=25.0):
        """Subscribes the peer to /rosout and waits until the node's publisher there has linked to
        it; from then on log_records() holds what the node logs."""
        if not self._connected("log " + node, timeout):
            raise AssertionError("%s never linked its /rosout publisher to the peer process" % node)

    def log_records(self):
        """The log records of other nodes that the peer got on /rosout, as lines "log LEVEL NODE
        MESSAGE\n" (see output.log_record)."""
        return b"".join(re.findall(rb"^log .*\n", self.out.data, re.M))

    def modes(self):
        return [int(m) for m in re.findall(rb"mode (\d+)\n", self.out.data)]

    def wait_modes(self, count, timeout=10.0):
        self.out.wait_for(lambda d: len(re.findall(rb"mode \d+\n", d)) >= count, timeout)
        return self.modes()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                stop_process(self.proc)
        self.out.stop()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
