"""make help: every target a person can name (.PHONY) says what it does in one line, and the list
names no target the Makefile lacks."""

import os
import re
import subprocess

TREE = os.path.join(os.path.dirname(__file__), "..", "..")


def _phony_targets():
    with open(os.path.join(TREE, "Makefile")) as f:
        text = f.read()
    return {name for line in re.findall(r"^\.PHONY:(.*)$", text, re.M) for name in line.split()}


def _help():
    out = subprocess.run(["make", "--no-print-directory", "-s", "help"], cwd=TREE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=30, check=True).stdout.decode()
    return dict(re.match(r"^  (\S+) +(\S.*)$", line).groups() for line in out.splitlines())


def test_make_help_gives_every_target_a_line():
    listed = _help()
    assert sorted(_phony_targets() - set(listed)) == [], "targets without a line in make help"
    assert sorted(set(listed) - _phony_targets()) == [], "make help names targets that are not .PHONY"
