"""Starts the real parts a console test needs: a private rosmaster on a free loopback port, the
console node with its stdin and stdout on pseudo-terminals, and peer processes. Every wait has a
limit, and everything started here is stopped by pid, also when a test fails."""

import atexit
import errno
import fcntl
import itertools
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import xmlrpc.client

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
ROS_PYTHON = "/usr/bin/python3"
# The build under test: its console is the default one, roslaunch finds the node in its devel
# space, and its pose publisher drives the fault tests. TELVARO_BIN names another build's console
# (a catkin workspace's run_tests does), TELVARO_POSE_FLOOD another pose publisher.
DEFAULT_BIN = os.environ.get("TELVARO_BIN") or os.path.join(REPO, "build", "native", "devel", "lib", "telvaro",
                                                            "telvaro")


def console_command():
    """The console under test: TELVARO_COMMAND, split like a shell would, names it with any
    launcher in front (an emulator, rosrun); by default the native build."""
    return shlex.split(os.environ.get("TELVARO_COMMAND", "")) or [DEFAULT_BIN]


_scratch = None


def scratch_dir(name=None):
    """The one temporary directory of this process's masters, consoles and peers (their ROS logs,
    stderr files, named pipes), removed when the process ends; with `name`, a new directory in it."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="telvaro-test-")
        atexit.register(shutil.rmtree, _scratch, True)
    return tempfile.mkdtemp(prefix=name + "-", dir=_scratch) if name else _scratch


# A number as the console prints it, in C++'s default stream format (6 significant digits, exponent
# form for very large or small values): 1.5, -2, 1.23457e+06, 1e-300, nan.
NUMBER = rb"-?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]\d+)?|inf|nan)"
POSE_LINE = re.compile(rb"now position  x=(%s)   y= (%s)  yaw=(%s)\n" % (NUMBER, NUMBER, NUMBER))


def pose_values(data):
    """(x, y, heading) of every pose line in data, as numbers."""
    return [tuple(float(v) for v in m.groups()) for m in POSE_LINE.finditer(data)]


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

    def proxy(self):
        return xmlrpc.client.ServerProxy(self.uri)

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
            probe = "import xmlrpc.client as x; x.ServerProxy(%r).getPid('/telvaro_test')" % self.uri
            try:
                return subprocess.run(self.prefix + [ROS_PYTHON, "-c", probe], capture_output=True,
                                      timeout=10).returncode == 0
            except subprocess.TimeoutExpired:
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

    def arrival(self, offset):
        """When the byte at `offset` of data arrived (monotonic time)."""
        with self.cond:
            seen = 0
            for t, chunk in self.chunks:
                seen += len(chunk)
                if seen > offset:
                    return t
        raise IndexError(offset)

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


_serial = itertools.count(1)

STARTUP = b"kaishi\r\nPlease enter your comment:\n"


def mode_echo(key):
    return b"You entered mode %s:\r\n\nPlease enter your comment:\n" % key.encode()


class Console:
    """The console node under test.

    stdin is a pseudo-terminal that is the node's controlling terminal ("pty"), a pipe ("pipe"),
    or a named pipe ("fifo") that writers open and close with reopen_input(). stdout is a
    separate pseudo-terminal with output processing off, so every byte arrives as written and
    unbuffered by stdio's pipe rules; stdout="pipe" makes it a pipe, where stdio holds what is not
    flushed; stdout="devnull" sends it to /dev/null (nothing is collected then). stderr goes to a
    file in the run's scratch directory. `command` replaces the console under test; `prefix`
    goes in front of it (a namespace, a tracer, a timer)."""

    def __init__(self, master, args=(), stdin="pty", env=None, name="console", command=None, prefix=(),
                 stdout="pty"):
        self.master = master
        self.command = list(prefix) + (list(command) if command else console_command())
        self.args = list(args)
        self.stdout_kind = stdout
        self.stdin_kind = stdin
        self.extra_env = dict(env or {})
        self.name = name
        self.proc = None

    def start(self):
        if self.stdout_kind == "pty":
            self.out_master, self.out_slave = _pty(output_processing=False, echo=False)
            stdout = self.out_slave
        elif self.stdout_kind == "pipe":
            self.out_master, self.out_slave = os.pipe()
            stdout = self.out_slave
        else:
            self.out_master = self.out_slave = None
            stdout = subprocess.DEVNULL
        self.err_path = os.path.join(scratch_dir(), "%s-%d.stderr" % (self.name, next(_serial)))
        err_file = open(self.err_path, "wb")
        preexec = None
        if self.stdin_kind == "pty":
            self.in_master, self.in_slave = _pty()
            stdin = self.in_slave
            preexec = _take_terminal
        elif self.stdin_kind == "fifo":
            self.fifo = os.path.join(scratch_dir("fifo"), "keys")
            os.mkfifo(self.fifo)
            # Opened like a shell's `< fifo` once a writer is there: the writer goes first.
            self.pipe_read = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
            self.pipe_write = os.open(self.fifo, os.O_WRONLY)
            os.set_blocking(self.pipe_read, True)
            stdin = self.pipe_read
        else:
            self.pipe_read, self.pipe_write = os.pipe()
            stdin = self.pipe_read
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.command + self.args, env=self.master.env(**self.extra_env),
                                     stdin=stdin, stdout=stdout, stderr=err_file,
                                     start_new_session=True, preexec_fn=preexec)
        err_file.close()
        if self.stdout_kind == "pipe":
            os.close(self.out_slave)
            self.out_slave = None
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

    def reopen_input(self, timeout=5.0):
        """A new writer on the named pipe, after the last one closed it. A plain open would wait
        for ever if the console had closed its end (or ended): non-blocking, that fails at once."""
        def open_writer():
            try:
                return os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                return None
        fd = wait_until(open_writer, timeout)
        if fd is None:
            raise AssertionError("nobody reads the named pipe: %s has closed its stdin" % self.name)
        os.set_blocking(fd, True)
        self.pipe_write = fd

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
        with open(self.err_path, "rb") as f:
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
        # The stderr file stays in the scratch directory, for a failure report after the test.

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def check_launched_console(c, recorder, key, pose_publisher=None):
    """A console started by roslaunch: its lines follow roslaunch's own banner unchanged, it takes
    a key from the terminal and publishes it, prints a pose from pose_publisher if one is given,
    and Ctrl-C ends roslaunch with status 0."""
    assert c.wait_match(rb"kaishi\r\nPlease enter your comment:\n", timeout=30), c.output
    recorder.wait_connected()
    c.type(key.encode())
    assert recorder.wait_count(1, timeout=5) == [ord(key)]
    assert c.wait_match(re.escape(mode_echo(key)), timeout=5)
    if pose_publisher is not None:
        wait_subscribed(pose_publisher)
        pose_publisher.publish(pose(4.5, -1))
        assert c.wait_match(re.escape(mode_echo(key)) + rb"now position  x=4.5   y= -1  yaw=0\n", timeout=5), c.output
    c.ctrl_c()
    assert c.wait_exit(20) == 0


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


def publisher_has_link(rospy, sub):
    """Whether a publisher of sub's topic lists this node among its established links."""
    me = rospy.get_name()
    for conn in list(sub.impl.connections):
        try:
            code, _, links = xmlrpc.client.ServerProxy(conn.endpoint_id).getBusInfo(me)
        except (OSError, xmlrpc.client.Error):
            continue
        # roscpp: [id, destination, direction, transport, topic, connected, ...]
        if code == 1 and any(l[1] == me and l[2] == "o" and l[4] == sub.resolved_name and l[5] for l in links):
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
        if not wait_until(lambda: publisher_has_link(self.rospy, self.sub), timeout, 0.05):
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


