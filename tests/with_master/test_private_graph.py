"""scripts/with-master.sh, which make run and make demo start the console with: a master it starts
for a loopback ROS_MASTER_URI keeps the graph on this machine, unless the environment asks for a
reachable one. Read from the sockets the master and the console listen on."""

import ipaddress
import os
import re
import signal
import subprocess
import xmlrpc.client

import pytest

from harness.console import Console, console_command
from harness.graph import Master
from harness.procfs import descendants, exists, listening
from harness.process import REPO, Collector, free_port, scratch_dir, stop_process, wait_until

WITH_MASTER = os.path.join(REPO, "scripts", "with-master.sh")
# What with-master.sh asks its master with: whether a node still uses it, among others.
MASTER_HELPER = os.path.join(REPO, "libexec", "ros-master.py")
LOOPBACK = ipaddress.ip_address("127.0.0.1")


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
        found = wait_until(lambda: re.search(rb"started a private one[^(]*\(pid (\d+)\)", c.stderr), 10)
        assert found, c.stderr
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


def test_a_private_master_that_does_not_end_on_term_is_killed_and_its_log_kept():
    """The master stopped (SIGSTOP), so that its TERM waits: once the command ends it is killed after
    the bounded wait, and its log is kept, as it did not end as asked."""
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
        assert run.wait(30) == 0, err.data
        kept = re.search(rb"stopped the private ROS master; its log is in (\S+)\n", err.data)
        assert kept, err.data
        assert os.path.isfile(os.path.join(kept.group(1), b"master.log"))
        assert wait_until(lambda: not exists(master_pid), 10), "the private master is still there"
    finally:
        if master_pid is not None and exists(master_pid):
            os.kill(master_pid, signal.SIGKILL)
        stop_process(run, signal.SIGKILL)
        err.stop()
