# The fixtures and hooks are the harness's, shared with the repository's own tests.
pytest_plugins = ("harness.fixtures",)
