import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import Console, Master, RosPeer  # noqa: E402


@pytest.fixture(scope="session")
def master():
    with Master() as m:
        yield m


@pytest.fixture(scope="session")
def peer(master):
    p = RosPeer(master)
    yield p
    p.shutdown()


@pytest.fixture
def console(master):
    """Starts consoles for one test and stops every one of them at its end."""
    started = []

    def start(*args, **kwargs):
        c = Console(master, *args, **kwargs).start()
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


@pytest.fixture
def record(peer):
    """Records a std_msgs/Char topic (mode_change by default) for one test; closed at its end."""
    recorders = []

    def start(topic="mode_change"):
        r = peer.recorder(topic)
        recorders.append(r)
        return r

    yield start
    for r in recorders:
        r.close()
