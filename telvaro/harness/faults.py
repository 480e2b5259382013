"""Tools of the fault tests: threads held in a ptrace stop, hosts in network namespaces, and a
publisher that sends what it is told."""

import ctypes
import io
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import xmlrpc.server

import rosgraph

from .process import scratch_dir, wait_until
from .procfs import thread_status, threads


class HeldThreads:
    """Holds every thread of a process but its main one (the client library's network, XML-RPC and
    logging threads) in a ptrace stop, as a scheduler may for any length of time; released on
    exit. Only the main thread, the console's loop, runs meanwhile. A thread stopped inside a
    lock that the loop needs next (the callback queue's, or an emulator's exclusive section)
    would stop the loop too: such a hold is let go and taken again."""

    ATTEMPTS = 5
    PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000

    def __init__(self, pid):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.pid, self.held = pid, []

    def __enter__(self):
        for _ in range(self.ATTEMPTS):
            self._hold()
            if self._main_thread_runs():
                return self
            self.__exit__()
            time.sleep(0.2)
        raise AssertionError("the main thread of %d stops whenever the others are held" % self.pid)

    def _main_thread_runs(self, seconds=0.5):
        """Whether the main thread goes on sleeping and waking, pass after pass."""
        def switches():
            return int(thread_status(self.pid, self.pid, "voluntary_ctxt_switches"))
        before = switches()
        time.sleep(seconds)
        return switches() - before >= 2

    def _hold(self):
        try:
            for tid in threads(self.pid):
                if tid == self.pid:
                    continue
                if self.libc.ptrace(self.PTRACE_SEIZE, tid, None, None) != 0:
                    raise OSError(ctypes.get_errno(), "cannot trace thread %d" % tid)
                self.held.append(tid)
                self.libc.ptrace(self.PTRACE_INTERRUPT, tid, None, None)
                if not wait_until(lambda: os.waitpid(tid, self.WALL | os.WNOHANG)[0] == tid, 5):
                    raise AssertionError("thread %d did not stop" % tid)
        except BaseException:
            self.__exit__()
            raise
        if not self.held:
            raise AssertionError("process %d has no thread besides its main one" % self.pid)

    def __exit__(self, *exc):
        for tid in self.held:
            self.libc.ptrace(self.PTRACE_DETACH, tid, None, None)
        self.held = []


class Netlab:
    """Hosts as network namespaces, made and removed by the test: each host has a veth link to a
    bridge in a "wire" namespace, on a private subnet that exists only in these namespaces.
    delay_link() puts a host's link behind vde_switch and wirefilter (the kernel has no netem):
    the host's veth on a bridge of its own with tap A, which vde_switch serves, and wirefilter
    joining that switch to tap B on the main bridge."""

    SUBNET = "10.213.47."

    def __init__(self, hosts):
        tag = "tv%d" % os.getpid()
        self.wire = tag + "-wire"
        self.hosts = {h: (tag + "-" + h, self.SUBNET + str(i + 1)) for i, h in enumerate(hosts)}
        self.vde_dir = None
        self.made = []

    @staticmethod
    def available():
        """None when namespaces can be made here, otherwise why not."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        for tool in ("ip", "vde_switch", "wirefilter"):
            if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":")
                       + ["/usr/sbin", "/sbin"]):
                return "%s is not installed (scripts/install-deps.sh installs it)" % tool
        if not os.path.exists("/dev/net/tun"):
            return "no /dev/net/tun for the tap devices"
        probe = "tv%d-probe" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
        if made.returncode != 0:
            return "cannot create a network namespace: " + made.stderr.strip()
        try:
            bridge = subprocess.run(["ip", "-n", probe, "link", "add", "br0", "type", "bridge"],
                                    capture_output=True, text=True)
            if bridge.returncode != 0:
                return "cannot create a bridge in a network namespace: " + bridge.stderr.strip()
        finally:
            subprocess.run(["ip", "netns", "del", probe], capture_output=True)
        return None

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)

    def exec_prefix(self, host):
        return ["ip", "netns", "exec", self.hosts[host][0]]

    def address(self, host):
        return self.hosts[host][1]

    def start(self):
        self._ip("netns", "add", self.wire)
        self.made.append(self.wire)
        w = ["-n", self.wire]
        self._ip(*w, "link", "add", "br0", "type", "bridge")
        self._ip(*w, "link", "set", "br0", "up")
        for host, (ns, addr) in self.hosts.items():
            self._ip("netns", "add", ns)
            self.made.append(ns)
            self._ip(*w, "link", "add", "to-" + host, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self._ip(*w, "link", "set", "to-" + host, "master", "br0", "up")
            self._ip("-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
            self._ip("-n", ns, "link", "set", "eth0", "up")
            self._ip("-n", ns, "link", "set", "lo", "up")
        return self

    def delay_link(self, host, delay="50+10"):
        w = ["-n", self.wire]
        self.vde_dir = scratch_dir("vde")
        self._ip(*w, "link", "add", "br1", "type", "bridge")
        for tap in ("tapA", "tapB"):
            self._ip(*w, "tuntap", "add", "dev", tap, "mode", "tap")
        self._ip(*w, "link", "set", "to-" + host, "nomaster")
        self._ip(*w, "link", "set", "to-" + host, "master", "br1")
        self._ip(*w, "link", "set", "tapA", "master", "br1")
        self._ip(*w, "link", "set", "tapB", "master", "br0")
        for dev in ("br1", "tapA", "tapB"):
            self._ip(*w, "link", "set", dev, "up")
        inside = ["ip", "netns", "exec", self.wire]
        sock = os.path.join(self.vde_dir, "switch")
        with open(os.path.join(self.vde_dir, "switch.log"), "wb") as log:
            subprocess.run(inside + ["vde_switch", "--daemon", "--hub", "--tap", "tapA", "--sock", sock],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=10)
        if not wait_until(lambda: os.path.exists(os.path.join(sock, "ctl")), 5):
            raise AssertionError("vde_switch did not come up")
        with open(os.path.join(self.vde_dir, "wirefilter.log"), "wb") as log:
            subprocess.run(inside + ["setsid", "-f", "sh", "-c",
                                     "sleep infinity | wirefilter -v %s:tap://tapB -d %s" % (sock, delay)],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=10)

    def cut(self, host):
        """The host's link goes dead: whatever it sends is lost, and nothing reaches it."""
        self._ip("-n", self.wire, "link", "set", "to-" + host, "down")

    def mend(self, host):
        self._ip("-n", self.wire, "link", "set", "to-" + host, "up")

    def round_trip_ms(self, src, dst, count=10):
        """Ping times from one host to another, in milliseconds."""
        ping = subprocess.run(self.exec_prefix(src) + ["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2",
                                                       self.address(dst)],
                              capture_output=True, text=True, timeout=30)
        return [float(t) for t in re.findall(r"time=([\d.]+) ms", ping.stdout)]

    def stop(self):
        # What runs in the wire namespace (switch, wirefilter, its sleep) was started here.
        for ns in self.made:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []
        if self.vde_dir:
            subprocess.run(["rm", "-rf", self.vde_dir])

    def __enter__(self):
        try:
            return self.start()
        except Exception:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


