"""Fault tests: a flood of poses, bad bytes and end of input on stdin, wrong peers, a master that
goes away, shutdown from the graph, the console on another host behind a slow link, and closed
standard descriptors. What must hold throughout: every accepted key is published once and in
order, at most 50 poses wait, the terminal is back in the operator's settings, and the exit
status is 0."""

import contextlib
import math
import os
import random
import re
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

from harness.checks import check_newcomers_served
from harness.console import Console
from harness.faults import (POSE_TYPE, HeldThreads, HostilePublisher, Netlab, ResettingMaster, WrongMaster, serialized,
                            tcpros_header)
from harness.pose_source import PoseSource
from harness.graph import MasterRelay, pose, run_peer, wait_connected
from harness.output import (LOG_FORMAT, MODE_KEYS, NOTHING_MORE, PERIOD, POSE_LINE, POSE_NOTICES, QUEUE, STARTUP,
                            STDOUT_GONE, UNREGISTRATION_LATE, echoes, master_name_taken, master_rejoined,
                            master_silent, mode_echo, pose_line, pose_values)
from harness.process import Collector, scratch_dir, stop_process, wait_until
from harness.procfs import cpu_seconds, descriptor, rss_kib


def pose_lines(data):
    return len(POSE_LINE.findall(data))


# -- 1. flood

# Each case: poses a second (0: as fast as roscpp sends, some 10^5 on this loopback), the longest
# a typed key may take to reach a subscriber while the flood goes on, and the x of the first pose.
# The console's publish call comes within two periods either way, but the client library's one
# network thread sends it, and only once it has caught up with its reading. 5000 a second is ten
# times what the console prints, so the queue bound is at work in every pass, yet well within what
# that thread takes in even under emulation on two cores (there it falls behind from about 20000 a
# second). Flat out, the thread is kept reading for as long as the publisher outruns it (seconds
# natively, the whole flood under emulation), so the keys must arrive once each and in order when
# the flood ends; none may be lost. The outgoing queue holds 10 keys, so no more than 10 are typed
# while the flood is on: past that the oldest unsent key is dropped by design. The flood's x is its
# sequence number from `first`; from a million on, the console prints it in exponent form
# (1.00042e+06), which a fast machine reaches within seconds of flat out.
FLOOD_CASES = [
    pytest.param((5000, 2 * PERIOD, 0), id="5k-a-second"),
    pytest.param((0, None, 0), id="flat-out"),
    pytest.param((0, None, 10 ** 6), id="flat-out-past-a-million"),
]
KEYS_DURING = "1b3"  # typed one at a time, 0.3 s apart, while the flood goes on
# Typed at once, one taken a pass, they mark the passes in the output: between two echoes stand
# the pose lines of one pass. Seven, as with the three before them no more than 10 may be typed.
BURST = "0123a9d"


class FloodRun:
    """What one flood case showed, for the tests to judge: the delays from typing each key of
    KEYS_DURING to its echo and (where the case bounds it) to its arrival at a subscriber, inf for
    none within 2 s and 5 s; the pose lines of each pass that BURST marks; the x of every pose
    line; the console's memory growth from before the keys to after its output was held; the keys
    that the subscriber got in the end; and what end_cleanly() found wrong, or None."""

    def __init__(self, rate, publish_within, first):
        self.rate, self.publish_within, self.first = rate, publish_within, first
        self.echo_latencies, self.publish_latencies = [], []
        self.unclean_end = None


@pytest.fixture(scope="module", params=FLOOD_CASES)
def flood_run(request, master, peer):
    """Runs one flood case once, for all the flood tests of that case."""
    run = FloodRun(*request.param)
    recorder = peer.recorder()
    c = run.console = Console(master)
    source = None
    try:
        c.start()
        c.wait_started()
        recorder.wait_connected()
        # Far more poses than the run lasts: the flood is on until the run ends it.
        source = PoseSource(master, run.rate, count=10 ** 9, first=run.first)
        source.wait_connected()
        source.go()
        assert c.wait_match(rb"now position", timeout=5), "no pose of the flood arrived"
        time.sleep(1.0)
        rss_start = rss_kib(c.proc.pid)

        for i, key in enumerate(KEYS_DURING):
            typed = time.monotonic()
            c.type(key.encode())
            echoed = c.wait_match(rb"You entered mode %s" % key.encode(), timeout=2)
            run.echo_latencies.append(time.monotonic() - typed if echoed else math.inf)
            if run.publish_within is not None:
                published = len(recorder.wait_count(i + 1, timeout=5)) == i + 1
                run.publish_latencies.append(recorder.received[-1][0] - typed if published else math.inf)
            time.sleep(0.3)

        start = len(c.output)
        c.type(BURST.encode())
        assert c.out.wait_for(lambda d: d[start:].count(b"You entered mode") == len(BURST), 5), \
            "the burst's keys were not all echoed"
        run.per_pass = [pose_lines(p) for p in c.output[start:].split(b"You entered mode")[1:-1]]
        run.xs = [x for x, _, _ in pose_values(c.output)]

        # Held in a write (XOFF on its terminal) the console reads nothing, while the client
        # library keeps taking the flood in.
        os.write(c.screen, b"\x13")
        time.sleep(1.5)
        os.write(c.screen, b"\x11")
        time.sleep(0.5)
        run.rss_growth = rss_kib(c.proc.pid) - rss_start

        assert source.proc.poll() is None, "the flood ended early"
        if run.publish_within is None:
            source.stop()
        run.keys_typed = [ord(k) for k in KEYS_DURING + BURST]
        recorder.wait_count(len(run.keys_typed), timeout=10)
        time.sleep(NOTHING_MORE)
        run.keys_published = recorder.data
        try:
            c.end_cleanly()
        except AssertionError as e:
            run.unclean_end = e
        print("flood %s/s: echo %s ms, published %s ms, lines a pass %s, RSS growth %d KiB" % (
            run.rate or "max", [round(t * 1000) for t in run.echo_latencies],
            [round(t * 1000) for t in run.publish_latencies], run.per_pass, run.rss_growth))
    finally:
        if source is not None:
            source.stop()
        c.stop()
        recorder.close()
    return run


