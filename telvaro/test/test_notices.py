"""End-to-end tests of the console's notices about the graph on stderr: a key that reached no
subscriber, poses that never came or stopped, a master that stopped answering. Each case is a
list of steps; after each step stdout holds exactly the console's own bytes so far and stderr
exactly the notices said so far, and Ctrl-C ends the console with status 0 and the terminal as it
was."""

import os
import re
import signal
import threading
import time

import pytest

from harness.graph import pose, wait_connected
from harness.output import (LOG_FORMAT, POSE_BOUND, POSE_LINE, STARTUP, echoes, key_lost, keys_reach, log_record,
                            master_back, master_rejoined, master_silent, mode_echo, no_pose, pose_line, pose_old,
                            pose_values, poses_arrive)
from harness.process import scratch_dir, wait_until

# A notice that follows a change of state: the watch sees it within a pass or a check of the master
# (once a second, an answer given up after 5 s); the slack is for a loaded machine.
SOON = 10.0
# Long enough for a notice said once a pass instead of once to show as a second line.
QUIET_TIME = 1.5


class Steps:
    """Runs one case's steps against a console and checks its stdout and stderr after each."""

    def __init__(self, console, args, record, pose_publisher, master, peer_process):
        self.console, self.args = console, args
        self.record, self.pose_publisher = record, pose_publisher
        self.master, self.peer_process = master, peer_process
        self.stdout = STARTUP
        self.stderr = b""  # the regex of all of stderr so far
        self.c = self.recorder = self.elsewhere = self.publisher = self.peer = None

    def start(self):
        self.c = self.console(self.args, env=LOG_FORMAT, on=self.master)
        self.c.wait_started()

    def ctrl_c(self):
        self.c.end_cleanly()
        self.check()
        assert self.elsewhere is None or self.elsewhere.data == []

    def check(self, whole=True):
        """stdout exactly; stderr exactly, or (whole=False, after an action that a notice follows)
        beginning with what was said so far: the next step says what comes after."""
        assert self.c.wait_output(self.stdout, timeout=SOON) == self.stdout
        assert (re.fullmatch if whole else re.match)(self.stderr, self.c.stderr), self.c.stderr

    def said(self, notice):
        """The next notice on stderr."""
        self.stderr += notice
        wait_until_matches = time.monotonic() + POSE_BOUND + SOON
        while not re.fullmatch(self.stderr, self.c.stderr) and time.monotonic() < wait_until_matches:
            time.sleep(0.05)
        self.check()

    def type(self, key):
        self.c.type(key.encode())
        self.stdout += mode_echo(key)
        self.check(whole=False)

    def subscribe(self, topic):
        """A recorder of keys on the suite's master, connected to the console."""
        self.recorder = self.record(topic)
        self.recorder.wait_connected()

    def listen(self, topic):
        """A recorder of keys on a topic the console does not publish: it must get nothing."""
        self.elsewhere = self.record(topic)

    def received(self, keys):
        got = (self.peer.wait_modes(len(keys)) if self.peer else self.recorder.wait_count(len(keys), timeout=5))
        assert got == [ord(k) for k in keys]

    def advertise(self, topic):
        self.publisher = self.pose_publisher(topic)

    def pose(self, x):
        wait_connected(self.publisher)
        self.publisher.publish(pose(x, 0))
        self.stdout += pose_line(x, 0)
        self.check(whole=False)

    def peer_joins(self):
        """A peer process on the case's own master that takes the keys."""
        self.peer = self.peer_process(self.master)
        self.peer.wait_connected(keys_only=True)

    def peer_reads_log(self):
        """The last peer subscribes to /rosout, where the console's publisher must link to it."""
        self.peer.hear_log()

    def peer_read(self, notice):
        """The notice said last reached the last peer on /rosout too."""
        record = log_record(notice)
        wait_until(lambda: re.search(record, self.peer.log_records()), SOON)
        assert re.fullmatch(record, self.peer.log_records()), self.peer.log_records()

    def stop_master(self):
        self.master.stop()

    def start_master(self):
        self.master.start()

    def pause_master(self):
        self.master.proc.send_signal(signal.SIGSTOP)

    def resume_master(self):
        self.master.proc.send_signal(signal.SIGCONT)

    def quiet(self):
        time.sleep(QUIET_TIME)
        self.check()


