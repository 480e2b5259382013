"""scripts/with-master.sh, which make run and make demo start the console with: a master it starts
for a loopback ROS_MASTER_URI keeps the graph on this machine, unless the environment asks for a
reachable one. Read from the sockets the master and the console listen on."""

import ipaddress
import os
import re
import signal
import subprocess
import time
import xmlrpc.client

import pytest

from harness.checks import said_as_quoted
from harness.console import Console, console_command
from harness.graph import Master, PeerProcess
from harness.procfs import descendants, exists, listening
from harness.process import REPO, Collector, free_port, scratch_dir, stop_process, wait_until

WITH_MASTER = os.path.join(REPO, "scripts", "with-master.sh")
# What with-master.sh asks its master with: whether a node still uses it, among others.
MASTER_HELPER = os.path.join(REPO, "libexec", "ros-master.py")
LOOPBACK = ipaddress.ip_address("127.0.0.1")
# The page that quotes what with-master.sh says: each line the tests see it say is checked there.
PAGE = os.path.join(REPO, "telvaro", "doc", "private-master.md")


def line_of(stderr, pattern):
    """The whole line of stderr that holds `pattern`, said as the page quotes it."""
    found = re.search(rb"^.*" + pattern + rb".*$", stderr, re.M)
    assert found, stderr
    line = found.group(0).decode()
    assert said_as_quoted(PAGE, line), "%s quotes no such line: %r" % (PAGE, line)
    return found


def network_address():
    """An IPv4 address of this machine other than loopback, or None."""
    try:
        listed = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=10).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = [a for a in listed if ipaddress.ip_address(a).version == 4 and not ipaddress.ip_address(a).is_loopback]
    return found[0] if found else None


class Unstarted:
    """Where the script is pointed: a master URI on a free port where nothing answers yet, and an
    environment with ROS_IP and ROS_HOSTNAME as the case sets them. Logs and the script's own
    temporary files stay in the run's scratch directory."""

    def __init__(self, uri_host, ros_env):
        self.port = free_port()
        self.uri = "http://%s:%d/" % (uri_host, self.port)
        self.tmp = scratch_dir("graph")
        self.ros_env = ros_env

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("ROS_IP", "ROS_HOSTNAME", "ROS_IPV6"):
            env.pop(name, None)
        env.update(ROS_MASTER_URI=self.uri, ROS_LOG_DIR=self.tmp, ROS_HOME=self.tmp, TMPDIR=self.tmp)
        env.update(self.ros_env, **extra)
        return env


# where ROS_MASTER_URI points ("address": this machine's network address), ROS_IP/ROS_HOSTNAME
# -> whether the master and the console's TCPROS port listen on loopback only
CASES = [
    pytest.param("localhost", {}, True, id="localhost-private"),
    pytest.param("127.0.0.1", {}, True, id="127.0.0.1-private"),
    pytest.param("localhost", {"ROS_IP": "address"}, False, id="ros-ip-set"),
    pytest.param("localhost", {"ROS_HOSTNAME": "address"}, False, id="ros-hostname-set"),
    pytest.param("address", {}, False, id="uri-names-a-network-address"),
]


@pytest.mark.parametrize("uri_host,ros_env,loopback_only", CASES)
def test_private_master_and_console_listen_on_loopback_only(console, uri_host, ros_env, loopback_only):
    address = network_address()
    if "address" in [uri_host] + list(ros_env.values()):
        if address is None:
            pytest.skip("this machine has no network address besides loopback")
        uri_host = address if uri_host == "address" else uri_host
        ros_env = {k: address if v == "address" else v for k, v in ros_env.items()}
    graph = Unstarted(uri_host, ros_env)
    c = console(command=[WITH_MASTER] + console_command(), on=graph, name="with-master.sh")
    below, ended = [], False
    try:
        c.wait_started(30)
        assert wait_until(lambda: b"started a private one" in c.stderr, 10), c.stderr
        found = line_of(c.stderr, rb"started a private one%s \(pid (\d+)\)" % (b" on loopback only" * loopback_only))
        master_pid = int(found.group(1))
        below = descendants(c.proc.pid)
        assert master_pid in below
        code, _, node_uri = xmlrpc.client.ServerProxy(graph.uri).lookupNode("/telvaro_test", "/telvaro")
        assert code == 1, "the console is not registered at the private master"
        node_host, xmlrpc_port = re.fullmatch(r"http://([^:/]+):(\d+)/", node_uri).groups()
        # The address the console gives others: the one asked for, or loopback.
        if ros_env:
            assert node_host == list(ros_env.values())[0]
        elif loopback_only:
            assert node_host == "127.0.0.1"

        master_sockets = listening(master_pid)
        console_sockets = set().union(*(listening(p) for p in below if p != master_pid))
        tcpros = {(a, p) for a, p in console_sockets if p != int(xmlrpc_port)}
        assert {p for _, p in master_sockets} == {graph.port}
        assert tcpros, "the console listens on no TCPROS port: %s" % console_sockets
        wildcard = {ipaddress.ip_address("0.0.0.0"), ipaddress.ip_address("::")}
        expected = {LOOPBACK} if loopback_only else wildcard
        assert {a for a, _ in master_sockets} <= expected, master_sockets
        assert {a for a, _ in tcpros} <= expected, tcpros

        c.ctrl_c()
        assert c.wait_exit(20) == 0
        assert wait_until(lambda: not exists(master_pid), 10), "the private master runs on"
        line_of(c.stderr, rb"stopped the private ROS master$")
        ended = True
    finally:
        if not ended:
            # The script waits on its children until they end, and the master has a session of
            # its own: a test that failed midway ends them by pid.
            for pid in reversed(below + (descendants(c.proc.pid) if c.running() else [])):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