@pytest.fixture
def flood(flood_run, request):
    """One flood case's run; a failed test's report carries the console's stderr."""
    request.node.consoles = [flood_run.console]
    return flood_run


@pytest.mark.flood
def test_flood_keys_are_echoed_within_two_periods(flood):
    """A key waits at most a period for the next pass, which echoes it. A pass runs late only when
    the console is not scheduled: with the flood, its network thread and a CPU hog on two cores,
    one key in three can take three periods. So two of the three keys within the bound, none
    beyond a second."""
    latencies = flood.echo_latencies
    assert sorted(latencies)[1] <= 2 * PERIOD and max(latencies) <= 1.0, latencies


@pytest.mark.flood
@pytest.mark.parametrize("flood_run", FLOOD_CASES[:1], indirect=True)
def test_flood_keys_reach_a_subscriber_promptly(flood):
    """Where the network thread keeps up with the flood, as it does at 5000 a second: two of the
    three keys within the case's bound, none beyond a second."""
    latencies = flood.publish_latencies
    assert sorted(latencies)[1] <= flood.publish_within and max(latencies) <= 1.0, latencies


@pytest.mark.flood
def test_flood_a_pass_prints_at_most_a_queue_of_poses(flood):
    """At most QUEUE lines a pass, and a full queue in one at least: the bound is at work. How many
    passes print a full queue is the scheduler's: after a pass that overran its period the next
    starts at once, before the queue has filled again, and on two loaded cores several may."""
    per_pass = flood.per_pass
    assert max(per_pass) == QUEUE, per_pass


@pytest.mark.flood
def test_flood_poses_are_printed_in_the_order_published(flood):
    """Every line a pose of this flood, in the order published."""
    assert flood.xs == sorted(flood.xs) and flood.xs[0] >= flood.first, flood.xs[:5]


@pytest.mark.flood
def test_flood_memory_stays_flat_while_output_is_held(flood):
    """While the console is held in a write the client library keeps taking the flood in: the
    queue bound must keep the memory flat."""
    assert flood.rss_growth < 4096, "RSS grew by %d KiB during the flood" % flood.rss_growth


@pytest.mark.flood
def test_flood_every_key_is_published_once_and_in_order(flood):
    """At 5000 a second while the flood goes on; flat out, once it has ended. None lost (no more
    than the outgoing queue's 10 were typed), none twice."""
    assert flood.keys_published == flood.keys_typed


@pytest.mark.flood
def test_flood_ctrl_c_ends_it_cleanly(flood):
    assert flood.unclean_end is None, flood.unclean_end


def test_keys_wait_for_a_held_network_thread_at_most_ten(connected_console):
    """The client library's one network thread sends what the console publishes. While that thread
    is held (busy reading a flood, or not scheduled), the console goes on taking keys, and
    mode_change's queue keeps the newest 10 of them: once the thread runs again, exactly those
    are sent, in order, each once, after the one key whose write had begun before the queue
    filled."""
    c, recorder = connected_console()
    keys = MODE_KEYS
    with HeldThreads(c.proc.pid):
        c.type(keys.encode())
        assert c.wait_output(STARTUP + echoes(keys), timeout=10) == STARTUP + echoes(keys)
        time.sleep(0.3)
        assert recorder.data == []
    sent = [ord(keys[0])] + [ord(k) for k in keys[-10:]]
    assert recorder.wait_count(len(sent), timeout=10) == sent
    time.sleep(NOTHING_MORE)
    assert recorder.data == sent


# -- 2. bad bytes on stdin

# Signal characters of the terminal (Ctrl-C, Ctrl-\, Ctrl-Z) are left out: they are not input.
SIGNAL_CHARS = {0x03, 0x1C, 0x1A}
# Erase, kill and word-erase edit the line typed since the last poll: on a terminal they must
# arrive once what came before has been read, or they take earlier keys back.
LINE_EDITING = {0x7F, 0x15, 0x17}
ESCAPES = [b"\x1b[A", b"\x1b[1;5C", b"\x1bOP", b"\x1b[200~", b"\x1b]0;t\x07", b"\x1b[3~"]


def bad_bytes(seed=5, count=200):
    """Random bytes and whole escape sequences, shuffled as pieces so that the sequences stay whole."""
    rng = random.Random(seed)
    allowed = [b for b in range(256) if b not in SIGNAL_CHARS]
    pieces = [b"\x00", b"\xff", b"\x7f"] + [bytes([b]) for b in range(0x20) if b not in SIGNAL_CHARS]
    while sum(map(len, pieces)) < count:
        pieces.append(rng.choice(ESCAPES) if rng.random() < 0.1 else bytes([rng.choice(allowed)]))
    rng.shuffle(pieces)
    return b"".join(pieces)


# What a terminal's line discipline keeps of what is typed while line editing is on: it takes the
# start and stop characters (IXON), the reprint character and the literal-next one, which keeps the
# byte after it whatever it is. Line-editing bytes are typed on their own (type_paced) and edit an
# empty line.
TAKEN_BY_THE_TERMINAL = {0x11, 0x12, 0x13} | LINE_EDITING


def through_the_terminal(data):
    kept, literal = bytearray(), False
    for b in data:
        if literal or not (b == 0x16 or b in TAKEN_BY_THE_TERMINAL):
            kept.append(b)
        literal = not literal and b == 0x16
    return bytes(kept)


