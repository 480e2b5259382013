"""End-to-end tests of the console front end: start-up, mode keys, shutdown and the terminal."""

import os
import re
import shutil
import signal
import string
import time

import pytest

from harness.graph import MasterRelay, pose, wait_connected
from harness.output import (MALFORMED_MASTER_URIS, MODE_KEYS, NOTHING_MORE, PERIOD, STARTUP, echoes, pose_line,
                            uri_refused)
from harness.procfs import children
from harness.process import scratch_dir, wait_until


def test_startup_prints_two_lines_and_nothing_more(connected_console):
    c, recorder = connected_console()
    # Idle: no further byte, no message.
    assert c.nothing_more(STARTUP, within=1.5) == STARTUP
    assert recorder.data == []


# typed on the terminal -> (bytes printed after the start-up lines, data published on mode_change)
KEY_CASES = [
    pytest.param(b"7", echoes("7"), [55], id="key-7"),
    pytest.param(b"0", echoes("0"), [48], id="lowest-key"),
    pytest.param(b"d", echoes("d"), [100], id="highest-key"),
    # Ignored keys print and publish nothing; the final 5 shows the console has read past them.
    pytest.param(b"eA \r5", echoes("5"), [53], id="ignored-then-5"),
    # Bytes above 127 are negative chars on amd64 and large ones on aarch64: mode keys on neither.
    # 0xff is also the end-of-input value stored as a byte.
    pytest.param("é".encode() + b"\x80\xff6", echoes("6"), [54], id="non-ascii-then-6"),
    pytest.param(b"1a9", echoes("1a9"), [49, 97, 57], id="burst-in-order"),
    pytest.param(b"77", echoes("77"), [55, 55], id="repeat-not-suppressed"),
]


@pytest.mark.parametrize("typed,printed,published", KEY_CASES)
def test_mode_keys(connected_console, typed, printed, published):
    c, recorder = connected_console()
    c.type(typed)
    assert recorder.wait_count(len(published), timeout=5) == published
    assert c.wait_output(STARTUP + printed) == STARTUP + printed
    assert c.nothing_more(STARTUP + printed) == STARTUP + printed
    assert recorder.data == published


def test_only_the_fourteen_mode_keys_of_all_printable_characters(connected_console):
    c, recorder = connected_console()
    c.type(string.printable[:95].encode())  # every printable ASCII character, space included
    expected = sorted(MODE_KEYS, key=string.printable.index)
    received = recorder.wait_count(len(expected), timeout=20)
    assert "".join(map(chr, received)) == "".join(expected)
    assert c.wait_output(STARTUP + echoes(expected), timeout=5) == STARTUP + echoes(expected)


# Keys that are no characters come as escape sequences: each is one key, and no mode key, though
# its bytes hold digits and a-d. What was typed -> the mode keys published (and echoed).
ESCAPE_SEQUENCES = [
    ("Home Insert Delete End", b"\x1b[1~\x1b[2~\x1b[3~\x1b[4~", ""),
    ("PageUp PageDown", b"\x1b[5~\x1b[6~", ""),
    ("F1-F4", b"\x1bOP\x1bOQ\x1bOR\x1bOS", ""),
    ("F5-F12", b"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~", ""),
    ("arrows, normal and application mode", b"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOB\x1bOC\x1bOD", ""),
    ("Ctrl-Left Shift-Up Alt-Right", b"\x1b[1;5D\x1b[1;2A\x1b[1;3C", ""),
    ("Ctrl-Shift-F5 Shift-F1 (parameters after SS3)", b"\x1b[15;6~\x1bO1;2P", ""),
    ("rxvt Shift-Left Ctrl-Up Alt-Up", b"\x1b[d\x1bOa\x1b\x1b[A", ""),
    # A second ESC goes on with the sequence: ended there, the digits after it would be keys.
    ("rxvt Alt-Delete Alt-F5", b"\x1b\x1b[3~\x1b\x1b[15~", ""),
    ("Alt-1 Alt-a Alt-Enter", b"\x1b1\x1ba\x1b\r", ""),
    ("a mouse click, pressed and released", b"\x1b[<0;12;5M\x1b[<0;12;5m", ""),
    # The markers are sequences, what was pasted between them is typed keys.
    ("a bracketed paste of 12", b"\x1b[200~12\x1b[201~", "12"),
    ("mode keys around a sequence", b"1\x1b[3~2", "12"),
    # A sequence ends after 32 bytes: the rest is keys again.
    ("a sequence past its bound", b"\x1b[" + b";" * 40 + b"3", "3"),
    # The byte right after the bound is a key of its own, here a mode key.
    ("a mode key just past the bound", b"\x1b[" + b";" * 30 + b"7", "7"),
]


