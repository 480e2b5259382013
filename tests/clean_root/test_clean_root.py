"""scripts/clean-root.sh and the project's apt (scripts/lib.sh) on a new machine. Each root has a
network of its own: a server of this machine, or of another root, is never met from a root, nor
a root's from here, while apt still reaches Debian's mirror. In a clean root where nothing was
ever installed (no mmdebstrap), apt waits for another apt that holds one of its locks, within its
bound, and two clean-root.sh runs at once, and two make deps at once, pass. Run by make
test-clean-root, as root; each clean root is a fresh clone of HEAD."""

import os
import re
import socket
import subprocess

import pytest

from harness.process import REPO, Collector, free_port, stop_process, wait_until

CLEAN_ROOT = os.path.join(REPO, "scripts", "clean-root.sh")
# Programs run in a clean root, which is a clone of HEAD: paths from the tree's top.
PROBE = "tests/clean_root/probe.sh"
NEW_MACHINE = "tests/clean_root/new-machine.sh"
LISTENER = "tests/clean_root/listener.pl"
# A root made, and packages installed, on a new machine: some minutes on two cores (about a
# minute on sixteen, the archives cached).
LIMIT = 900

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="makes clean roots: namespaces, mounts, apt: root")


def this_machines_address():
    """An address of this machine that is not loopback's, or None."""
    shown = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True,
                           timeout=10).stdout
    found = re.search(r"\binet (\d+\.\d+\.\d+\.\d+)/", shown)
    return found and found.group(1)


def test_each_root_has_a_network_of_its_own():
    # This machine's server, as a developer's master would be: on every address, port P.
    p, q = free_port(), free_port()
    here = socket.socket()
    here.bind(("0.0.0.0", p))
    here.listen(5)
    address = this_machines_address()
    targets = ["127.0.0.1:%d" % p, "127.0.0.1:%d" % q] + (["%s:%d" % (address, p)] if address else [])
    # Root A listens on P too (its own network's, so it can) and on Q.
    a = subprocess.Popen([CLEAN_ROOT, "perl", LISTENER, "0.0.0.0:%d" % p, "0.0.0.0:%d" % q],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Collector(a.stdout.fileno())
    err = Collector(a.stderr.fileno())
    try:
        assert wait_until(lambda: b"listening\n" in out.data or a.poll() is not None, LIMIT, 0.2)
        assert b"listening\n" in out.data, "exit %s: %r" % (a.poll(), err.data[-3000:])
        # Root B, beside it: reaches neither this machine's server nor A's, and apt reaches the mirror.
        b = subprocess.run([CLEAN_ROOT, "bash", PROBE] + targets,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
        assert b.returncode == 0, b.stderr[-3000:]
        assert b.stdout.splitlines() == ["%s refused" % t for t in targets] + ["apt: the mirror answered"]
        # From here, A's Q is not met either (nothing of this machine's listens there).
        for host in ["127.0.0.1"] + ([address] if address else []):
            with socket.socket() as s:
                s.settimeout(10)
                assert s.connect_ex((host, q)) != 0, "a root's server was met from this machine at %s:%d" % (host, q)
        a.stdin.write(b"done\n")
        a.stdin.flush()
        assert a.wait(60) == 0, err.data[-3000:]
        assert out.wait_for(lambda data: data.endswith((b"met\n", b"alone\n")), 10)
        assert out.data == b"listening\nalone\n", (out.data, err.data[-3000:])
        here.setblocking(False)
        with pytest.raises(BlockingIOError):
            here.accept()
    finally:
        stop_process(a, timeout=30)
        out.stop()
        err.stop()
        here.close()


@pytest.fixture(scope="module")
def new_machine():
    """What each check printed in the clean root, by name: (its output, its exit status)."""
    done = subprocess.run([CLEAN_ROOT, "bash", NEW_MACHINE], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=2 * LIMIT)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    checks = {m.group(1): (m.group(2), int(m.group(3)))
              for m in re.finditer(r"^== (\S+)\n(.*?)^-- \1 exit (\d+)$", done.stdout, re.M | re.S)}
    assert "mmdebstrap is installed" not in done.stdout
    return checks


@pytest.mark.parametrize("name, status, said", [
    pytest.param("lists", 0, r"apt-get: waiting for /var/lib/apt/lists/lock, held by process \d+ \(apt-get\)",
                 id="lists-lock"),
    pytest.param("dpkg", 0, r"apt-get: waiting for /var/lib/dpkg/lock-frontend, held by process \d+ \(apt-get\)",
                 id="dpkg-frontend-lock"),
    pytest.param("bound", 100, r"apt-get: gave up after 3 s waiting for /var/lib/apt/lists/lock, held by process \d+",
                 id="bounded"),
])
def test_apt_waits_for_another_apt_and_says_what_for(new_machine, name, status, said):
    output, exit_status = new_machine[name]
    assert exit_status == status, output[-3000:]
    assert re.search(said, output), output[-3000:]


@pytest.mark.parametrize("name", ["clean-root", "deps"])
def test_two_at_once_on_a_new_machine_both_pass(new_machine, name):
    outputs = []
    for n in (1, 2):
        output, exit_status = new_machine["%s-%d" % (name, n)]
        assert exit_status == 0, output[-3000:]
        assert "Could not get lock" not in output, output[-3000:]
        outputs.append(output)
    # Both found something to install: they met apt at once, as on a new machine.
    installing = "clean-root.sh: installing " if name == "clean-root" else "installing "
    assert all(installing in output for output in outputs), outputs
