"""Starts the real parts a console test needs: a private rosmaster on a free loopback port, the
console node with its stdin and stdout on pseudo-terminals, and peer processes. Every wait has a
limit, and everything started here is stopped by pid, also when a test fails."""

import errno
import fcntl
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import xmlrpc.client

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ROS_PYTHON = "/usr/bin/python3"
DEFAULT_BIN = os.path.join(REPO, "build", "native", "devel", "lib", "telvaro", "telvaro")


def console_command():
    """The console under test: TELVARO_COMMAND, split like a shell would, names it with any
    launcher in front (an emulator, rosrun); by default the native build."""
    return shlex.split(os.environ.get("TELVARO_COMMAND", "")) or [DEFAULT_BIN]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it is true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc, sig=signal.SIGINT, timeout=5.0):
    """Asks a process we started to end, then kills it; returns its exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait(timeout)


class Master:
    """A private rosmaster on a free loopback port (never the default 11311)."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.uri = "http://127.0.0.1:%d/" % self.port
        self.log_dir = tempfile.mkdtemp(prefix="telvaro-ros-")
        self.proc = None

    def env(self, **extra):
        env = dict(os.environ)
        env.update(ROS_MASTER_URI=self.uri, ROS_IP="127.0.0.1", ROS_LOG_DIR=self.log_dir,
                   ROS_HOME=self.log_dir, PYTHONUNBUFFERED="1")
        env.pop("ROS_HOSTNAME", None)
        env.update(extra)
        return env

    def start(self, timeout=15.0):
        self.proc = subprocess.Popen(["rosmaster", "--core", "-p", str(self.port)], env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(self.is_up, timeout, 0.05):
            self.stop()
            raise RuntimeError("rosmaster on port %d did not answer within %.0f s" % (self.port, timeout))
        return self

    def proxy(self):
        return xmlrpc.client.ServerProxy(self.uri)

    def is_up(self):
        if self.proc is not None and self.proc.poll() is not None:
            return False
        try:
            return self.proxy().getPid("/telvaro_test")[0] == 1
        except (OSError, xmlrpc.client.Error):
            return False

    def lookup_node(self, name):
        """The XML-RPC address the master holds for a node, or None."""
        try:
            code, _, uri = self.proxy().lookupNode("/telvaro_test", name)
        except (OSError, xmlrpc.client.Error):
            return None
        return uri if code == 1 else None

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class _Collector:
    """Drains a file descriptor in a thread, keeping every byte for the test to look at."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.chunks = []  # (monotonic time of arrival, bytes), for timing what was printed when
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closed:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                chunk = os.read(self.fd, 65536) if ready else None
            except OSError as e:
                if e.errno not in (errno.EIO, errno.EBADF):  # EIO: the slave side has gone
                    raise
                chunk = b""
            if chunk is None:
                continue
            with self.cond:
                if chunk:
                    self.data += chunk
                    self.chunks.append((time.monotonic(), chunk))
                else:
                    self.closed = True
                self.cond.notify_all()

    def stop(self):
        self.closed = True
        self.thread.join(2.0)

    def wait_for(self, test, timeout):
        """Waits until test(data) is true; returns it (falsy on time-out)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = test(self.data)
                remaining = deadline - time.monotonic()
                if value or remaining <= 0:
                    return value
                self.cond.wait(remaining)


def _pty(output_processing=True, echo=True):
    master_fd, slave_fd = os.openpty()
    attrs = termios.tcgetattr(slave_fd)
    if not output_processing:
        attrs[1] &= ~termios.OPOST
    if not echo:
        attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave_fd, termios.TCSANOW, attrs)
    return master_fd, slave_fd


def _take_terminal():
    # Runs in the child: the new session's controlling terminal is its stdin, so that Ctrl-C
    # typed there raises SIGINT in the console as it would for an operator.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


STARTUP = b"kaishi\r\nPlease enter your comment:\n"


def mode_echo(key):
    return b"You entered mode %s:\r\n\nPlease enter your comment:\n" % key.encode()


