"""make release in a scratch copy of the tree (a git checkout of its own): the version set in
debian/changelog and package.xml together, with the operator's entry, committed and tagged; and
every refusal, each with nothing changed. Run without a terminal, as a script runs it."""

import os
import re
import shutil
import subprocess

import pytest

from apt_fleet import releases
from harness.paths import REPO
from harness.process import scratch_dir

# What make release reads and writes.
PARTS = ["Makefile", "debian", "scripts", os.path.join("telvaro", "package.xml")]
GIT_USER = {"GIT_AUTHOR_NAME": "A Maintainer", "GIT_AUTHOR_EMAIL": "maintainer@example.invalid",
            "GIT_COMMITTER_NAME": "A Maintainer", "GIT_COMMITTER_EMAIL": "maintainer@example.invalid"}


class Checkout:
    def __init__(self):
        self.path = os.path.join(scratch_dir("release"), "telvaro")
        for part in PARTS:
            source, target = os.path.join(REPO, part), os.path.join(self.path, part)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, target)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "DEB")) and k != "EMAIL"}
        self.env.update(GIT_USER, HOME=self.path)
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "The tree")
        self.version = self.run("scripts/version.sh").stdout.strip()

    def run(self, *cmd, check=True, stdin=None, **env):
        done = subprocess.run(cmd, cwd=self.path, env=dict(self.env, **env), input=stdin, capture_output=True,
                              text=True, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (cmd, done.returncode, done.stdout, done.stderr))
        return done

    def git(self, *args):
        return self.run("git", *args).stdout

    def release(self, stdin=None, **settings):
        return self.run("make", "--no-print-directory", "release", *("%s=%s" % kv for kv in settings.items()),
                        check=False, stdin=stdin)

    def state(self):
        """Everything a refused release must leave as it was."""
        files = []
        for name in ("debian/changelog", "telvaro/package.xml"):
            with open(os.path.join(self.path, name)) as f:
                files.append(f.read())
        return files, self.git("rev-parse", "HEAD"), self.git("tag"), self.git("status", "--porcelain")


def next_patch(version):
    major, minor, patch = version.split(".")
    return "%s.%s.%d" % (major, minor, int(patch) + 1)


def test_release_sets_the_version_everywhere_commits_and_tags():
    c = Checkout()
    new = next_patch(c.version)
    entry = ("# a comment, left out\n"
             "* The console prints what holds the port when its private master can't start, long enough that\n"
             "  dch wraps it.\n"
             "- A second change.\n")
    done = c.release(VERSION=new, ENTRY_FILE="-", stdin=entry)
    assert done.returncode == 0, done.stderr
    assert c.run("scripts/version.sh", "--check").stdout == new + "\n"
    # One entry, which every release's build takes: it names the oldest release.
    assert c.run("dpkg-parsechangelog", "-S", "Distribution").stdout == releases()[0][0] + "\n"
    changes = c.run("dpkg-parsechangelog", "-S", "Changes").stdout
    items = re.findall(r"^  \* (.*(?:\n    .*)*)", changes, re.M)
    assert [" ".join(i.split()) for i in items] == [
        "The console prints what holds the port when its private master can't start, long enough that dch wraps it.",
        "A second change."]
    assert all(len(line) <= 80 for line in changes.splitlines())
    maintainer = c.run("dpkg-parsechangelog", "-S", "Maintainer").stdout
    assert maintainer == "telvaro developers <telvaro@example.org>\n"
    # One commit of the two files, tagged with the version; the tree clean.
    assert c.git("log", "-1", "--format=%s") == "Release %s\n" % new
    committed = c.git("show", "--name-only", "--format=", "HEAD").split()
    assert sorted(committed) == ["debian/changelog", "telvaro/package.xml"]
    assert c.git("rev-parse", new + "^{commit}") == c.git("rev-parse", "HEAD")
    assert c.git("status", "--porcelain") == ""


def _dirty(c):
    with open(os.path.join(c.path, "debian", "README.Debian"), "a") as f:
        f.write("a change\n")


def _new_file(c):
    with open(os.path.join(c.path, "notes.txt"), "w") as f:
        f.write("a file not committed\n")


def newer(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b], timeout=30).returncode == 0


def test_each_release_builds_a_version_that_upgrades_in_order():
    """One source, a build for each release: scripts/version.sh --build gives each release's build a
    version of its own that sorts below the source's, above the older release's build (a robot
    moving to the newer release is offered its build), and below every build of the next
    release."""
    c = Checkout()
    builds = [c.run("scripts/version.sh", "--build", codename).stdout.strip() for codename, _ in releases()]
    assert builds == ["%s~deb%su1" % (c.version, number) for _, number in releases()]
    done = c.release(VERSION=next_patch(c.version), ENTRY="x")
    assert done.returncode == 0, done.stderr
    next_builds = [c.run("scripts/version.sh", "--build", codename).stdout.strip() for codename, _ in releases()]
    order = builds + [c.version] + next_builds
    assert all(newer(later, earlier) for earlier, later in zip(order, order[1:])), order
    assert c.run("scripts/version.sh", "--build", "sid", check=False).returncode != 0


