# The fixtures and hooks are the harness's, shared with the repository's own tests. Imported, not
# named in pytest_plugins: with the installed package's tests (-c pytest.ini) this file is loaded
# late, where pytest refuses pytest_plugins.
from harness.fixtures import *  # noqa: F401,F403