@pytest.mark.parametrize("stdin", ["pty", "pipe"])
def test_an_escape_sequence_is_one_key_that_is_no_mode_key(connected_console, stdin):
    """Each sequence of the table, and then a mode key, which must still be taken."""
    c, recorder = connected_console(stdin=stdin)
    keys = ""
    for i, (what, typed, published) in enumerate(ESCAPE_SEQUENCES):
        after = MODE_KEYS[i % len(MODE_KEYS)]
        keys += published + after
        c.type(typed + after.encode())
        received = recorder.wait_count(len(keys), timeout=len(typed) * PERIOD + 5)
        assert "".join(map(chr, received)) == keys, what
        assert c.wait_output(STARTUP + echoes(keys), timeout=5) == STARTUP + echoes(keys), what
    time.sleep(NOTHING_MORE)
    assert recorder.data == [ord(k) for k in keys] and c.output == STARTUP + echoes(keys)


@pytest.mark.parametrize("stdin", ["pty", "pipe"])
def test_a_sequence_split_across_two_writes_is_still_one_key(connected_console, stdin):
    """Over a slow link the rest of a sequence comes later: still no mode key."""
    c, recorder = connected_console(stdin=stdin)
    keys = ""
    for first, rest, after in ((b"\x1b[1", b"5~", "7"), (b"\x1b", b"[3~", "8"), (b"\x1b[1;", b"5D", "9")):
        read = c.bytes_read()
        c.type(first)
        assert c.wait_read(read + len(first)), "the console read none of %r" % first
        time.sleep(0.15)
        c.type(rest + after.encode())
        keys += after
        assert "".join(map(chr, recorder.wait_count(len(keys), timeout=5))) == keys, first + rest
    assert c.wait_output(STARTUP + echoes(keys), timeout=5) == STARTUP + echoes(keys)


@pytest.mark.parametrize("stdin", ["pty", "pipe"])
def test_a_lone_escape_ends_and_a_3_a_second_later_is_a_mode_key(connected_console, stdin):
    c, recorder = connected_console(stdin=stdin)
    read = c.bytes_read()
    c.type(b"\x1b")
    assert c.wait_read(read + 1), "the console did not read the ESC"
    time.sleep(1.0)
    c.type(b"3")
    assert recorder.wait_count(1, timeout=5) == [51]
    assert c.wait_output(STARTUP + echoes("3")) == STARTUP + echoes("3")


IUTF8 = 0o40000  # termios' flag for a terminal whose input is UTF-8 (Linux)

# stdin, whether the terminal's input is UTF-8, typed -> published
EIGHT_BIT_CASES = [
    # The 8-bit CSI byte, as a terminal sends it when its input is not UTF-8.
    pytest.param("pty", False, b"\x9b3~7", "7", id="8-bit-csi"),
    # In UTF-8 the same byte is inside a character: U+011B is C4 9B.
    pytest.param("pty", True, "\u011b3".encode(), "3", id="utf-8-terminal"),
    pytest.param("pipe", False, "\u011b3".encode(), "3", id="utf-8-pipe"),
]


@pytest.mark.parametrize("stdin,utf8,typed,published", EIGHT_BIT_CASES)
def test_the_8_bit_csi_byte_only_where_the_terminal_is_not_utf_8(connected_console, stdin, utf8, typed, published):
    c, recorder = connected_console(stdin=stdin)
    if utf8:
        attrs = c.settings_at_start()
        attrs[0] |= IUTF8
        c.set_terminal(attrs)
    c.type(typed)
    assert recorder.wait_count(len(published), timeout=5) == [ord(k) for k in published]
    assert c.nothing_more(STARTUP + echoes(published), within=1.0) == STARTUP + echoes(published)


# Passes as they come, and passes made late by a set amount: every write of the console's main
# thread held 20 ms (strace's delay injection, on that thread alone), three writes an echo, so
# every pass that takes a key ends 60 ms late. A loop that made a new rate object a pass would
# sleep a whole period after each of those: 1.6 periods a pass.
LATE_PASSES = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:delay_enter=20000"]
BURST_CASES = [pytest.param((), id="on-time"), pytest.param(LATE_PASSES, id="late-passes")]


