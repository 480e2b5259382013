"""The console under test, with its stdin and stdout on pseudo-terminals or pipes."""

import copy
import errno
import fcntl
import itertools
import os
import re
import shlex
import signal
import subprocess
import termios
import time

from .output import NOTHING_MORE, STARTUP
from .paths import CONSOLE_BIN
from .process import Collector, scratch_dir, stop_process, wait_until
from .procfs import main_thread_bytes_read


def console_command():
    """The console under test: TELVARO_COMMAND, split like a shell would, names it with any
    launcher in front (an emulator, rosrun); by default the native build."""
    return shlex.split(os.environ.get("TELVARO_COMMAND", "")) or [CONSOLE_BIN]


def _pty(output_processing=True, echo=True):
    """A pseudo-terminal: the terminal's own side (what an emulator holds) and the tty device."""
    terminal_side, tty = os.openpty()
    attrs = termios.tcgetattr(tty)
    if not output_processing:
        attrs[1] &= ~termios.OPOST
    if not echo:
        attrs[3] &= ~termios.ECHO
    termios.tcsetattr(tty, termios.TCSANOW, attrs)
    return terminal_side, tty


def _comparable(attrs):
    """Terminal attributes with every control character as bytes: tcgetattr gives MIN and TIME as
    numbers when line editing is off, tcsetattr takes either."""
    cc = [bytes([c]) if isinstance(c, int) else c for c in attrs[6]]
    return attrs[:6] + [cc]


def _take_terminal():
    # Runs in the child: the new session's controlling terminal is its stdin, so that Ctrl-C
    # typed there raises SIGINT in the console as it would for an operator.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _closing(fds, before=None):
    # Runs in the child after its descriptors are set up, just before the exec.
    def close():
        if before is not None:
            before()
        for fd in fds:
            os.close(fd)
    return close


_serial = itertools.count(1)