def keys_taken(data, eight_bit_csi):
    """What the console takes of bytes that wait together, one item a pass: a byte, or None for an
    escape sequence (CSI, SS3 taken alike, ESC and one byte, and 0x9B where it is CSI), which ends
    on its final byte, on a byte that can't go on with it, or after 32 bytes."""
    passes, state, length, i = [], None, 0, 0

    def belongs(b):
        nonlocal state, length
        if state and length >= 32:
            state = None
        if state is None:
            if b != 0x1B and not (b == 0x9B and eight_bit_csi):
                return False
            state, length = ("esc" if b == 0x1B else "csi"), 1
            return True
        if state == "esc":
            state = "csi" if b in b"[O" else "esc" if b == 0x1B else None
        elif 0x40 <= b <= 0x7E:
            state = None
        elif not 0x20 <= b <= 0x3F:
            state = None
            return belongs(b)
        length += 1
        return True

    while i < len(data):
        took = False
        while i < len(data) and belongs(data[i]):
            took, i = True, i + 1
            if state is None:
                break
        if not took:
            i += 1
        passes.append(None if took else data[i - 1])
    return passes, state is not None


def mode_keys(passes):
    return [b for b in passes if b is not None and b in MODE_KEYS.encode()]


def type_paced(c, recorder, data):
    """Types data on the console's terminal, each line-editing byte on its own once everything
    before it has been read: the console reads one byte a pass. Returns the mode keys the console
    takes. A piece that leaves an escape sequence open is followed by a second's pause, which
    ends it (after half a second)."""
    keys = []
    for piece in re.split(b"([\x7f\x15\x17])", data):
        if not piece:
            continue
        c.type(piece)
        passes, left_open = keys_taken(through_the_terminal(piece), eight_bit_csi=True)
        keys += mode_keys(passes)
        recorder.wait_count(len(keys), timeout=len(piece) * 0.3 + 5)
        # Once the last key is out, what comes after it still takes a pass each.
        after_last_key = len(passes) - max([i + 1 for i, b in enumerate(passes)
                                            if b is not None and b in MODE_KEYS.encode()] or [0])
        time.sleep(max(PERIOD * (after_last_key + 2), 1.0 if left_open else 0))
    return keys


@pytest.mark.parametrize("stdin", ["pty", "pipe"])
def test_bad_bytes_publish_exactly_the_mode_keys(console, record, stdin):
    """Of random bytes, the mode keys that stand outside escape sequences are published. The
    pseudo-terminal's input is not UTF-8, so 0x9B is CSI there; on a pipe it is not."""
    data = bad_bytes()
    topic = "mode_" + stdin
    recorder = record(topic)
    c = console(["mode_change:=" + topic, "__name:=telvaro_" + stdin], stdin=stdin)
    c.wait_started()
    recorder.wait_connected()
    if stdin == "pty":
        expected = type_paced(c, recorder, data)
    else:
        passes, _ = keys_taken(data, eight_bit_csi=False)
        expected = mode_keys(passes)
        c.type(data)
    received = recorder.wait_count(len(expected), timeout=len(data) * PERIOD * 2 + 10)
    assert received == expected
    assert c.wait_output(STARTUP + echoes(expected), timeout=5) == STARTUP + echoes(expected)
    assert c.nothing_more(STARTUP + echoes(expected)) == STARTUP + echoes(expected)
    # One key a pass (on the terminal, where some bytes are edited away, one mode key a pass at
    # least): passes k and k + m lie at least m - 2 periods apart (see test_console.py).
    times = [t for t, _ in recorder.received]
    if stdin == "pipe":
        at = [i for i, b in enumerate(passes) if b is not None and b in MODE_KEYS.encode()]
    else:
        at = range(len(expected))
    least = (at[-1] - at[0] - 2) * PERIOD - 0.3
    assert times[-1] - times[0] >= least, "keys taken faster than one a pass: %.2f s" % (times[-1] - times[0])
    if stdin == "pty":
        assert c.terminal_state() == c.terminal_at_start
    c.end_cleanly()


def test_a_megabyte_pasted_keeps_memory_flat_and_ctrl_c_prompt(console):
    """A 1 MiB paste of random bytes on a pipe: the console takes a key a pass, as ever, the mode
    keys outside escape sequences in order, with the rest waiting in the pipe and stdio's buffer,
    not in its memory; Ctrl-C ends it at once all the same."""
    c = console(stdin="pipe")
    c.wait_started()
    rss_start = rss_kib(c.proc.pid)
    paste = b"5" + bytes(random.Random(7).getrandbits(8) for _ in range((1 << 20) - 1))
    passes, _ = keys_taken(paste[:8192], eight_bit_csi=False)  # far more than some 3 s take
    writer = threading.Thread(target=_write_until_closed, args=(c.pipe_write, paste), daemon=True)
    began = time.monotonic()
    writer.start()
    assert c.wait_match(rb"You entered mode 5", timeout=5), "the paste's first key was not taken"
    time.sleep(2.0)
    echoed = [ord(k) for k in re.findall(rb"You entered mode (.):", c.output)]
    elapsed = time.monotonic() - began
    growth = rss_kib(c.proc.pid) - rss_start
    assert growth < 1024, "RSS grew by %d KiB" % growth
    assert echoed == mode_keys(passes)[:len(echoed)], echoed
    # The pass that took the last key echoed: no sooner than one a pass allows.
    last = [i for i, b in enumerate(passes) if b is not None and b in MODE_KEYS.encode()][len(echoed) - 1]
    assert last <= elapsed / PERIOD + 2, (last, elapsed)
    assert c.end_cleanly() < 2.0
    writer.join(5)


def _write_until_closed(fd, data):
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:  # the console has ended: nobody reads the pipe any more
        pass