@pytest.mark.parametrize("prefix", BURST_CASES)
def test_burst_is_taken_one_key_per_pass_ten_passes_a_second(connected_console, prefix):
    """Keys typed together are taken in as many consecutive passes. The loop sleeps to fixed
    deadlines a period apart (ros::Rate): a late pass does not move the later ones, and the pass
    after a late one may follow at once, but a deadline is moved only after a pass ran more than
    a period past it. So passes k and k + m lie at least m - 2 periods apart on any machine.
    Lateness does not add up either, so on a machine that is not starved they lie not much more
    than m periods apart, also when every pass is late."""
    c, recorder = connected_console(prefix=prefix)
    keys = MODE_KEYS * 2 + "01"
    c.type(keys.encode())
    assert recorder.wait_count(len(keys), timeout=15) == [ord(k) for k in keys]
    assert c.wait_output(STARTUP + echoes(keys), timeout=5) == STARTUP + echoes(keys)
    data = c.output
    offsets = [i for i in range(len(data)) if data.startswith(b"You entered mode", i)]
    spread = c.out.arrival(offsets[-1]) - c.out.arrival(offsets[0])
    passes = len(keys) - 1
    # 0.1 s for the reader of stdout being late on the first echo; keys read two a pass, or a
    # loop at 20 Hz, take half the time. The upper bound allows a second of lateness in all; a
    # loop at 5 Hz takes twice the time, one that sleeps a period after a late pass 1.6 times.
    assert (passes - 2) * PERIOD - 0.1 <= spread <= passes * PERIOD + 1.0, spread


def test_a_key_is_published_once_its_echo_is_written(connected_console):
    """The echo comes first: while the console's terminal holds its output (XOFF), the console
    is held in writing the echo, and the key goes out only once the terminal takes it."""
    c, recorder = connected_console()
    os.write(c.screen, b"\x13")
    c.type(b"5")
    time.sleep(1.0)  # ten passes: the key has been read
    assert recorder.data == [] and c.output == STARTUP
    os.write(c.screen, b"\x11")
    assert recorder.wait_count(1, timeout=5) == [53]
    assert c.wait_output(STARTUP + echoes("5")) == STARTUP + echoes("5")


def test_mode_change_is_not_latched(connected_console, peer_process):
    """A subscriber that joins after a key gets none of the earlier keys."""
    c, recorder = connected_console()
    c.type(b"9")
    assert recorder.wait_count(1, timeout=5) == [57]
    late = peer_process(c.on)
    late.wait_connected()
    time.sleep(NOTHING_MORE)
    assert late.modes() == []
    c.type(b"a")
    assert late.wait_modes(1, timeout=5) == [97]


def test_ctrl_c_exits_zero_and_leaves_the_terminal_as_it_was(console):
    c = console()
    c.wait_started()
    c.type(b"3")
    c.wait_output(STARTUP + echoes("3"))
    # Between polls the terminal is in the operator's settings (a poll lasts microseconds, so
    # allow a second look).
    assert wait_until(lambda: c.terminal_state() == c.terminal_at_start, 1.0)
    c.end_cleanly()


def _send(sig):
    return lambda c: c.proc.send_signal(sig)


def _listed(master, node):
    """Where the master still lists a node: the topics it publishes or subscribes, its services."""
    return [topic for kind in master.system_state() for topic, nodes in kind if node in nodes]


# how the console is ended -> whether its terminal is still there afterwards
END_CASES = [
    pytest.param(lambda c: c.ctrl_c(), True, id="ctrl-c"),
    pytest.param(_send(signal.SIGTERM), True, id="sigterm"),
    pytest.param(_send(signal.SIGHUP), True, id="sighup"),
    # A dropped ssh session: the terminal goes, and the kernel sends SIGHUP.
    pytest.param(lambda c: c.hang_up(), False, id="terminal-hung-up"),
]


@pytest.mark.parametrize("end,terminal_stays", END_CASES)
def test_interrupt_hang_up_and_termination_unregister_and_exit_zero(console, master, end, terminal_stays):
    c = console()
    c.wait_started()
    assert wait_until(lambda: len(_listed(master, "/telvaro")) >= 3, 5), _listed(master, "/telvaro")
    end(c)
    assert c.wait_exit(5) == 0, c.stderr
    assert wait_until(lambda: not _listed(master, "/telvaro"), 3), "left at the master: %s" % _listed(
        master, "/telvaro")
    assert master.lookup_node("/telvaro") is None
    if terminal_stays:
        assert c.terminal_state() == c.terminal_at_start


def test_a_hang_up_ignored_at_start_stays_ignored(console, master):
    """nohup's promise: a console started with SIGHUP ignored runs on after a hang-up (nohup itself
    would send the output to a file, as stdout is a terminal)."""
    c = console(prefix=["sh", "-c", 'trap "" HUP && exec "$@"', "sh"])
    c.wait_started()
    c.proc.send_signal(signal.SIGHUP)
    assert not wait_until(lambda: not c.running(), 1.0), c.stderr
    c.proc.send_signal(signal.SIGTERM)
    assert c.wait_exit(5) == 0


