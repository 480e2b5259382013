# The fixtures and hooks are the package harness's, as for the console's own suite.
from harness.fixtures import *  # noqa: F401,F403