def _stopped_for_a_second(c):
    c.proc.send_signal(signal.SIGSTOP)
    time.sleep(1.0)
    c.proc.send_signal(signal.SIGCONT)


# What happens to the console between keys: signals that must not end it
DISTURBANCE_CASES = [
    pytest.param(lambda c: c.proc.send_signal(signal.SIGWINCH), id="window-resized"),
    pytest.param(_stopped_for_a_second, id="stopped-and-continued"),
]


@pytest.mark.parametrize("disturb", DISTURBANCE_CASES)
def test_a_resize_or_a_stop_between_keys(console, record, disturb):
    """Keys typed before and while it happens are taken afterwards, once each and in order, and the
    terminal is back in its settings (a stop inside the instant of a read holds it there until the
    console runs again)."""
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    c.type(b"12")
    disturb(c)
    c.type(b"3")
    assert recorder.wait_count(3, timeout=5) == [49, 50, 51]
    assert c.nothing_more(STARTUP + echoes("123"), within=1.0) == STARTUP + echoes("123")
    assert c.running() and wait_until(lambda: c.terminal_state() == c.terminal_at_start, 1.0)


def test_end_of_input_on_a_pipe_leaves_the_console_idle_and_working(console, pose_publisher):
    pub = pose_publisher()
    c = console(stdin="pipe")
    c.wait_started()
    wait_connected(pub)
    c.close_input()
    time.sleep(0.5)
    cpu0 = cpu_seconds(c.proc.pid)
    time.sleep(2.0)
    used = cpu_seconds(c.proc.pid) - cpu0
    assert used < 0.1, "%.2f s of CPU in 2 s after end of input" % used
    print("idle after end of input: %.3f s CPU in 2 s" % used)
    pub.publish(pose(4, 0))
    line = pose_line(4, 0)
    assert c.wait_output(STARTUP + line, timeout=5) == STARTUP + line
    c.end_cleanly()


def _second_writer(c):
    c.close_input()
    time.sleep(0.5)  # several polls read the end of input
    c.reopen_input()


def _min_zero(c):
    # A terminal left with MIN 0 (and TIME 0): a non-canonical read of nothing returns 0 bytes,
    # which the C library takes for the end of input.
    attrs = c.settings_at_start()
    attrs[6][termios.VMIN] = 0
    c.set_terminal(attrs)
    time.sleep(0.5)


# stdin, what happens between the first key and the second
END_OF_INPUT_CASES = [
    pytest.param("fifo", _second_writer, id="named-pipe-second-writer"),
    pytest.param("pty", _min_zero, id="terminal-with-min-0"),
]


@pytest.mark.parametrize("stdin,between", END_OF_INPUT_CASES)
def test_a_read_of_end_of_input_does_not_shut_stdin(connected_console, stdin, between):
    """The C library keeps a stream's end of file once seen: unless the poll clears it, keys that
    come after one empty read are never taken."""
    c, recorder = connected_console(stdin=stdin)
    c.type(b"1")
    assert recorder.wait_count(1, timeout=5) == [49]
    between(c)
    c.type(b"2")
    assert recorder.wait_count(2, timeout=5) == [49, 50]
    assert c.wait_output(STARTUP + echoes("12")) == STARTUP + echoes("12")
    c.end_cleanly()


# -- 3. wrong peers

def test_publisher_of_another_type_on_the_pose_topic(console, pose_publisher, master):
    c = console()
    c.wait_started()
    wrong = subprocess.Popen(["rostopic", "pub", "-r", "20", "amcl_pose", "std_msgs/String", "data: junk"],
                             env=master.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, start_new_session=True)
    wrong_log = Collector(wrong.stderr.fileno())
    pub = pose_publisher()
    try:
        # The console connects to the wrong publisher, which refuses it on the type check.
        assert wrong_log.wait_for(lambda d: b"topic types do not match" in d, 20), \
            "the console never met the wrong publisher"
        wait_connected(pub)
        for i in range(3):
            pub.publish(pose(i, 0))
        lines = b"".join(pose_line(i, 0) for i in range(3))
        assert c.wait_output(STARTUP + lines) == STARTUP + lines
        time.sleep(1.0)
        assert c.output == STARTUP + lines and c.running() and wrong.poll() is None
    finally:
        stop_process(wrong)
        wrong_log.stop()
        wrong.stderr.close()


CHAR_MD5 = "1bf77f25acecdedba0e224b162199717"


def _tcpros_port(master):
    code, _, proto = master.node_api().requestTopic("/telvaro_test", "/mode_change", [["TCPROS"]])
    assert code == 1, proto
    return proto[2]


def _xmlrpc_port(master):
    return int(re.search(r":(\d+)/?$", master.lookup_node("/telvaro")).group(1))


# port -> bytes sent on a raw connection, which is then held open
RAW_CASES = [
    pytest.param("tcpros", lambda: bytes(random.Random(1).getrandbits(8) for _ in range(4096)), id="tcpros-garbage"),
    pytest.param("tcpros", lambda: b"\xc8\x00\x00\x00" + b"\x0a\x00\x00\x00topic=", id="tcpros-truncated-header"),
    pytest.param("tcpros", lambda: b"\xff\xff\xff\xff" + b"x" * 64, id="tcpros-huge-length"),
    pytest.param("xmlrpc", lambda: bytes(random.Random(2).getrandbits(8) for _ in range(4096)), id="xmlrpc-garbage"),
    pytest.param("xmlrpc", lambda: b"POST /RPC2 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n<?xml",
                 id="xmlrpc-truncated"),
]