def fleet_library_versions():
    """ros-comm/versions: (codename, Debian's source version, the version of its binary packages,
    the fleet's build) for each release."""
    with open(os.path.join(REPO, "ros-comm", "versions")) as f:
        return [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]


def test_every_release_has_a_build_of_the_fleets_client_library():
    assert [codename for codename, *_ in fleet_library_versions()] == [codename for codename, _ in releases()]
    for _, source, binary, fleet in fleet_library_versions():
        assert re.fullmatch(re.escape(source) + r"(\+b[1-9][0-9]*)?", binary), binary
        assert re.fullmatch(re.escape(binary) + r"\+0fleet[1-9][0-9]*", fleet), fleet


def _rebuild_after(binary):
    """Debian's next binary rebuild (+b1 after none, +b6 after +b5)."""
    rebuilt = re.fullmatch(r"(.*)\+b(\d+)", binary)
    return "%s+b%d" % (rebuilt.group(1), int(rebuilt.group(2)) + 1) if rebuilt else binary + "+b1"


def _upstream_after(debian):
    """Debian's next upstream version of ros-ros-comm (1.15.16+ds-1 after 1.15.15+ds-2)."""
    upstream = debian.rsplit("-", 1)[0]
    numbers, suffix = re.fullmatch(r"([\d.]+)(.*)", upstream).groups()
    *head, last = numbers.split(".")
    return ".".join(head + [str(int(last) + 1)]) + suffix + "-1"


# Versions the fleet's build must sort above (apt takes it from the fleet's suites without a pin)
# and below (any Debian update replaces it at once), from Debian's source version, the version of
# its binary packages and the release's number.
ABOVE = [
    ("debians-source-version", lambda s, b, n: s),
    ("debians-build", lambda s, b, n: b),
]
BELOW = [
    ("stable-update", lambda s, b, n: s + "+deb%su1" % n),
    ("security-update", lambda s, b, n: s + "+deb%su2" % n),
    ("binary-rebuild", lambda s, b, n: _rebuild_after(b)),
    ("new-revision", lambda s, b, n: "%s-%d" % (s.rsplit("-", 1)[0], int(s.rsplit("-", 1)[1]) + 1)),
    ("new-upstream", lambda s, b, n: _upstream_after(s)),
    ("fleets-next-build", lambda s, b, n: b + "+0fleet2"),
]


@pytest.mark.parametrize("release", [r[0] for r in releases()])
@pytest.mark.parametrize("other", ABOVE + BELOW, ids=[name for name, _ in ABOVE + BELOW])
def test_the_fleets_client_library_sorts_above_debians_build_and_below_its_updates(release, other):
    source, binary, fleet = {r: (s, b, f) for r, s, b, f in fleet_library_versions()}[release]
    number = dict(releases())[release]
    version = other[1](source, binary, number)
    if other in ABOVE:
        assert newer(fleet, version), (fleet, version)
    else:
        assert newer(version, fleet) and not newer(fleet, version), (version, fleet)


def test_a_robot_moving_release_leaves_the_fleets_client_library_for_the_newer_releases():
    """The next release's Debian build sorts above the fleet's build for the release before it."""
    versions = fleet_library_versions()
    for (_, _, _, fleet), (_, _, debian, _) in zip(versions, versions[1:]):
        assert newer(debian, fleet), (debian, fleet)


# (settings from the version, what is done to the checkout first, what is said).
REFUSALS = [
    ("not newer", lambda v: {"VERSION": v, "ENTRY": "x"}, None, r"is not newer than the current version, {v}"),
    ("older", lambda v: {"VERSION": "0.0.1", "ENTRY": "x"}, None, r"0\.0\.1 is not newer"),
    ("not three numbers", lambda v: {"VERSION": v + "~rc1", "ENTRY": "x"}, None, r"is not MAJOR\.MINOR\.PATCH"),
    ("no version", lambda v: {"ENTRY": "x"}, None, r"no version: make release VERSION="),
    ("empty entry", lambda v: {"VERSION": next_patch(v)}, None, r"the entry is empty"),
    ("entry of blanks and comments", lambda v: {"VERSION": next_patch(v), "ENTRY": " \n# later\n  "}, None,
     r"the entry is empty"),
    ("ENTRY and ENTRY_FILE", lambda v: {"VERSION": next_patch(v), "ENTRY": "x", "ENTRY_FILE": "/dev/null"}, None,
     r"both given"),
    ("a change not committed", lambda v: {"VERSION": next_patch(v), "ENTRY": "x"}, _dirty,
     r"changes that are not committed.*\n M debian/README\.Debian"),
    ("a new file", lambda v: {"VERSION": next_patch(v), "ENTRY": "x"}, _new_file, r"\?\? notes\.txt"),
    ("the tag there", lambda v: {"VERSION": next_patch(v), "ENTRY": "x"},
     lambda c: c.git("tag", next_patch(c.version)), r"the tag [\d.]+ is there already"),
]