class Console:
    """The console node under test.

    `on` gives the console its environment (env()): a Master, whose graph it joins, or anything
    else that knows one (an operator's shell, a checkout). stdin is a pseudo-terminal that is the
    node's controlling terminal ("pty"), a pipe ("pipe"), or a named pipe ("fifo") that writers
    open and close with reopen_input(). On a terminal the test types on its `keyboard` side and
    the console reads its `in_tty`. stdout is a separate pseudo-terminal with output processing
    off, so every byte arrives as written and unbuffered by stdio's pipe rules: the console writes
    its `out_tty`, the test reads the `screen` side (and sends XOFF and XON there);
    stdout="pipe" makes it a pipe, where stdio holds what is not flushed (`screen` is its reading
    end); stdout="devnull" sends it to /dev/null (nothing is collected then). stderr goes to a
    file in the run's scratch directory. `command` replaces the console under test; `prefix`
    goes in front of it (a namespace, a tracer, a timer). The descriptors in `closed` (of 0, 1
    and 2) are closed when the console starts, as by a shell's `<&-` or `>&-`; a closed stdin's
    terminal stays the controlling terminal."""

    def __init__(self, on, args=(), stdin="pty", env=None, name="console", command=None, prefix=(),
                 stdout="pty", closed=()):
        self.on = on
        self.command = list(prefix) + (list(command) if command else console_command())
        self.args = list(args)
        self.stdout_kind = stdout
        self.stdin_kind = stdin
        self.extra_env = dict(env or {})
        self.name = name
        self.closed = tuple(closed)
        self.proc = None

    def start(self):
        if self.stdout_kind == "pty":
            self.screen, self.out_tty = _pty(output_processing=False, echo=False)
            stdout = self.out_tty
        elif self.stdout_kind == "pipe":
            self.screen, self.out_tty = os.pipe()
            stdout = self.out_tty
        else:
            self.screen = self.out_tty = None
            stdout = subprocess.DEVNULL
        self.err_path = os.path.join(scratch_dir(), "%s-%d.stderr" % (self.name, next(_serial)))
        err_file = open(self.err_path, "wb")
        preexec = None
        if self.stdin_kind == "pty":
            self.keyboard, self.in_tty = _pty()
            stdin = self.in_tty
            preexec = _take_terminal
            # The operator's settings, taken before the console can have run a poll: end_cleanly()
            # expects them back.
            self.terminal_at_start = self.terminal_state()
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
        if self.closed:
            preexec = _closing(self.closed, preexec)
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.command + self.args, env=self.on.env(**self.extra_env),
                                     stdin=stdin, stdout=stdout, stderr=err_file,
                                     start_new_session=True, preexec_fn=preexec)
        err_file.close()
        if self.stdout_kind == "pipe":
            os.close(self.out_tty)
            self.out_tty = None
        self.out = Collector(self.screen) if self.screen is not None else None
        if self.stdin_kind == "pty":
            self.terminal_echo = Collector(self.keyboard)
        else:
            os.close(self.pipe_read)
        return self

    # -- input
    def type(self, keys):
        fd = self.keyboard if self.stdin_kind == "pty" else self.pipe_write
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

    def bytes_read(self):
        """What the console's main thread has read so far: once started, that is its stdin alone."""
        return main_thread_bytes_read(self.proc.pid)

    def wait_read(self, count, timeout=5.0):
        """Waits until bytes_read() reaches `count`; whether it has."""
        return wait_until(lambda: self.bytes_read() >= count, timeout)

    def ctrl_c(self):
        """Ctrl-C as the operator types it: on the terminal, or as SIGINT when stdin is a pipe."""
        if self.stdin_kind == "pty":
            self.type(b"\x03")
        else:
            self.proc.send_signal(signal.SIGINT)

    def hang_up(self):
        """The terminal closes, as its window does or an ssh session that drops: both sides go, and
        the session's leader (the console, or an operator's shell) gets SIGHUP from the kernel."""
        self.terminal_echo.stop()
        for name in ("keyboard", "in_tty"):
            os.close(getattr(self, name))
            setattr(self, name, None)

    def terminal_state(self):
        """The stdin terminal's attributes and the file status flags of the stdin description."""
        return _comparable(termios.tcgetattr(self.in_tty)), fcntl.fcntl(self.in_tty, fcntl.F_GETFL)

    def settings_at_start(self):
        """The terminal's attributes as they were at start, a copy for a test to change: read
        now, they may be the console's own, inside its read window."""
        return copy.deepcopy(self.terminal_at_start[0])

    def set_terminal(self, attrs):
        """The operator changes the terminal's settings: end_cleanly() expects these back."""
        termios.tcsetattr(self.in_tty, termios.TCSANOW, attrs)
        self.terminal_at_start = (_comparable(attrs), self.terminal_at_start[1])

    def close_screen(self):
        """The reader of stdout goes away, as `head` does once it has its lines: what the console
        writes from then on fails (EPIPE on a pipe)."""
        self.out.stop()
        os.close(self.screen)
        self.screen = None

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

    def nothing_more(self, expected, within=NOTHING_MORE):
        """Waits `within` seconds for stdout to go past `expected` (or to differ from it) and
        returns all of stdout, for the test to compare with expected: nothing more came."""
        return self.wait_output(expected + b"x", within)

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

    def end_cleanly(self, timeout=5.0):
        """Ctrl-C, as the operator ends the console: it exits with status 0 within `timeout`, and
        a terminal on stdin is back in the operator's settings. Returns the seconds to the exit."""
        began = time.monotonic()
        self.ctrl_c()
        status = self.wait_exit(timeout)
        took = time.monotonic() - began
        assert status == 0, "%s after Ctrl-C: exit status %s in %.1f s; stderr %r" % (
            self.name, status, took, self.stderr[-3000:])
        if self.stdin_kind == "pty":
            now = self.terminal_state()
            assert now == self.terminal_at_start, "the terminal was left in other settings: %r, not %r" % (
                now, self.terminal_at_start)
        return took

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
        # The readers must be gone before their descriptors are closed and their numbers reused.
        for reader in (self.out, getattr(self, "terminal_echo", None)):
            if reader is not None:
                reader.stop()
        for name in ("keyboard", "in_tty", "screen", "out_tty", "pipe_write"):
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