@pytest.mark.parametrize("port_kind,payload", RAW_CASES)
def test_raw_tcp_garbage_to_the_console_ports(console, pose_publisher, record, master, port_kind, payload):
    c = console()
    c.wait_started()
    port = _tcpros_port(master) if port_kind == "tcpros" else _xmlrpc_port(master)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        try:
            raw.sendall(payload())
        except OSError:
            pass  # the console may drop the connection while we send: that is fine
        time.sleep(0.5)
        assert c.running()
        # With the connection still open, new peers still reach the console over both ports:
        # the master's publisher update and the subscriber's topic request go to XML-RPC.
        pub = pose_publisher()
        recorder = record()
        wait_connected(pub)
        recorder.wait_connected()
        # The pose first: typed at once, the key could be read in a pass before the pose arrives.
        pub.publish(pose(9, 0))
        printed = STARTUP + pose_line(9, 0)
        assert c.wait_output(printed) == printed
        c.type(b"6")
        expected = printed + mode_echo("6")
        assert c.wait_output(expected) == expected
        assert recorder.wait_count(1, timeout=5) == [54]


def _sends(data, then=b"", pause=0.0):
    """A behaviour of a hostile publisher: sends data (called with the publisher), then the bytes of
    `then` in pieces of 8 bytes, `pause` seconds apart, and holds the connection open."""
    def behave(publisher, sock):
        sock.sendall(data(publisher))
        for i in range(0, len(then), 8):
            time.sleep(pause)
            sock.sendall(then[i:i + 8])
        publisher.hold()
    return behave


def _garbage(publisher):
    return bytes(random.Random(3).getrandbits(8) for _ in range(4096))


def _valid_header(publisher):
    return publisher.valid_header()


# What a publisher of amcl_pose sends the console once it has connected -> the x of a pose it
# delivers in the end (slowly), or None
HOSTILE_PUBLISHER_CASES = [
    pytest.param(_sends(_garbage), None, id="header-garbage"),
    pytest.param(_sends(lambda p: tcpros_header(callerid=p.name, md5sum="0" * 32, type=POSE_TYPE)), None,
                 id="header-of-another-type"),
    pytest.param(_sends(lambda p: b"\xff\xff\xff\xff" + b"x" * 64), None, id="huge-header-length"),
    pytest.param(_sends(lambda p: p.valid_header() + b"\xf0\xff\xff\xff" + b"x" * 64), None,
                 id="huge-message-length"),
    pytest.param(_sends(lambda p: p.valid_header() + serialized(pose(7, 0))[:40]), None, id="truncated-message"),
    pytest.param(_sends(lambda p: b""), None, id="silent"),
    # 8 bytes every 20 ms: some 1 s for the one pose
    pytest.param(_sends(_valid_header, serialized(pose(7, 0)), 0.02), 7, id="slow"),
]


@pytest.mark.parametrize("behave,slow_x", HOSTILE_PUBLISHER_CASES)
def test_a_hostile_publisher_of_poses(console, pose_publisher, record, master, behave, slow_x):
    """A publisher that sends what no publisher should, or nothing, or a pose byte by byte: the
    console goes on, memory flat, and the real publisher's poses and the keys still flow."""
    c = console()
    c.wait_started()
    rss_start = rss_kib(c.proc.pid)
    with HostilePublisher(master.uri, behave) as hostile:
        assert hostile.connected.wait(15), "the console never connected to the hostile publisher"
        time.sleep(0.5)
        assert c.running(), c.stderr
        check_newcomers_served(c, pose_publisher, record)
        if slow_x is not None:
            assert c.wait_match(re.escape(pose_line(slow_x, 0)), timeout=15), c.output
        assert not re.search(rb"now position  x=7 ", c.output) or slow_x == 7
        growth = rss_kib(c.proc.pid) - rss_start
        assert growth < 16 * 1024, "RSS grew by %d KiB" % growth
        assert c.running()


def test_a_stalled_subscriber_of_mode_change(connected_console, master):
    """A subscriber that connects and then reads nothing holds no key back from the others."""
    c, recorder = connected_console()
    stalled = socket.create_connection(("127.0.0.1", _tcpros_port(master)), timeout=5)
    try:
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        stalled.sendall(tcpros_header(callerid="/stalled", topic="/mode_change", md5sum=CHAR_MD5,
                                      type="std_msgs/Char", tcp_nodelay="0"))
        keys = MODE_KEYS
        c.type(keys.encode())
        assert recorder.wait_count(len(keys), timeout=10) == [ord(k) for k in keys]
        assert c.wait_output(STARTUP + echoes(keys)) == STARTUP + echoes(keys)
    finally:
        stalled.close()


# -- 4. the master goes away

def _stderr_without_pose_notices(c):
    return POSE_NOTICES.sub(b"", c.stderr)


# How often the master is restarted on the same port while the console runs.
RESTART_CASES = [pytest.param(1, id="restarted-once"), pytest.param(2, id="restarted-twice")]


@pytest.mark.parametrize("restarts", RESTART_CASES)
def test_a_master_restarted_on_its_port_is_rejoined(own_master, console, peer_process, restarts):
    """Without a master, connections already made go on. A new master on the same port knows
    nothing of the console; the console registers with it again, so that a node that starts
    afterwards gets the next key and its poses are printed, and the old peer still gets keys. The
    localiser connected before the restart registers with nobody again: its poses are printed
    still, until the new master names other publishers."""
    m = own_master()
    c = console(on=m, env=LOG_FORMAT)
    c.wait_started()
    old = peer_process(m)
    old.wait_connected()
    address = m.lookup_node("/telvaro")
    keys, expected = "", STARTUP

    def key(k, *peers):
        nonlocal keys, expected
        keys, expected = keys + k, expected + echoes(k)
        c.type(k.encode())
        for p in peers:
            got = p.wait_modes(len(p.modes()) + 1)
            assert got[-1:] == [ord(k)], got

    key("1", old)
    said = b""
    localiser = old
    for n in range(restarts):
        m.stop()
        key(str(n + 2), old)
        m.start()
        answered = time.monotonic()
        assert wait_until(lambda: m.lookup_node("/telvaro") == address, 10), _stderr_without_pose_notices(c)
        print("listed at the new master %.2f s after its first answer" % (time.monotonic() - answered))
        # The master may come back before a check has found it gone.
        said += b"(?:" + master_silent(m.uri) + b")?" + master_rejoined(m.uri)
        assert wait_until(lambda: re.fullmatch(said, _stderr_without_pose_notices(c)), 10), c.stderr
        localiser.send("pose %d 5" % (n + 20))
        expected += pose_line(n + 20, 5)
        assert c.wait_output(expected) == expected
        new = peer_process(m)
        new.wait_connected()
        key(chr(ord("a") + n), old, new)
        new.send("pose %d 7" % (n + 10))
        expected += pose_line(n + 10, 7)
        assert c.wait_output(expected) == expected
        localiser = new
    assert c.nothing_more(expected) == expected
    assert re.fullmatch(said, _stderr_without_pose_notices(c)), c.stderr
    c.end_cleanly()