class WrongMaster:
    """An XML-RPC server on a master's port that answers every call with `answer` (None: a fault),
    none of it of the shape the master's API gives. Counts the calls."""

    def __init__(self, port, answer):
        self.calls = 0
        self.answer = answer
        self.server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", port), logRequests=False, allow_none=True)
        self.server.register_instance(self)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)

    def _dispatch(self, method, params):
        self.calls += 1
        if self.answer is None:
            raise ValueError("no such master")
        return self.answer

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class ResettingMaster:
    """A server on a master's port that takes every connection and resets it at once (RST), before
    any answer: the client's call fails on its socket. Counts the connections."""

    def __init__(self, port):
        self.calls = 0
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.05)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.calls += 1
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


POSE_TYPE = "geometry_msgs/PoseWithCovarianceStamped"
POSE_MD5 = "953b798c0f514ff060a53a3498ce6246"


def tcpros_header(**fields):
    """A TCPROS connection header: its length, then each field as a length and key=value."""
    encoded = [("%s=%s" % field).encode() for field in sorted(fields.items())]
    body = b"".join(struct.pack("<I", len(f)) + f for f in encoded)
    return struct.pack("<I", len(body)) + body


def serialized(msg):
    """A message as TCPROS sends it: its length, then its bytes."""
    buf = io.BytesIO()
    msg.serialize(buf)
    return struct.pack("<I", len(buf.getvalue())) + buf.getvalue()


class HostilePublisher:
    """A publisher of amcl_pose that does as told: an XML-RPC API that answers requestTopic with a
    TCPROS port of its own, registered at the master of `master_uri` under `name`, and for every
    connection the console makes to that port, `behave(self, sock)` once the console's header is
    read. `connected` is set then; `behave` may return at once (the connection is closed) or
    hold() it."""

    def __init__(self, master_uri, behave, name="/hostile_publisher", topic="/amcl_pose"):
        self.behave, self.name, self.topic = behave, name, topic
        self.connected = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.api = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        port = self.listener.getsockname()[1]
        self.api.register_function(lambda caller, topic, protocols: [1, "", ["TCPROS", "127.0.0.1", port]],
                                   "requestTopic")
        self.api.register_function(lambda caller: [1, "", os.getpid()], "getPid")
        self.uri = "http://127.0.0.1:%d/" % self.api.server_address[1]
        self.stopping = False
        self.sockets = []
        for run in (self.api.serve_forever, self._accept):
            threading.Thread(target=run, daemon=True).start()
        self.master = rosgraph.Master(name, master_uri=master_uri)
        self.master.registerPublisher(topic, POSE_TYPE, self.uri)

    def valid_header(self):
        return tcpros_header(callerid=self.name, md5sum=POSE_MD5, type=POSE_TYPE, latching="0",
                             message_definition="")

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            sock.settimeout(5)
            length = struct.unpack("<I", sock.recv(4, socket.MSG_WAITALL))[0]
            sock.recv(length, socket.MSG_WAITALL)
            self.connected.set()
            self.behave(self, sock)
        except OSError:
            pass

    def hold(self):
        """What a behaviour calls to keep its connection open until the publisher stops."""
        while not self.stopping:
            time.sleep(0.1)

    def stop(self):
        self.stopping = True
        try:
            self.master.unregisterPublisher(self.topic, self.uri)
        except (OSError, rosgraph.MasterException):
            pass
        self.api.shutdown()
        self.api.server_close()
        self.listener.close()
        for sock in self.sockets:
            sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