# When its console ends, make run leaves its private master to a watcher while another node still
# uses it. A node is in use while its API port takes connections, answered or not: a console stopped
# by Ctrl-Z answers nothing, yet needs its master after fg; one killed outright stays listed at the
# master, but its port is closed.
NODE_STATES = [
    pytest.param(None, True, id="running"),
    pytest.param(signal.SIGSTOP, True, id="stopped-by-ctrl-z"),
    pytest.param(signal.SIGKILL, False, id="killed-outright"),
]


@pytest.mark.parametrize("sent, in_use", NODE_STATES)
def test_a_node_uses_the_private_master_while_its_port_takes_connections(sent, in_use):
    with Master() as master, Console(master) as c:
        c.wait_started()
        if sent is not None:
            os.kill(c.proc.pid, sent)
        try:
            if sent == signal.SIGKILL:
                assert c.wait_exit(10) is not None
            assert master.lookup_node("/telvaro") is not None, "the master no longer lists the console"
            listed = subprocess.run(["/usr/bin/python3", MASTER_HELPER, "nodes", master.uri], capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=30)
        finally:
            if sent == signal.SIGSTOP:
                os.kill(c.proc.pid, signal.SIGCONT)
    assert (listed.returncode, listed.stdout.split()) == ((0, [b"/telvaro"]) if in_use else (1, [])), listed


# Nodes registered at a master by hand, at an API where nothing of theirs runs: what the helper says
# of each. Only a refused connection tells that a node has gone; a name that does not resolve (as
# a node's own host name in a root without /etc/hosts) tells nothing, and the node counts as a user.
GHOSTS = [
    pytest.param("http://robot.invalid:{port}/", 0,
                 rb"/ghost \(whether it still runs can't be told: its address robot\.invalid does not resolve here\)\n",
                 id="name-does-not-resolve"),
    pytest.param("http://127.0.0.1:{port}/", 1, rb"\n", id="port-closed"),
]


@pytest.mark.parametrize("api, status, said", GHOSTS)
def test_a_node_whose_use_cant_be_told_is_kept_as_a_user(api, status, said):
    with Master() as master:
        code, _, _ = xmlrpc.client.ServerProxy(master.uri).registerPublisher(
            "/ghost", "/ghost_topic", "std_msgs/Char", api.format(port=free_port()))
        assert code == 1
        listed = subprocess.run(["/usr/bin/python3", MASTER_HELPER, "nodes", master.uri], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=30)
    assert listed.returncode == status and re.fullmatch(said, listed.stdout), listed


def test_a_peer_whose_address_does_not_resolve_keeps_the_private_master_and_it_is_said(console):
    """A rospy peer on make run's private master whose address does not resolve here (its own host
    name, in a root without /etc/hosts): when the console ends the master is left to the watcher,
    with the peer named and why it can't be told; once the peer has ended, the master stops."""
    graph = Unstarted("127.0.0.1", {})
    c = console(command=[WITH_MASTER] + console_command(), on=graph, name="with-master.sh")
    master_pid = None
    try:
        c.wait_started(30)
        found = wait_until(lambda: re.search(rb"started a private one on loopback only \(pid (\d+)\)", c.stderr), 10)
        assert found, c.stderr
        master_pid = int(found.group(1))
        with PeerProcess(graph, env={"ROS_HOSTNAME": "robot.invalid"}) as peer:
            peer.wait_connected(keys_only=True)
            c.ctrl_c()
            assert c.wait_exit(20) == 0
            said = (rb"the private ROS master \(pid %d\) is still used by /telvaro_peer_\w+ \(whether it still runs "
                    rb"can't be told: its address robot\.invalid does not resolve here\); left running, it stops once "
                    rb"no node uses it$" % master_pid)
            line_of(c.stderr, said)
            assert exists(master_pid)
        # The peer unregisters as it ends; the watcher looks once a second.
        assert wait_until(lambda: not exists(master_pid), 15), "the private master runs on"
    finally:
        if master_pid is not None and exists(master_pid):
            os.kill(master_pid, signal.SIGKILL)


def test_a_private_master_that_does_not_answer_is_killed_within_the_consoles_bound():
    """The master stopped (SIGSTOP): it answers nothing and takes no TERM. Once the command ends,
    the question for its nodes waits the console's own bound for its unregistration, 1.5 s, and the
    master is killed then, its log kept."""
    graph = Unstarted("127.0.0.1", {})
    run = subprocess.Popen([WITH_MASTER, "cat"], env=graph.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, start_new_session=True)
    err = Collector(run.stderr.fileno())
    master_pid = None
    try:
        found = err.wait_for(lambda data: re.search(rb"started a private one[^(]*\(pid (\d+)\)", data), 30)
        assert found, err.data
        master_pid = int(found.group(1))
        os.kill(master_pid, signal.SIGSTOP)
        run.stdin.close()
        ended = time.monotonic()
        assert run.wait(30) == 0, err.data
        # The bound, and the helper's start; a TERM's wait of 5 s would come on top.
        assert time.monotonic() - ended < 1.5 + 3, err.data
        kept = line_of(err.data, rb"the private ROS master \(pid %d\) did not answer within 1\.5 s: killed it; its log "
                                 rb"is in (\S+)$" % master_pid)
        assert os.path.isfile(os.path.join(kept.group(1), b"master.log"))
        assert wait_until(lambda: not exists(master_pid), 10), "the private master is still there"
    finally:
        if master_pid is not None and exists(master_pid):
            os.kill(master_pid, signal.SIGKILL)
        stop_process(run, signal.SIGKILL)
        err.stop()