def test_a_restarted_master_where_another_console_took_the_name(own_master, console):
    """The name is not taken back: the newer console keeps it, and the older says so once."""
    m = own_master()
    first = console(on=m, env=LOG_FORMAT)
    first.wait_started()
    # Held while the master restarts and the second console registers, so that it can't rejoin first.
    first.proc.send_signal(signal.SIGSTOP)
    try:
        m.stop()
        m.start()
        second = console(on=m, env=LOG_FORMAT, name="second")
        second.wait_started()
        address = m.lookup_node("/telvaro")
    finally:
        first.proc.send_signal(signal.SIGCONT)
    said = b"(?:" + master_silent(m.uri) + b")?" + master_name_taken(m.uri)
    assert wait_until(lambda: re.fullmatch(said, _stderr_without_pose_notices(first)), 10), first.stderr
    time.sleep(3.0)  # three more checks of the master
    assert re.fullmatch(said, _stderr_without_pose_notices(first)), first.stderr
    assert m.lookup_node("/telvaro") == address and second.running()
    first.type(b"5")
    assert first.wait_output(STARTUP + echoes("5")) == STARTUP + echoes("5")
    second.end_cleanly()
    first.end_cleanly()


# Answers of a server on the master's port that are none of the master's: the console takes each
# as no answer, says so once, and goes on; a real master there afterwards is rejoined.
WRONG_ANSWER_CASES = [
    pytest.param("not a list", id="a-string"),
    pytest.param([1, "two values"], id="two-values"),
    pytest.param(["1", "the code as text", "http://127.0.0.1:1/"], id="code-as-text"),
    pytest.param([1, "the address a number", 7], id="address-a-number"),
    pytest.param({"code": 1}, id="a-struct"),
    pytest.param(None, id="a-fault"),
    # No answer at all: the connection reset, which xmlrpcpp reports as an error of its own, on
    # stdout unless the console takes its errors.
    pytest.param(ResettingMaster, id="connection-reset"),
]


@pytest.mark.parametrize("answer", WRONG_ANSWER_CASES)
def test_an_answer_of_the_wrong_shape_is_no_answer(own_master, console, peer_process, answer):
    m = own_master()
    c = console(on=m, env=LOG_FORMAT)
    c.wait_started()
    peer = peer_process(m)
    peer.wait_connected(keys_only=True)
    m.stop()
    with (ResettingMaster(m.port) if answer is ResettingMaster else WrongMaster(m.port, answer)) as wrong:
        assert wait_until(lambda: wrong.calls >= 3, 10), "the console asked %d times" % wrong.calls
        c.type(b"4")
        assert peer.wait_modes(1) == [52]
    m.start()
    said = master_silent(m.uri) + master_rejoined(m.uri)
    assert wait_until(lambda: re.fullmatch(said, _stderr_without_pose_notices(c)), 10), c.stderr
    assert c.wait_output(STARTUP + echoes("4")) == STARTUP + echoes("4")
    c.end_cleanly()


# How the master stops answering, the signal that ends the console meanwhile, and its stdout. A
# paused master takes connections and never answers; behind a dropped link nothing reaches it. On
# a pipe, stdio holds the key's echo until it is flushed: the bounded exit flushes nothing itself.
SILENT_MASTER_ENDS = (("ctrl-c", lambda c: c.ctrl_c()),
                      ("sigterm", lambda c: c.proc.send_signal(signal.SIGTERM)),
                      ("sighup", lambda c: c.proc.send_signal(signal.SIGHUP)))
SILENT_MASTER_CASES = [pytest.param(fault, end, "pty", id="%s-%s" % (fault, name))
                       for fault in ("paused", "link-dropped") for name, end in SILENT_MASTER_ENDS]
SILENT_MASTER_CASES += [pytest.param("paused", end, "pipe", id="paused-%s-stdout-a-pipe" % name)
                        for name, end in SILENT_MASTER_ENDS[:2]]