class Console:
    """The console node under test.

    stdin is a pseudo-terminal that is the node's controlling terminal ("pty"), or a pipe
    ("pipe"). stdout is always a separate pseudo-terminal with output processing off, so every
    byte arrives as written and unbuffered by stdio's pipe rules. stderr goes to a file.
    stdout="devnull" sends stdout to /dev/null instead (nothing is collected then). `prefix` goes in
    front of the command, for a tracer or a timer."""

    def __init__(self, master, args=(), stdin="pty", env=None, name="console", stdout="pty", prefix=()):
        self.master = master
        self.args = list(args)
        self.stdout_kind = stdout
        self.prefix = list(prefix)
        self.stdin_kind = stdin
        self.extra_env = dict(env or {})
        self.name = name
        self.proc = None

    def start(self):
        if self.stdout_kind == "pty":
            self.out_master, self.out_slave = _pty(output_processing=False, echo=False)
            stdout = self.out_slave
        else:
            self.out_master = self.out_slave = None
            stdout = subprocess.DEVNULL
        self.err_file = tempfile.NamedTemporaryFile(prefix="telvaro-stderr-", delete=False)
        preexec = None
        if self.stdin_kind == "pty":
            self.in_master, self.in_slave = _pty()
            stdin = self.in_slave
            preexec = _take_terminal
        else:
            self.pipe_read, self.pipe_write = os.pipe()
            stdin = self.pipe_read
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.prefix + console_command() + self.args,
                                     env=self.master.env(**self.extra_env),
                                     stdin=stdin, stdout=stdout, stderr=self.err_file,
                                     start_new_session=True, preexec_fn=preexec)
        self.out = _Collector(self.out_master) if self.out_master is not None else None
        if self.stdin_kind == "pty":
            self.terminal_echo = _Collector(self.in_master)
        else:
            os.close(self.pipe_read)
        return self

    # -- input
    def type(self, keys):
        fd = self.in_master if self.stdin_kind == "pty" else self.pipe_write
        os.write(fd, keys)

    def close_input(self):
        os.close(self.pipe_write)
        self.pipe_write = None

    def ctrl_c(self):
        """Ctrl-C as the operator types it: on the terminal, or as SIGINT when stdin is a pipe."""
        if self.stdin_kind == "pty":
            self.type(b"\x03")
        else:
            self.proc.send_signal(signal.SIGINT)

    def terminal_state(self):
        """The stdin terminal's attributes and the file status flags of the stdin description."""
        return termios.tcgetattr(self.in_slave), fcntl.fcntl(self.in_slave, fcntl.F_GETFL)

    # -- output
    @property
    def output(self):
        return self.out.data

    @property
    def stderr(self):
        with open(self.err_file.name, "rb") as f:
            return f.read()

    def wait_output(self, expected, timeout=10.0):
        """Waits until stdout holds as many bytes as `expected`, or differs from it, and returns
        all of stdout for the test to compare."""
        self.out.wait_for(lambda data: len(data) >= len(expected) or not expected.startswith(data), timeout)
        return self.output

    def wait_match(self, pattern, timeout=10.0):
        """Waits until a regex matches somewhere in stdout; the match, or None."""
        return self.out.wait_for(lambda data: re.search(pattern, data), timeout)

    def wait_lines(self, count, timeout=10.0):
        """Waits until stdout holds `count` lines after the start-up lines; returns them."""
        def test(data):
            body = data[len(STARTUP):] if data.startswith(STARTUP) else data
            lines = body.split(b"\n")[:-1]
            return lines if len(lines) >= count else None
        return self.out.wait_for(test, timeout) or []

    def wait_started(self, timeout=15.0):
        if self.wait_output(STARTUP, timeout) != STARTUP:
            raise AssertionError("%s did not start: stdout %r, stderr %r" % (self.name, self.output, self.stderr))

    # -- end
    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
        # The readers must be gone before their descriptors are closed and their numbers reused.
        for reader in (self.out, getattr(self, "terminal_echo", None)):
            if reader is not None:
                reader.stop()
        for name in ("in_master", "in_slave", "out_master", "out_slave", "pipe_write"):
            fd = getattr(self, name, None)
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
                setattr(self, name, None)
        os.unlink(self.err_file.name)

    def __enter__(self):
        return self.start()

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


class Recorder:
    """Subscribes to a std_msgs/Char topic and keeps (receive time, data) for every message."""

    def __init__(self, rospy, topic):
        from std_msgs.msg import Char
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
        if not wait_until(lambda: self.sub.get_num_connections() > 0, timeout):
            raise AssertionError("the console never connected to %s" % self.sub.name)

    def close(self):
        self.sub.unregister()


def pose(x=0.0, y=0.0, q=(0.0, 0.0, 0.0, 1.0)):
    from geometry_msgs.msg import PoseWithCovarianceStamped
    msg = PoseWithCovarianceStamped()
    msg.header.frame_id = "map"
    msg.pose.pose.position.x, msg.pose.pose.position.y = x, y
    o = msg.pose.pose.orientation
    o.x, o.y, o.z, o.w = q
    return msg


def wait_subscribed(publisher, timeout=10.0):
    if not wait_until(lambda: publisher.get_num_connections() > 0, timeout):
        raise AssertionError("the console never subscribed to %s" % publisher.name)
