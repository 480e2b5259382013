"""End-to-end tests of the console front end: start-up, mode keys, shutdown and the terminal."""

import string
import time

import pytest

from harness import STARTUP, mode_echo, wait_until

MODE_KEYS = "0123456789abcd"


def echoes(keys):
    return b"".join(mode_echo(k) for k in keys)


def test_startup_prints_two_lines_and_nothing_more(console, record):
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    # Idle: no further byte, no message.
    assert c.wait_output(STARTUP + b"x", timeout=1.5) == STARTUP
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
def test_mode_keys(console, record, typed, printed, published):
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    c.type(typed)
    assert recorder.wait_count(len(published), timeout=5) == published
    assert c.wait_output(STARTUP + printed) == STARTUP + printed
    # Nothing more arrives later.
    assert c.wait_output(STARTUP + printed + b"x", timeout=0.5) == STARTUP + printed
    assert recorder.data == published


def test_only_the_fourteen_mode_keys_of_all_printable_characters(console, record):
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    c.type(string.printable[:95].encode())  # every printable ASCII character, space included
    expected = sorted(MODE_KEYS, key=string.printable.index)
    received = recorder.wait_count(len(expected), timeout=20)
    assert "".join(map(chr, received)) == "".join(expected)
    assert c.wait_output(STARTUP + echoes(expected), timeout=5) == STARTUP + echoes(expected)


def test_burst_is_taken_one_key_per_pass(console, record):
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    c.type(b"123456")
    recorder.wait_count(6, timeout=5)
    times = [t for t, _ in recorder.received]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # A 10 Hz loop puts about 100 ms between keys; keys read in one pass would come together.
    assert len(gaps) == 5 and min(gaps) > 0.04, gaps


def test_ctrl_c_exits_zero_and_leaves_the_terminal_as_it_was(console):
    c = console()
    before = c.terminal_state()
    c.wait_started()
    c.type(b"3")
    c.wait_output(STARTUP + echoes("3"))
    # Between polls the terminal is in the operator's settings (a poll lasts microseconds, so
    # allow a second look).
    assert wait_until(lambda: c.terminal_state() == before, 1.0)
    c.ctrl_c()
    assert c.wait_exit(5) == 0
    assert c.terminal_state() == before


def test_stdin_as_a_pipe(console, record):
    recorder = record()
    c = console(stdin="pipe")
    c.wait_started()
    recorder.wait_connected()
    c.type(b"1x2\n")
    c.close_input()
    assert recorder.wait_count(2, timeout=5) == [49, 50]
    assert c.wait_output(STARTUP + echoes("12")) == STARTUP + echoes("12")
    # End of input does not end the console.
    assert not wait_until(lambda: not c.running(), 1.0)
    c.ctrl_c()
    assert c.wait_exit(5) == 0


def test_keys_typed_after_ctrl_d_are_still_taken(console, record):
    recorder = record()
    c = console()
    c.wait_started()
    recorder.wait_connected()
    c.type(b"4")
    assert recorder.wait_count(1, timeout=5) == [52]
    # Ctrl-D, the terminal's end-of-input character. It is typed while line editing is on
    # but read with it off, so it arrives as a plain byte and never as a sticky end of file.
    c.type(b"\x04")
    time.sleep(0.3)  # a few passes, so that it is read on its own
    c.type(b"5")
    assert recorder.wait_count(2, timeout=5) == [52, 53]
    assert c.running()


# extra arguments -> (topic the key must arrive on, topic that must stay silent)
REMAP_CASES = [
    pytest.param(["mode_change:=other_mode"], "other_mode", "mode_change", id="remapped"),
    pytest.param(["--not-an-option", "stray"], "mode_change", "other_mode", id="foreign-args-ignored"),
]


@pytest.mark.parametrize("args,used,unused", REMAP_CASES)
def test_arguments(console, record, args, used, unused):
    on_used, on_unused = record(used), record(unused)
    c = console(args)
    c.wait_started()
    on_used.wait_connected()
    c.type(b"b")
    assert on_used.wait_count(1, timeout=5) == [98]
    assert c.wait_output(STARTUP + echoes("b")) == STARTUP + echoes("b")
    assert on_unused.sub.get_num_connections() == 0 and on_unused.data == []


def test_second_console_takes_over_the_name(console, record, master):
    first = console(name="first")
    # Taken before the first poll: once polling, the console may be inside its read window.
    before = first.terminal_state()
    first.wait_started()
    first_uri = master.lookup_node("/telvaro")
    second = console(name="second")
    second.wait_started()
    assert first.wait_exit(10) == 0, first.stderr
    assert first.terminal_state() == before
    # The newer console must stay: give the master's late callbacks time to reach it.
    assert not wait_until(lambda: not second.running(), 3.0), second.stderr
    uri = master.lookup_node("/telvaro")
    assert uri is not None and uri != first_uri
    recorder = record()
    recorder.wait_connected()
    second.type(b"c")
    assert recorder.wait_count(1, timeout=5) == [99]
