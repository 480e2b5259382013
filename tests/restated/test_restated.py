"""The numbers the console fixes in its source and the harness states again, to pace and bound the
tests (harness/output.py): each pair must agree, or the tests would check another console."""

import os
import re

import pytest

from harness import output

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "telvaro", "src", "telvaro.cpp")

# The console's definition (a regex whose group is the number) -> the harness's value in the
# console's unit.
RESTATED_CASES = [
    pytest.param(r"const double loop_rate_hz = ([\d.]+);", 1 / output.PERIOD, id="PERIOD"),
    pytest.param(r"const uint32_t pose_queue_size = (\d+);", output.QUEUE, id="QUEUE"),
    pytest.param(r"static const int pose_bound_s = (\d+);", output.POSE_BOUND, id="POSE_BOUND"),
    pytest.param(r"const int leave_graph_ms = (\d+);", output.LEAVE_BOUND * 1000, id="LEAVE_BOUND"),
]


@pytest.fixture(scope="module")
def source():
    with open(SOURCE) as f:
        return f.read()


@pytest.mark.parametrize("definition,stated", RESTATED_CASES)
def test_the_harness_states_the_consoles_number(source, definition, stated):
    found = re.findall(definition, source)
    assert len(found) == 1, "%s is defined %d times in %s" % (definition, len(found), SOURCE)
    assert float(found[0]) == pytest.approx(stated), "the console has %s, the harness %s" % (found[0], stated)