# -- fault tests: process figures, peers in processes of their own, hosts in network namespaces

FLOOD_BIN = os.environ.get("TELVARO_POSE_FLOOD") or os.path.join(os.path.dirname(DEFAULT_BIN), "test_pose_flood")
PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ros_peer.py")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


def cpu_seconds(pid):
    """User and system processor time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HeldThreads:
    """Holds every thread of a process but its main one (the client library's network, XML-RPC and
    logging threads) in a ptrace stop, as a scheduler may for any length of time; released on
    exit. Only the main thread, the console's loop, runs meanwhile. A thread stopped inside a
    lock that the loop needs next (the callback queue's, or an emulator's exclusive section)
    would stop the loop too: such a hold is let go and taken again."""

    ATTEMPTS = 5
    PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000

    def __init__(self, pid):
        import ctypes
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
            with open("/proc/%d/task/%d/status" % (self.pid, self.pid)) as f:
                return int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(), re.M).group(1))
        before = switches()
        time.sleep(seconds)
        return switches() - before >= 2

    def _hold(self):
        try:
            for tid in sorted(int(t) for t in os.listdir("/proc/%d/task" % self.pid)):
                if tid == self.pid:
                    continue
                if self.libc.ptrace(self.PTRACE_SEIZE, tid, None, None) != 0:
                    raise OSError(ctypes_errno(), "cannot trace thread %d" % tid)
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


def ctypes_errno():
    import ctypes
    return ctypes.get_errno()


class PeerProcess:
    """ros_peer.py in a process of its own (see there for its commands)."""

    def __init__(self, master, prefix=(), env=None):
        self.proc = subprocess.Popen(list(prefix) + [ROS_PYTHON, PEER_SCRIPT], env=master.env(**(env or {})),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.out = _Collector(self.proc.stdout.fileno())
        if not self.out.wait_for(lambda d: b"up\n" in d, 30):
            self.stop()
            raise AssertionError("the peer process did not start")

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_ready(self, timeout=25.0):
        self.send("wait")
        found = self.out.wait_for(lambda d: re.search(rb"\n(ready|timeout)\n", d), timeout)
        if not found or found.group(1) != b"ready":
            raise AssertionError("the console never connected to the peer process")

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


class Flood:
    """The native pose publisher (pose_flood.cpp): poses with x = first, first + 1, ..., `count` of
    them at `rate` a second, or flat out with rate 0. It waits for its subscribers, then for go()."""

    def __init__(self, master, rate, count, subscribers=1, first=0):
        if not os.access(FLOOD_BIN, os.X_OK):
            raise AssertionError("%s is missing: run make build" % FLOOD_BIN)
        self.rate, self.count = rate, count
        self.proc = subprocess.Popen([FLOOD_BIN, str(rate), str(count), str(subscribers), str(first)],
                                     env=master.env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.out = _Collector(self.proc.stdout.fileno())

    def wait_connected(self, timeout=30.0):
        if not self.out.wait_for(lambda d: b"connected\n" in d, timeout):
            raise AssertionError("the pose publisher found no subscriber: %r" % self.proc.stderr.read1())

    def go(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def wait_done(self, timeout):
        """Waits for the last pose; sets t_first and t_last, its monotonic clock readings."""
        found = self.out.wait_for(lambda d: re.search(rb"done (\S+) (\S+)\n", d), timeout)
        if not found:
            raise AssertionError("the pose publisher did not finish within %.0f s" % timeout)
        self.t_first, self.t_last = float(found.group(1)), float(found.group(2))
        self.proc.wait(10)
        return self

    def stop(self):
        stop_process(self.proc)
        self.out.stop()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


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