# Each step: (what, argument or None), a method of Steps. The pose topic of the master's cases is
# one nobody publishes, so that what is said of poses does not hang on how fast the peer joins.
M, P = "/mode_change", "/amcl_pose"
START, QUIET, CTRL_C = ("start", None), ("quiet", None), ("ctrl_c", None)
NOTICE_CASES = [
    pytest.param([], [
        START, ("said", no_pose(P, 0)), QUIET,
        ("type", "3"), ("said", key_lost("3", M)), ("type", "4"), ("said", key_lost("4", M)), QUIET,
        ("subscribe", M), ("said", keys_reach(M)),
        ("type", "5"), ("received", "5"), QUIET, CTRL_C,
    ], id="key-to-nobody-then-a-subscriber"),
    # The robot's mode manager listens on the old name: a subscriber there does not count.
    pytest.param(["mode_change:=/base/mode", "amcl_pose:=/localization/pose"], [
        ("listen", M), START, ("said", no_pose("/localization/pose", 0)),
        ("type", "7"), ("said", key_lost("7", "/base/mode")),
        ("subscribe", "/base/mode"), ("said", keys_reach("/base/mode")),
        ("type", "8"), ("received", "8"), QUIET, CTRL_C,
    ], id="remapped"),
    pytest.param([], [
        ("advertise", P), START, ("said", no_pose(P, 1)), QUIET,
        ("pose", 1), ("said", poses_arrive(P, again=False)), QUIET, CTRL_C,
    ], id="no-pose-from-a-connected-publisher-then-one"),
    pytest.param([], [
        ("advertise", P), START, ("pose", 1), ("pose", 2), ("said", pose_old(P, 1)), QUIET,
        ("pose", 3), ("said", poses_arrive(P, again=True)), ("pose", 4), QUIET, CTRL_C,
    ], id="poses-stop-then-resume"),
    pytest.param(["amcl_pose:=/no_localiser"], [
        START, ("peer_joins", None), ("said", no_pose("/no_localiser", 0)),
        ("type", "1"), ("received", "1"),
        ("stop_master", None), ("said", master_silent("{uri}")), ("type", "2"), ("received", "12"),
        ("start_master", None), ("said", master_rejoined("{uri}")), ("type", "3"), ("received", "123"),
        # A node that starts now finds the console through the new master, its keys and its log.
        ("peer_joins", None), ("type", "4"), ("received", "4"), ("peer_reads_log", None),
        ("pause_master", None), ("said", master_silent("{uri}")), ("peer_read", master_silent("{uri}")),
        ("resume_master", None), ("said", master_back("{uri}")), QUIET, CTRL_C,
    ], id="master-killed-then-a-new-one-on-its-port-is-rejoined"),
    # A master that takes connections and never answers: keys go on while the watch waits for it.
    pytest.param(["amcl_pose:=/no_localiser"], [
        START, ("peer_joins", None), ("said", no_pose("/no_localiser", 0)),
        ("pause_master", None), ("type", "4"), ("received", "4"),
        ("said", master_silent("{uri}")), ("type", "5"), ("received", "45"),
        ("resume_master", None), ("said", master_back("{uri}")), QUIET, CTRL_C,
    ], id="master-paused-then-resumed"),
]


@pytest.mark.parametrize("args,steps", NOTICE_CASES)
def test_notices(console, record, pose_publisher, own_master, peer_process, args, steps):
    on = own_master() if any(what == "peer_joins" for what, _ in steps) else None
    run = Steps(console, args, record, pose_publisher, on, peer_process)
    try:
        for what, arg in steps:
            if isinstance(arg, bytes) and on is not None:
                arg = arg.replace(re.escape(b"{uri}"), re.escape(on.uri.encode()))
            getattr(run, what)(*([] if arg is None else [arg]))
    finally:
        if on is not None and on.proc is not None:
            on.proc.send_signal(signal.SIGCONT)


def test_a_healthy_graph_says_nothing(console, record, pose_publisher, master):
    """A subscriber of the keys, poses at 10 a second from before the console starts, a key a
    second and a master that answers, for 10 s (twice the bound): nothing at all on stderr. The
    master is named as by default, localhost, on a machine whose hosts file gives ::1 first (as
    Debian's does), while it listens on IPv4: the console asks it where the client library does."""
    hosts = os.path.join(scratch_dir("hosts"), "hosts")
    with open(hosts, "w") as f:
        f.write("::1 localhost\n127.0.0.1 localhost\n")
    ipv6_first = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"]) + [
        "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
    recorder, pub = record(), pose_publisher()
    published = []
    streaming = threading.Event()

    def stream():
        while not streaming.is_set():
            published.append(len(published))
            pub.publish(pose(published[-1], 0))
            streaming.wait(0.1)

    streamer = threading.Thread(target=stream)
    streamer.start()
    try:
        c = console(env=dict(LOG_FORMAT, ROS_MASTER_URI="http://localhost:%d/" % master.port), prefix=ipv6_first)
        c.wait_started()
        recorder.wait_connected()
        keys = "0123456789"
        for key in keys:
            c.type(key.encode())
            time.sleep(1.0)
    finally:
        streaming.set()
        streamer.join(5)
    assert recorder.wait_count(len(keys), timeout=5) == [ord(k) for k in keys]
    last = pose_line(published[-1], 0)
    assert c.out.wait_for(lambda data: data.endswith(last), 10), c.output[-3000:]
    c.end_cleanly()
    assert c.stderr == b""
    assert c.output.startswith(STARTUP)
    body = c.output[len(STARTUP):]
    # Every pose from the first the console got on, in order; the keys' echoes between them.
    printed = [x for x, _, _ in pose_values(body)]
    assert printed and printed == list(range(int(printed[0]), published[-1] + 1))
    assert POSE_LINE.sub(b"", body) == echoes(keys)
