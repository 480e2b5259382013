"""The fixtures of every suite (each conftest imports them all): one master
and one rospy peer for the whole session, and factories that start consoles, recorders, pose
publishers, masters and peer processes for one test and end them when it ends. The hooks come
last."""

import os

import pytest

from .console import Console
from .graph import Master, PeerProcess, RosPeer


@pytest.fixture(scope="session")
def master():
    """The session's rosmaster, on a free loopback port."""
    with Master() as m:
        yield m


@pytest.fixture(scope="session")
def peer(master):
    """This test process as a node on the session's master."""
    p = RosPeer(master)
    yield p
    p.shutdown()


def _for_one_test(make, end):
    """A fixture's factory: what it makes during a test is ended when the test ends, pass or fail."""
    made = []

    def start(*args, **kwargs):
        made.append(make(*args, **kwargs))
        return made[-1]

    yield start
    for thing in made:
        end(thing)


@pytest.fixture
def console(master, request):
    """Starts consoles, on the suite's master unless another is named (on=...)."""
    request.node.consoles = []

    def start(*args, on=None, **kwargs):
        request.node.consoles.append(Console(on or master, *args, **kwargs))
        return request.node.consoles[-1].start()

    yield from _for_one_test(start, Console.stop)


@pytest.fixture
def record(peer):
    """Records a std_msgs/Char topic (mode_change by default)."""
    yield from _for_one_test(peer.recorder, lambda recorder: recorder.close())


@pytest.fixture
def pose_publisher(peer):
    """Advertises geometry_msgs/PoseWithCovarianceStamped (on amcl_pose by default)."""
    yield from _for_one_test(peer.pose_publisher, lambda publisher: publisher.unregister())


@pytest.fixture
def connected_console(console, record):
    """Starts a console as most tests need it: a recorder on `topic` first, then the console (with
    console()'s arguments), which has printed its start-up lines and whose key publisher has
    connected to the recorder. Returns the console and the recorder."""
    def start(*args, topic="mode_change", **kwargs):
        recorder = record(topic)
        c = console(*args, **kwargs)
        c.wait_started()
        recorder.wait_connected()
        return c, recorder

    return start


@pytest.fixture
def own_master():
    """A master for one test, which the test may stop and start again on the same port."""
    def start(timeout=15.0, **options):
        return Master(**options).start(timeout)

    yield from _for_one_test(start, Master.stop)


@pytest.fixture
def peer_process():
    """A rospy peer in a process of its own, to run on a master of the test's or on another host."""
    yield from _for_one_test(PeerProcess, PeerProcess.stop)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries what its consoles wrote on stderr: the scratch directory that
    held it is gone when the test run ends."""
    report = (yield).get_result()
    if report.failed:
        for c in getattr(item, "consoles", []):
            if c.proc is not None:
                text = c.stderr.decode(errors="replace")
                report.sections.append(("%s stderr (exit status %s)" % (c.name, c.proc.poll()),
                                        text[-20000:] or "(empty)"))


# With TELVARO_NO_SKIPS set (CI sets it), a skipped test fails: where a test can't run, CI has
# lost a check without anyone seeing it.
class _NoSkips:
    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        report = (yield).get_result()
        if report.skipped and not hasattr(report, "wasxfail"):
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            report.outcome = "failed"
            report.longrepr = "skipped, and TELVARO_NO_SKIPS is set: %s" % reason


def pytest_configure(config):
    if os.environ.get("TELVARO_NO_SKIPS"):
        config.pluginmanager.register(_NoSkips(), "telvaro-no-skips")