# Not of the form http://HOST:PORT, each as ROS_MASTER_URI and as a __master:= argument (an empty
# argument is none: the client library takes ROS_MASTER_URI then, see WELL_FORMED_CASES)
MALFORMED_CASES = [pytest.param(given, uri, id="%s-%s" % (given, name))
                   for given in ("environment", "argument") for name, uri in MALFORMED_MASTER_URIS]
MALFORMED_CASES.append(pytest.param("environment", "", id="environment-empty"))


@pytest.mark.parametrize("given,uri", MALFORMED_CASES)
def test_a_malformed_master_uri_is_refused_before_anything_is_contacted(console, master, given, uri):
    """The client library would stop on a breakpoint trap (exit 133), or try a wrong address for
    ever. As an argument, __master:= comes before ROS_MASTER_URI, which names a relay in front of
    the master here: the relay is never contacted."""
    uri = uri.format(port=master.port)
    with MasterRelay(master) as relay:
        if given == "environment":
            c = console(env={"ROS_MASTER_URI": uri})
            shown = ("ROS_MASTER_URI=", uri)
        else:
            c = console(["__master:=" + uri], env={"ROS_MASTER_URI": relay.uri})
            shown = ("__master:=", uri)
        assert c.wait_exit(10) == 2, c.stderr
        assert c.stderr == uri_refused(*shown)
        assert c.output == b""
        assert relay.connections() == []


# ROS_MASTER_URI, the arguments: the master they name is the suite's, which the console joins
WELL_FORMED_CASES = [
    pytest.param("http://127.0.0.1:{port}/", [], id="env-with-slash"),
    pytest.param("http://localhost:{port}", [], id="env-by-name"),
    pytest.param("foo", ["__master:=http://127.0.0.1:{port}"], id="argument-over-a-malformed-env"),
    pytest.param("http://127.0.0.1:{port}", ["__master:="], id="empty-argument-leaves-the-env"),
    pytest.param("foo", ["__master:=foo", "__master:=http://127.0.0.1:{port}"], id="the-last-argument-counts"),
]


@pytest.mark.parametrize("uri,args", WELL_FORMED_CASES)
def test_the_master_uri_the_client_library_takes_is_the_one_checked(connected_console, master, uri, args):
    c, recorder = connected_console([a.format(port=master.port) for a in args],
                                    env={"ROS_MASTER_URI": uri.format(port=master.port)})
    c.type(b"4")
    assert recorder.wait_count(1, timeout=5) == [52]


# A system call of the console's on stdin, as strace writes it (verbose, as Debian's strace does by
# default, or abbreviated: "{B38400 opost isig -icanon -echo ...}"). The terminal's calls are
# TCGETS and TCSETS, or TCGETS2 and TCSETS2 where the C library uses termios2 (Debian testing).
TRACED = re.compile(r"^(ioctl|fcntl|read)\(0, (.*)$", re.M)


def stdin_calls(trace):
    """(call, flags) for the console's terminal and file status calls and reads on stdin."""
    for call, rest in TRACED.findall(trace):
        if call == "read":
            yield "read", None
        elif call == "fcntl" and rest.startswith("F_SETFL, "):
            yield "setfl", set(re.findall(r"O_\w+", rest))
        elif call == "ioctl":
            kind = re.match(r"(?:\S+ or )?(TCGETS|TCSETS)2?\b", rest)
            if kind and not re.search(r"\) += -1 ", rest):
                lflag = re.search(r"c_lflag=([\w|]+)", rest)
                flags = set(lflag.group(1).split("|")) if lflag else {
                    w.upper() for w in re.findall(r"(?<![-\w])(isig|icanon|echo)\b", rest)}
                yield kind.group(1), flags