@pytest.mark.parametrize("settings, prepare, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_release_refuses_and_changes_nothing(settings, prepare, message):
    c = Checkout()
    if prepare:
        prepare(c)
    before = c.state()
    done = c.release(**settings(c.version))
    assert done.returncode != 0
    assert re.search(message.format(v=re.escape(c.version)), done.stderr), done.stderr
    assert "nothing was changed" in done.stderr
    assert c.state() == before


def _commit_a_change(c):
    _dirty(c)
    c.git("commit", "-q", "-am", "A change after the release")


def _release(c):
    done = c.release(VERSION=next_patch(c.version), ENTRY="x")
    assert done.returncode == 0, done.stderr


def _tag_elsewhere(c):
    _release(c)
    _commit_a_change(c)
    c.git("tag", "-f", c.run("scripts/version.sh").stdout.strip())
    c.git("reset", "-q", "--hard", "HEAD~1")


# What make repo's first check says of a checkout (scripts/repo.sh check-tree): what is done to it
# first, and what is said (None: it passes). A release is the commit that last changed
# debian/changelog's version line (the copy's first commit, until make release makes another);
# a tag is never needed.
TREES = [
    ("the commit that made the version", lambda c: None, None),
    ("a release's commit, its tag deleted", lambda c: (_release(c), c.git("tag", "-d", next_patch(c.version))), None),
    ("a commit after the release that changes no file",
     lambda c: (_release(c), c.git("commit", "-q", "--allow-empty", "-m", "Nothing")), None),
    ("a commit after the release", _commit_a_change,
     r'HEAD is not release {v}, whose commit is [0-9a-f]{{7,}} \("The tree", [-0-9]+\).*'
     r'\(commits since the release: 1\).*'
     r"git checkout [0-9a-f]{{12}}.*make release VERSION=<newer than {v}>"),
    ("the release's commit, changed", lambda c: (_release(c), _dirty(c)),
     r"the tree has changes that are not committed.*debian/README\.Debian"),
    ("the release's commit and a new file", lambda c: (_release(c), _new_file(c)),
     r"the tree has changes that are not committed.*notes\.txt"),
    ("the version's tag on another tree", _tag_elsewhere,
     r'the tag {v} names another tree than release {v}\'s commit [0-9a-f]{{7,}} \("Release {v}'),
]


@pytest.mark.parametrize("prepare, message", [t[1:] for t in TREES], ids=[t[0] for t in TREES])
def test_make_repo_takes_only_a_clean_release_commit(prepare, message):
    c = Checkout()
    prepare(c)
    version = c.run("scripts/version.sh").stdout.strip()
    done = c.run("scripts/repo.sh", "check-tree", check=False)
    if message is None:
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
    else:
        assert done.returncode == 1 and "nothing was built" in done.stderr, done
        assert re.search(message.format(v=re.escape(version)), done.stderr, re.S), done.stderr


def test_a_clone_with_no_tags_publishes_the_release_its_changelog_names():
    """A clone has the changelog and the commit that made it, but no tag: a release made with
    make release passes there; a commit after it is refused, and what the refusal says to do
    makes it pass."""
    c = Checkout()
    _release(c)
    clone = os.path.join(os.path.dirname(c.path), "clone")
    c.git("clone", "-q", "--no-tags", c.path, clone)
    assert c.run("git", "-C", clone, "tag").stdout == ""

    def check():
        return subprocess.run(["scripts/repo.sh", "check-tree"], cwd=clone, env=c.env, capture_output=True, text=True,
                              timeout=60)
    assert (check().returncode, check().stderr) == (0, "")
    with open(os.path.join(clone, "debian", "README.Debian"), "a") as f:
        f.write("a change\n")
    c.run("git", "-C", clone, "commit", "-q", "-am", "A change after the release")
    refused = check()
    assert refused.returncode == 1, refused
    advice = re.search(r"\((git checkout [0-9a-f]+)\) and make repo there", refused.stderr)
    assert advice, refused.stderr
    c.run("bash", "-c", 'cd "$0" && ' + advice.group(1) + " -q", clone)
    assert (check().returncode, check().stderr) == (0, "")

    shallow = os.path.join(os.path.dirname(c.path), "shallow")
    c.git("clone", "-q", "--depth", "1", "file://" + clone, shallow)
    done = subprocess.run(["scripts/repo.sh", "check-tree"], cwd=shallow, env=c.env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1 and "git fetch --unshallow" in done.stderr, done