@pytest.mark.parametrize("fault,end,stdout", SILENT_MASTER_CASES)
def test_a_signal_ends_the_console_while_its_master_does_not_answer(own_master, console, peer_process,
                                                                    fault, end, stdout):
    """The client library's unregistration would wait for the master without a bound: the console
    exits within the bound all the same, with status 0 and its terminal restored, and says that it
    could not unregister. The echo of the last key has reached stdout, also a pipe. A key typed
    after the signal is never published, also once the master answers again."""
    with contextlib.ExitStack() as undo:
        if fault == "paused":
            m = own_master()
            c = console(on=m, env=LOG_FORMAT, stdout=stdout)
            peer = peer_process(m)
        else:
            reason = Netlab.available()
            if reason:
                pytest.skip("SKIPPED dropped-link case: " + reason)
            lab = undo.enter_context(Netlab(["master", "console"]))
            m = own_master(host=lab.address("master"), prefix=lab.exec_prefix("master"), timeout=30)
            here = {"ROS_IP": lab.address("console")}
            c = console(on=m, env=dict(LOG_FORMAT, **here), prefix=lab.exec_prefix("console"))
            peer = peer_process(m, prefix=lab.exec_prefix("console"), env=here)
        if stdout == "pty":  # on a pipe the start-up lines wait in stdio's buffer
            c.wait_started(timeout=30)
        peer.wait_connected(keys_only=True)
        c.type(b"1")
        assert peer.wait_modes(1) == [49]
        if fault == "paused":
            m.proc.send_signal(signal.SIGSTOP)
            undo.callback(m.proc.send_signal, signal.SIGCONT)
        else:
            lab.cut("master")
            undo.callback(lab.mend, "master")
        assert wait_until(lambda: re.search(master_silent(m.uri), c.stderr), 15), c.stderr
        signalled = time.monotonic()
        end(c)
        c.type(b"2")
        status = c.wait_exit(10)
        took = time.monotonic() - signalled
        assert status == 0 and took < 2.0, "exit status %s after %.2f s" % (status, took)
        assert c.terminal_state() == c.terminal_at_start
        assert re.fullmatch(master_silent(m.uri) + UNREGISTRATION_LATE, _stderr_without_pose_notices(c)), c.stderr
    # The master answers again (undone above): the key typed after the signal never goes out.
    time.sleep(NOTHING_MORE)
    assert peer.modes() == [49]
    assert c.wait_output(STARTUP + echoes("1")) == STARTUP + echoes("1")


def test_a_standard_output_whose_reader_has_gone_ends_the_console(console, record, pose_publisher, master):
    """As under `telvaro | head -3`: the console's lines go nowhere, so it ends as on a signal,
    leaves the graph and takes no more keys."""
    recorder, publisher = record(), pose_publisher()
    c = console(stdout="pipe", env=LOG_FORMAT)
    recorder.wait_connected()
    wait_connected(publisher)
    publisher.publish(pose(1, 0))
    assert c.wait_output(STARTUP + pose_line(1, 0)) == STARTUP + pose_line(1, 0)
    c.close_screen()
    publisher.publish(pose(2, 0))
    assert c.wait_exit(5) == 0, c.stderr
    c.type(b"3")
    assert re.fullmatch(STDOUT_GONE, _stderr_without_pose_notices(c)), c.stderr
    assert c.terminal_state() == c.terminal_at_start
    assert wait_until(lambda: master.lookup_node("/telvaro") is None, 3)
    time.sleep(NOTHING_MORE)
    assert recorder.data == []


def test_a_standard_output_that_fails_otherwise_leaves_the_console_running(console, record, pose_publisher):
    """A log file on a full disk (/dev/full, where every write fails with ENOSPC) still has its
    reader: its lines are lost, but it is no reason to end. A pose before each key, so that every
    key follows a failed write: each is published, and nothing is said of stdout."""
    recorder, publisher = record(), pose_publisher()
    c = console(stdout="devnull", env=LOG_FORMAT, prefix=["sh", "-c", 'exec "$@" >/dev/full', "sh"])
    recorder.wait_connected()
    wait_connected(publisher)
    assert descriptor(c.proc.pid, 1) == "/dev/full"
    keys = "1234"
    for i, key in enumerate(keys):
        publisher.publish(pose(i, 0))
        time.sleep(3 * PERIOD)
        c.type(key.encode())
        assert recorder.wait_count(i + 1, timeout=5) == [ord(k) for k in keys[:i + 1]], c.stderr
    assert c.running() and _stderr_without_pose_notices(c) == b"", c.stderr
    c.end_cleanly()


