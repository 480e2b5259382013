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
