# The fixtures and hooks are the package harness's, as for the console's own suite.
pytest_plugins = ("harness.fixtures",)