def test_pose_lines_go_on_once_standard_output_takes_writes_again(console, pose_publisher):
    """A log file that can take no more (here its size limit, as a full disk) loses the lines
    written meanwhile; once it takes writes again (truncated, as a rotation does), the next pose's
    line is there, whole."""
    log = os.path.join(scratch_dir("log"), "stdout")
    limit = 4096
    # Appended, as a log is opened: a write after the truncation goes to its start. A write past the
    # limit fails with EFBIG, once SIGXFSZ is ignored.
    c = console(stdout="devnull", prefix=["sh", "-c", 'trap "" XFSZ; exec prlimit --fsize=%d "$@" >>"%s"'
                                          % (limit, log), "sh"])
    publisher = pose_publisher()
    wait_connected(publisher)
    for batch in range(limit // len(pose_line(0, 0)) // 20 + 2):
        for i in range(20):
            publisher.publish(pose(batch, i))
        time.sleep(3 * PERIOD)
    assert wait_until(lambda: os.path.getsize(log) == limit, 5), os.path.getsize(log)
    os.truncate(log, 0)
    publisher.publish(pose(1234.5, -6))
    expected = pose_line(1234.5, -6)
    assert wait_until(lambda: os.path.getsize(log) >= len(expected), 5), "nothing written after the truncation"
    with open(log, "rb") as f:
        assert f.read() == expected
    assert c.running(), c.stderr
    c.end_cleanly()


def test_ctrl_c_without_a_master(own_master, console):
    m = own_master()
    c = console(on=m)
    c.wait_started()
    m.stop()
    c.type(b"7")
    assert c.wait_output(STARTUP + echoes("7")) == STARTUP + echoes("7")
    assert c.end_cleanly() < 2.0


# -- 5. shutdown from the graph (the second console under the same name: test_console.py)

def test_rosnode_kill_exits_zero_and_restores_the_terminal(console, master):
    c = console()
    c.wait_started()
    kill = run_peer(master, ["rosnode", "kill", "/telvaro"])
    assert kill.returncode == 0, kill.stderr
    assert c.wait_exit(5) == 0, c.stderr
    assert c.terminal_state() == c.terminal_at_start
    assert master.lookup_node("/telvaro") is None


# -- 6. several hosts

@pytest.fixture(scope="module")
def hosts():
    reason = Netlab.available()
    if reason:
        pytest.skip("SKIPPED several-hosts case: " + reason)
    with Netlab(["master", "console", "peer"]) as lab:
        lab.delay_link("console", "50+10")
        yield lab


def test_several_hosts_with_a_slow_console_link(hosts, own_master, console, peer_process):
    rtt = sorted(hosts.round_trip_ms("console", "master"))
    assert len(rtt) >= 8 and rtt[0] >= 75 and rtt[len(rtt) // 2] >= 90, rtt
    assert max(hosts.round_trip_ms("peer", "master", 3)) < 20  # only the console's link is slow

    m = own_master(host=hosts.address("master"), prefix=hosts.exec_prefix("master"), timeout=30)
    c = console(on=m, env={"ROS_IP": hosts.address("console")}, prefix=hosts.exec_prefix("console"))
    c.wait_started(timeout=30)
    peer = peer_process(m, prefix=hosts.exec_prefix("peer"), env={"ROS_IP": hosts.address("peer")})
    peer.wait_connected()
    keys = MODE_KEYS + "1a9"
    c.type(keys.encode())
    assert peer.wait_modes(len(keys), timeout=15) == [ord(k) for k in keys]
    lines = b""
    for x, y in ((1.5, -2), (3, 4), (0, 0)):
        peer.send("pose %s %s" % (x, y))
        lines += pose_line(x, y)
    expected = STARTUP + echoes(keys) + lines
    assert c.wait_output(expected, timeout=10) == expected
    took = c.end_cleanly(10)
    print("several hosts: RTT %s ms, exit after Ctrl-C %.2f s" % (rtt, took))
    assert peer.modes() == [ord(k) for k in keys]


# -- 7. closed standard descriptors

def not_requests(stream):
    """What a connection to the master carried besides whole XML-RPC requests (HTTP POSTs of the
    length they announce): b"" when it carried requests alone."""
    while stream:
        head = re.match(rb"POST /\S* HTTP/1\.[01]\r\n((?:[^\r\n]+\r\n)*)\r\n", stream)
        length = head and re.search(rb"(?im)^content-length: *(\d+)\r$", head.group(1))
        if not length or head.end() + int(length.group(1)) > len(stream):
            return stream
        stream = stream[head.end() + int(length.group(1)):]
    return b""


# A squared length of 4: tf normalises it with a warning on stderr, and the heading stays 0.
UNNORMALISED = (0.0, 0.0, 0.0, 2.0)
TF_WARNING = b"MSG to TF: Quaternion Not Properly Normalized"


# The standard descriptors closed when the console starts.
CLOSED_CASES = [
    pytest.param((0,), id="stdin"),
    pytest.param((1,), id="stdout"),
    pytest.param((2,), id="stderr"),
    pytest.param((0, 1, 2), id="all-three"),
]


@pytest.mark.parametrize("closed", CLOSED_CASES)
def test_a_closed_standard_descriptor_is_opened_on_dev_null(console, record, pose_publisher, master, closed):
    """Left closed, the number would go to one of the client library's sockets: the console's lines
    into its connection to the master (where the unregistering at Ctrl-C then fails, leaving a
    ghost /telvaro), or the key poll onto a socket. The master is reached through a relay that
    keeps what the console sends it."""
    recorder = record()
    pub = pose_publisher()
    with MasterRelay(master) as relay:
        c = console(closed=closed, env={"ROS_MASTER_URI": relay.uri})
        recorder.wait_connected(timeout=15)
        wait_connected(pub, timeout=15)
        opened_on = {0: os.ttyname(c.in_tty), 1: os.ttyname(c.out_tty), 2: c.err_path}
        for fd in closed:
            opened_on[fd] = "/dev/null"
        assert {fd: descriptor(c.proc.pid, fd) for fd in range(3)} == opened_on

        c.type(b"5")
        if 0 in closed:
            assert recorder.wait_count(1, timeout=10 * PERIOD) == []
        else:
            assert recorder.wait_count(1, timeout=5) == [53]
        pub.publish(pose(1, 2, UNNORMALISED))
        if 1 not in closed:
            expected = STARTUP + (b"" if 0 in closed else echoes("5")) + pose_line(1, 2)
            assert c.wait_output(expected) == expected
        if 2 not in closed:
            assert wait_until(lambda: TF_WARNING in c.stderr, 5), c.stderr
        if closed == (0, 1, 2):
            time.sleep(10 * PERIOD)  # nothing can show that the pose was taken: ten passes to take it

        c.proc.send_signal(signal.SIGINT)
        assert c.wait_exit(10) == 0, c.stderr
        sent = relay.connections()
        foreign = [extra for extra in map(not_requests, sent) if extra]
        assert sent and not foreign, "besides its XML-RPC requests the master was sent %r" % foreign
        assert master.lookup_node("/telvaro") is None, "a ghost /telvaro is left at the master"


def test_without_dev_null_a_closed_descriptor_ends_the_console_before_it_joins_the_graph(console, master):
    """Where /dev/null can't be opened (an empty /dev, in a mount namespace of the console's own),
    the console does not run with a number free for a socket: it says why and exits 1."""
    without_dev = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"]) + [
        "sh", "-c", 'mount -t tmpfs none /dev && exec "$@" >&-', "sh"]
    with MasterRelay(master) as relay:
        c = console(prefix=without_dev, env={"ROS_MASTER_URI": relay.uri})
        assert c.wait_exit(15) == 1, c.stderr
        assert b"telvaro: a standard descriptor is closed and /dev/null can't take its place" in c.stderr
        assert relay.connections() == []
