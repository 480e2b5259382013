"""make run and make demo as the Quick start gives them, on a new machine: each installs and builds
what it needs, the console starts on a pseudo-terminal, echoes a typed key (the demo also prints
the replay's poses), and Ctrl-C ends everything it started, with the terminal as it was and no
log directory left. Two make runs at once share one build and one master; a malformed
ROS_MASTER_URI starts nothing. Run by make test-quickstart, as root; CI runs it in a clean root,
where nothing is installed yet."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from harness.console import Console
from harness.faults import Netlab
from harness.graph import Master
from harness.output import MALFORMED_MASTER_URIS, POSE_LINE, STARTUP, mode_echo, uri_refused
from harness.process import REPO, free_port, scratch_dir, stop_process, wait_until
from harness.procfs import descendants, exists

# On a new machine the first start installs packages and builds, on two cores as on sixteen.
FIRST_START = 900

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs packages and makes a network namespace: root")


class OperatorShell:
    """The environment of an operator's shell, with no ROS settings but those given. ROS's logs and
    the scripts' temporary files go to the run's scratch directory."""

    def __init__(self, **ros):
        self.dir = scratch_dir("quickstart")
        self.ros = ros

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ROS_")}
        env.update(ROS_HOME=self.dir, TMPDIR=self.dir, **self.ros)
        env.update(extra)
        return env

    def leftovers(self):
        """What the scripts left in TMPDIR: their log directories, when a run ended cleanly, are gone."""
        return [name for name in os.listdir(self.dir) if name.startswith("telvaro-")]


def make(target, *variables):
    return ["make", "--no-print-directory", "-C", REPO, target] + list(variables)


def start_on_terminal(c):
    """Waits for the start-up lines after make's own (the build's); returns their match. A make
    that fails ends before them."""
    wait_until(lambda: STARTUP in c.output or not c.running(), FIRST_START, 0.5)
    started = re.search(re.escape(STARTUP), c.output)
    assert started, "no start-up lines (exit status %s): stdout %r, stderr %r" % (
        c.proc.poll(), c.output[-3000:], c.stderr[-3000:])
    # make's and the build's lines go to stderr: stdout is the console's alone.
    assert started.start() == 0, c.output[:3000]
    return started


def key_echoed(c, started, before):
    c.type(b"7")
    assert c.out.wait_for(lambda data: mode_echo("7") in data[started.end():], 10), c.output[-3000:]
    # The terminal is the operator's between polls (a poll lasts microseconds).
    assert wait_until(lambda: c.terminal_state() == before, 1.0)


def ended_by_ctrl_c(c, started, before, running):
    """Ctrl-C: make ends once the console and the scripts have, and nothing of theirs runs on."""
    c.ctrl_c()
    assert c.wait_exit(30) is not None, "still running after Ctrl-C"
    assert wait_until(lambda: not running(), 10), "left running: %s" % running()
    assert c.terminal_state() == before
    printed = c.output[started.end():]
    assert POSE_LINE.sub(b"", printed).replace(mode_echo("7"), b"", 1) == b"", printed[-3000:]
    assert b"stopped the private ROS master" in c.stderr, c.stderr[-3000:]


def test_make_run_starts_a_private_master_and_ends_on_ctrl_c():
    # Where no master answers at a ROS_MASTER_URI of this machine (a free port: never anybody's).
    port = free_port()
    c = Console(OperatorShell(ROS_MASTER_URI="http://localhost:%d" % port),
                command=make("run"), name="make-run")
    with c:
        before = c.terminal_state()
        started = start_on_terminal(c)
        found = re.search(rb"no ROS master answered at http://localhost:%d; started a private one on loopback only "
                          rb"\(pid (\d+)\)" % port, c.stderr)
        assert found, c.stderr[-3000:]
        key_echoed(c, started, before)
        below = descendants(c.proc.pid)
        assert int(found.group(1)) in below
        ended_by_ctrl_c(c, started, before, lambda: [p for p in below if exists(p)])
    assert c.on.leftovers() == [], c.stderr[-3000:]


def test_make_demo_replays_poses_and_ends_on_ctrl_c():
    # The demo's master takes the default port when it is free: in a network namespace of its own,
    # that is nobody else's. There is no network in there, so the install step runs here first;
    # make demo then finds everything installed and builds what is not built.
    installed = subprocess.run(make("deps"), stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
    assert installed.returncode == 0, installed.stderr[-3000:]
    with Netlab(["operator"]) as lab:
        namespace = lab.exec_prefix("operator")[-1]
        c = Console(OperatorShell(), command=make("demo"), prefix=lab.exec_prefix("operator"), name="make-demo")
        with c:
            before = c.terminal_state()
            started = start_on_terminal(c)
            assert re.search(rb"demo: replaying amcl_pose-\S+\.bag on /amcl_pose", c.stderr), c.stderr[-3000:]
            assert c.out.wait_for(lambda data: POSE_LINE.search(data, started.end()), 60), c.output[-3000:]
            key_echoed(c, started, before)

            def running():
                return subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True,
                                      timeout=10).stdout.split()
            ended_by_ctrl_c(c, started, before, running)
    # What the README quotes of such a run is what it says.
    said = c.stderr.replace(b"\r", b"").splitlines()
    for line in readme_session_said():
        assert any(re.fullmatch(line, s) for s in said), (line, c.stderr[-3000:])
    assert c.on.leftovers() == [], c.stderr[-3000:]


def readme_session_said():
    """The lines that the README's captured make demo session gives as the demo's and the private
    master's, on stderr (its first four and its last), each as a pattern: a number (a pid, a port)
    stands for any."""
    with open(os.path.join(REPO, "README.md")) as f:
        block = f.read().split("\n## A session\n", 1)[1].split("```text\n", 1)[1].split("\n```", 1)[0]
    lines = block.splitlines()
    return [re.sub(rb"\d+", rb"\\d+", re.escape(line.encode())) for line in lines[:4] + lines[-1:]]


def command_line(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return pid


@pytest.mark.parametrize("target", ["run", "demo"])
def test_closing_the_terminal_ends_everything_and_leaves_nothing(target):
    # An operator's shell on the terminal runs make as its job; the window closes under it. The
    # shell passes the hang-up on to its job, and everything of the job ends and cleans up after
    # itself. In a network namespace of its own, where the default port is nobody else's.
    installed = subprocess.run(make("deps"), stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
    assert installed.returncode == 0, installed.stderr[-3000:]
    with Netlab(["operator"]) as lab:
        namespace = lab.exec_prefix("operator")[-1]
        shell = OperatorShell()
        c = Console(shell, command=["bash", "--norc", "--noprofile", "--noediting", "-i"],
                    prefix=lab.exec_prefix("operator"), env={"HISTFILE": os.path.join(shell.dir, "history")},
                    name="make-%s-shell" % target)
        with c:
            c.type(b"make --no-print-directory -C %s %s\n" % (REPO.encode(), target.encode()))
            started = start_on_terminal(c)
            if target == "demo":
                assert c.out.wait_for(lambda data: POSE_LINE.search(data, started.end()), 60), c.output[-3000:]
            # Their log directories are there while they run.
            assert shell.leftovers(), c.stderr[-3000:]

            def running():
                return subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True,
                                      timeout=10).stdout.split()
            c.hang_up()
            assert c.wait_exit(30) is not None, "the shell still runs after the hang-up"
            # A master still used when the console ends is stopped by its watcher (a second, then
            # five at most to end).
            assert wait_until(lambda: not running(), 30), \
                "left running: %s\n%s" % ([command_line(p) for p in running()], c.stderr[-3000:])
        assert shell.leftovers() == [], (shell.leftovers(), c.stderr[-3000:])


def test_make_run_with_the_port_held_by_something_else_says_what_holds_it_and_starts_nothing():
    # Not a master on the URI's port: an HTTP server. The console built as make run builds it, so
    # that make run goes straight to the master.
    for step in (make("deps-run"), [os.path.join(REPO, "scripts", "build.sh"), "build/native", "telvaro"]):
        done = subprocess.run(step, cwd=REPO, stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
        assert done.returncode == 0, done.stderr[-3000:]
    port = free_port()
    holder = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              cwd=scratch_dir("served"), start_new_session=True)
    try:
        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        assert wait_until(listening, 15, 0.1), "the HTTP server did not start"
        shell = OperatorShell(ROS_MASTER_URI="http://localhost:%d" % port)
        c = Console(shell, command=make("run"), name="make-run-held")
        with c:
            assert c.wait_exit(60) not in (None, 0), c.stderr[-3000:]
            said = (b"with-master.sh: port %d is held by python3 (pid %d), which does not answer as a ROS master, "
                    b"so none can start there;" % (port, holder.pid))
            assert said in c.stderr, c.stderr[-3000:]
            for never in (b"could not start a ROS master", b"private ROS master", b"started a private one"):
                assert never not in c.stderr, c.stderr[-3000:]
            assert c.output == b""
        assert shell.leftovers() == []
    finally:
        stop_process(holder, signal.SIGTERM)


def rosnode_list(shell):
    listed = subprocess.run(["rosnode", "list"], env=shell.env(), stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=30)
    return listed.stdout.decode().split()


def test_two_make_runs_at_once_share_one_build_and_one_master():
    # A clean tree (a build directory of their own), two operators starting make run together; the
    # second under another name, passed through ARGS. The one that started the master ends first.
    shell = OperatorShell(ROS_MASTER_URI="http://localhost:%d" % free_port())
    build = "BUILD_DIR=" + scratch_dir("build")
    runs = {"/telvaro": Console(shell, command=make("run", build), name="make-run-1"),
            "/telvaro2": Console(shell, command=make("run", build, "ARGS=__name:=telvaro2"), name="make-run-2")}
    with runs["/telvaro"], runs["/telvaro2"]:
        before = {name: c.terminal_state() for name, c in runs.items()}
        started = {name: start_on_terminal(c) for name, c in runs.items()}
        stderr = b"".join(c.stderr for c in runs.values())
        assert stderr.count(b"Linking CXX executable") == 1, stderr[-3000:]
        assert re.search(rb"waiting for another build in \S+ to finish", stderr), stderr[-3000:]
        owners = [name for name, c in runs.items() if b"started a private one" in c.stderr]
        assert len(owners) == 1, stderr[-3000:]
        (survivor,) = set(runs) - set(owners)
        owner = runs[owners[0]]
        master_pid = int(re.search(rb"started a private one.* \(pid (\d+)\)", owner.stderr).group(1))
        assert sorted(rosnode_list(shell)) == ["/telvaro", "/telvaro2"]

        owner.ctrl_c()
        assert owner.wait_exit(30) is not None, "still running after Ctrl-C"
        assert b"the private ROS master (pid %d) is still used by %s;" % (master_pid, survivor.encode()) \
            in owner.stderr, owner.stderr[-3000:]
        topics = subprocess.run(["rostopic", "list"], env=shell.env(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        assert topics.returncode == 0 and b"/mode_change" in topics.stdout.split(), topics
        key_echoed(runs[survivor], started[survivor], before[survivor])

        runs[survivor].ctrl_c()
        assert runs[survivor].wait_exit(30) is not None, "still running after Ctrl-C"
        # The watcher looks once a second, and gives the master five to end.
        assert wait_until(lambda: not exists(master_pid), 15), "the private master still runs"
    assert wait_until(lambda: shell.leftovers() == [], 5), shell.leftovers()


# Each malformed URI of the console's suite, as ROS_MASTER_URI and as a __master:= in ARGS.
MALFORMED_CASES = [pytest.param(given, uri, id="%s-%s" % (given, name))
                   for given in ("environment", "argument") for name, uri in MALFORMED_MASTER_URIS]


@pytest.mark.parametrize("given,uri", MALFORMED_CASES)
def test_make_run_refuses_a_master_uri_that_the_console_refuses_and_starts_nothing(given, uri):
    port = free_port()
    uri = uri.format(port=port)
    if given == "environment":
        shell, args, given_as = OperatorShell(ROS_MASTER_URI=uri), [], "ROS_MASTER_URI="
    else:
        shell = OperatorShell(ROS_MASTER_URI="http://localhost:%d" % port)
        args, given_as = ["ARGS=__master:=" + uri], "__master:="
    began = time.monotonic()
    done = subprocess.run(make("run") + args, env=shell.env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert done.returncode != 0
    assert time.monotonic() - began < 10
    assert uri_refused(given_as, uri) in done.stderr, done.stderr
    assert done.stdout == b""
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0, "something listens on the URI's port"
    assert shell.leftovers() == []


REMOTE_MASTERS = [
    pytest.param("robot", b"nothing listens on {host} port {port}", id="nothing-answers"),
    pytest.param("robot.invalid", b"the name {host} does not resolve", id="name-does-not-resolve"),
]


@pytest.mark.parametrize("host, why", REMOTE_MASTERS)
def test_make_run_says_once_why_a_remote_master_does_not_answer(host, why):
    # A robot host with no master on it, in network namespaces of the test's own: nothing leaves
    # them, a name lookup included. Installed beforehand, as the namespaces have no way out.
    installed = subprocess.run(make("deps-run"), stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
    assert installed.returncode == 0, installed.stderr[-3000:]
    with Netlab(["operator", "robot"]) as lab:
        host = lab.address("robot") if host == "robot" else host
        port = free_port()
        uri = "http://%s:%d" % (host, port)
        c = Console(OperatorShell(ROS_MASTER_URI=uri), command=make("run"), prefix=lab.exec_prefix("operator"),
                    name="make-run-remote")
        with c:
            said = b"waiting for the ROS master at %s: %s" % (uri.encode(), why.replace(b"{host}", host.encode())
                                                              .replace(b"{port}", b"%d" % port))
            # Bounded by the build of a new machine, but over at the first sign of a wrong turn: make
            # run ended, or a private master started in place of the robot's.
            wait_until(lambda: said in c.stderr or not c.running() or b"started a private one" in c.stderr,
                       FIRST_START, 0.5)
            assert said in c.stderr, "exit status %s: %r" % (c.proc.poll(), c.stderr[-3000:])
            assert c.output == b"" and c.running()
            c.ctrl_c()
            assert c.wait_exit(30) is not None, "still running after Ctrl-C"
        assert c.stderr.count(b"waiting for the ROS master") == 1, c.stderr[-3000:]
        assert b"started a private one" not in c.stderr


# A TMPDIR mounted read-only, in a mount namespace of the test's own: root writes anywhere else.
READ_ONLY = ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"']


@pytest.mark.parametrize("needs", [
    pytest.param(None, id="built-tree-and-a-master"),
    pytest.param(b"the private ROS master needs a log directory there", id="private-master"),
    pytest.param(b"CMake's first configure of", id="new-build-directory"),
])
def test_make_run_with_a_read_only_tmpdir_runs_where_it_can_and_says_so_where_not(needs):
    # The console built as make run builds it, with TMPDIR writable.
    for step in (make("deps-run"), [os.path.join(REPO, "scripts", "build.sh"), "build/native", "telvaro"]):
        done = subprocess.run(step, cwd=REPO, stdin=subprocess.DEVNULL, capture_output=True, timeout=FIRST_START)
        assert done.returncode == 0, done.stderr[-3000:]
    with Master() as master:
        shell = OperatorShell(ROS_MASTER_URI=master.uri if needs is None else "http://localhost:%d" % free_port())
        variables = ["BUILD_DIR=" + scratch_dir("build")] if needs == b"CMake's first configure of" else []
        c = Console(shell, command=make("run", *variables), prefix=READ_ONLY + [shell.dir], name="make-run-ro")
        with c:
            if needs is None:
                start_on_terminal(c)
                c.ctrl_c()
                assert c.wait_exit(30) is not None, "still running after Ctrl-C"
            else:
                assert c.wait_exit(30) not in (None, 0), c.stderr[-3000:]
                assert b"TMPDIR=%s is not writable, and %s" % (shell.dir.encode(), needs) in c.stderr, \
                    c.stderr[-3000:]
                assert c.output == b""