@pytest.mark.parametrize("stdin", ["pty", "pipe"])
def test_only_line_editing_and_echo_are_off_and_only_for_the_read(console, stdin):
    """Every read of stdin happens with ICANON and ECHO off and stdin non-blocking; nothing else
    of the terminal changes (ISIG stays on for Ctrl-C), and both are put back before the next
    pass, also when nothing was read. A pipe is only made non-blocking. The instant lasts
    microseconds, so it is seen through strace."""
    if not shutil.which("strace"):
        pytest.skip("SKIPPED terminal system calls: strace is not installed")
    trace = os.path.join(scratch_dir("strace"), "console")
    # One file a thread (-ff), so that no call is split by another thread's.
    c = console(prefix=["strace", "-ff", "-qq", "-e", "trace=ioctl,fcntl,read", "-o", trace], stdin=stdin)
    c.wait_started(timeout=30)
    c.type(b"1")
    assert c.wait_output(STARTUP + echoes("1")) == STARTUP + echoes("1")
    time.sleep(0.5)
    if stdin == "pty":
        c.ctrl_c()
    else:  # to the console, strace's child
        os.kill(children(c.proc.pid)[0], signal.SIGINT)
    assert c.wait_exit(10) == 0
    calls = []
    for name in os.listdir(os.path.dirname(trace)):
        with open(os.path.join(os.path.dirname(trace), name)) as f:
            calls += stdin_calls(f.read())
    saved, raw, nonblock, reads = None, False, False, 0
    for call, flags in calls:
        if call == "TCGETS" and saved is None:
            saved = flags
            assert stdin == "pty", "terminal settings of a pipe"
        elif call == "TCSETS":
            assert saved is not None, "terminal settings set but never read"
            assert flags == (saved if raw else saved - {"ICANON", "ECHO"}), (raw, flags, saved)
            raw = not raw
        elif call == "setfl":
            nonblock = "O_NONBLOCK" in flags
        elif call == "read":
            assert nonblock and (raw or stdin == "pipe"), "stdin read with ICANON/ECHO on or blocking"
            reads += 1
    assert reads >= 5 and not raw and not nonblock, (reads, raw, nonblock)


def test_stdin_as_a_pipe(connected_console):
    c, recorder = connected_console(stdin="pipe")
    c.type(b"1x2\n")
    c.close_input()
    assert recorder.wait_count(2, timeout=5) == [49, 50]
    assert c.wait_output(STARTUP + echoes("12")) == STARTUP + echoes("12")
    # End of input does not end the console.
    assert not wait_until(lambda: not c.running(), 1.0)
    c.end_cleanly()


def test_keys_typed_after_ctrl_d_are_still_taken(connected_console):
    c, recorder = connected_console()
    c.type(b"4")
    assert recorder.wait_count(1, timeout=5) == [52]
    # Ctrl-D, the terminal's end-of-input character. It is typed while line editing is on
    # but read with it off, so it arrives as a plain byte and never as a sticky end of file.
    c.type(b"\x04")
    time.sleep(0.3)  # a few passes, so that it is read on its own
    c.type(b"5")
    assert recorder.wait_count(2, timeout=5) == [52, 53]
    assert c.running()


def test_a_namespace_moves_both_topics(connected_console, record, pose_publisher):
    pub = pose_publisher("/robot1/amcl_pose")
    elsewhere = record("/mode_change")
    c, recorder = connected_console(["__ns:=/robot1"], topic="/robot1/mode_change")
    wait_connected(pub)
    pub.publish(pose(1, 2))
    line = pose_line(1, 2)
    assert c.wait_output(STARTUP + line) == STARTUP + line
    c.type(b"c")
    assert recorder.wait_count(1, timeout=5) == [99]
    assert c.wait_output(STARTUP + line + echoes("c")) == STARTUP + line + echoes("c")
    assert elsewhere.sub.get_num_connections() == 0 and elsewhere.data == []


# extra arguments -> (topic the key must arrive on, topic that must stay silent)
REMAP_CASES = [
    pytest.param(["mode_change:=other_mode"], "other_mode", "mode_change", id="remapped"),
    pytest.param(["--not-an-option", "stray"], "mode_change", "other_mode", id="foreign-args-ignored"),
]


@pytest.mark.parametrize("args,used,unused", REMAP_CASES)
def test_arguments(connected_console, record, args, used, unused):
    on_unused = record(unused)
    c, on_used = connected_console(args, topic=used)
    c.type(b"b")
    assert on_used.wait_count(1, timeout=5) == [98]
    assert c.wait_output(STARTUP + echoes("b")) == STARTUP + echoes("b")
    assert on_unused.sub.get_num_connections() == 0 and on_unused.data == []


def test_second_console_takes_over_the_name(console, record, master):
    first = console(name="first")
    first.wait_started()
    first_uri = master.lookup_node("/telvaro")
    second = console(name="second")
    second.wait_started()
    assert first.wait_exit(10) == 0, first.stderr
    assert first.terminal_state() == first.terminal_at_start
    # The newer console must stay: give the master's late callbacks time to reach it.
    assert not wait_until(lambda: not second.running(), 3.0), second.stderr
    uri = master.lookup_node("/telvaro")
    assert uri is not None and uri != first_uri
    recorder = record()
    recorder.wait_connected()
    second.type(b"c")
    assert recorder.wait_count(1, timeout=5) == [99]
