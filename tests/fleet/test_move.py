"""A robot of the release before this machine's moves to this one through the fleet's repository,
as robot.md gives it: the repository published by robot.md's Publishing lines, run as written on
this machine, which put every release's builds in it; then, on the robot, Debian's sources and the
fleet's switched and apt-get full-upgrade, with no terminal. It ends with this release's build of
the version it had, and its console takes keys and prints poses. Run on the release that has one
before it (make test-repo-move)."""

import hashlib
import os
import re
import subprocess

import pytest

from harness.graph import pose, wait_connected
from harness.output import STARTUP, mode_echo, pose_line
from harness.paths import REPO

from apt_fleet import RELEASE, Robot, Site, package_version, release_before, releases, robot_md_block, run

EARLIER = release_before(RELEASE)
NUMBER = dict(releases())
# Where the Publishing lines ran, kept for the arm64 robot's run after the first (make
# test-repo-move empties it before the first).
MOVE_DIR = os.environ.get("TELVARO_MOVE_DIR")
# The arm64 robot: a root of the earlier release made by scripts/arm64-root.sh --release EARLIER
# --include sudo --outside; without it, a new root of this machine's architecture.
GIVEN_ROOT = os.environ.get("TELVARO_ROOT")


class Published:
    """The repository that robot.md's Publishing lines made: its public tree, as Site serves it."""

    def __init__(self, path):
        self.public = os.path.join(path, "public")

    def key_sha256(self):
        with open(os.path.join(self.public, "telvaro.gpg"), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


def _daemons_of(home):
    """The processes given `home` as an argument (gpg's daemons take it as --homedir)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if home.encode() in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def _publish_as_robot_md_says(top):
    """robot.md's Publishing lines, as written, in a checkout of this tree that is a release (its
    first commit made the changelog's version line), with a new HOME, and the repository's
    TELVARO_REPO_DIR and TELVARO_REPO_DB set where this test serves it from. The packages are
    built without their own tests (make test-deb runs those)."""
    checkout, home = os.path.join(top, "telvaro"), os.path.join(top, "home")
    os.makedirs(checkout)
    os.makedirs(home)
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                           capture_output=True, check=True, timeout=60).stdout
    subprocess.run(["tar", "--null", "-T", "-", "--ignore-failed-read", "-cf", os.path.join(top, "tree.tar")],
                   cwd=REPO, input=files, capture_output=True, check=True, timeout=300)
    run(["tar", "-xf", os.path.join(top, "tree.tar"), "-C", checkout])
    os.remove(os.path.join(top, "tree.tar"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GNUPGHOME", "TELVARO_", "GIT_", "DEB"))}
    env.update(HOME=home, DEB_BUILD_OPTIONS="nocheck", TELVARO_REPO_DIR=os.path.join(top, "repo", "public"),
               TELVARO_REPO_DB=os.path.join(top, "repo", "db"), GIT_AUTHOR_NAME="telvaro move test",
               GIT_AUTHOR_EMAIL="move-test@example.invalid", GIT_COMMITTER_NAME="telvaro move test",
               GIT_COMMITTER_EMAIL="move-test@example.invalid")
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "The tree of the move test"]):
        run(["git"] + step, cwd=checkout, env=env)
    lines = robot_md_block("### Publishing")
    assert lines[-2:] == ["make repo", "make repo-promote"], lines
    # The key lines' gpg starts the keyring's agent, and leaves it as gpg does: it is stopped
    # before make repo, so that what is left after is what make repo and make repo-promote left.
    stop_agent = ["gpgconf --kill all",
                  'for _ in $(seq 100); do [ -n "$(gpg-connect-agent --no-autostart "GETINFO pid" /bye 2>/dev/null)" ] '
                  '|| break; sleep 0.1; done']
    script = lines[:-2] + stop_agent + lines[-2:]
    done = run(["bash", "-c", "set -e\n" + "\n".join(script)], cwd=checkout, env=env, timeout=3600, check=False)
    log = done.stdout[-8000:] + done.stderr[-8000:]
    assert done.returncode == 0, log
    gnupghome = os.path.join(home, ".telvaro-repo-gnupg")
    assert _daemons_of(gnupghome) == [], log
    with open(os.path.join(top, "published"), "w") as f:
        f.write(log)


@pytest.fixture(scope="module")
def published():
    """The repository as it is when the fleet moves: robot.md's Publishing lines put each
    release's build of this version in its fleet suite."""
    assert EARLIER, "%s is the oldest release: no robot moves to it" % RELEASE
    assert MOVE_DIR, "TELVARO_MOVE_DIR is not set: make test-repo-move sets it"
    if not os.path.exists(os.path.join(MOVE_DIR, "published")):
        _publish_as_robot_md_says(MOVE_DIR)
    return Published(os.path.join(MOVE_DIR, "repo"))


@pytest.fixture(scope="module")
def move_site(work, published):
    s = Site(os.path.join(work, "move-site"))
    s.serve(published)
    yield s
    s.stop()


def _codename(robot):
    with open(robot.path("/etc/os-release")) as f:
        return re.search(r"^VERSION_CODENAME=(.*)$", f.read(), re.M).group(1)


def test_a_robot_of_the_release_before_moves_to_this_one(new_robot, move_site, published, master, record,
                                                         pose_publisher):
    robot = Robot(GIVEN_ROOT) if GIVEN_ROOT else new_robot("mover", release=EARLIER, include=["sudo"])
    assert _codename(robot) == EARLIER
    robot.trust(move_site, published, release=EARLIER)
    robot.apt("update")
    robot.apt("install", "telvaro")
    assert robot.telvaro() == "installed " + package_version(EARLIER)

    # robot.md's lines as written, for this pair of releases, by a script with no terminal.
    lines = robot_md_block("### Moving a robot to Debian %s" % NUMBER[RELEASE])
    assert "s/%s/%s/g" % (EARLIER, RELEASE) in lines[0], lines
    script = "set -e\n" + "\n".join(lines) + "\n"
    done = run(["chroot", robot.root, "bash", "-c", script], timeout=3600, check=False, start_new_session=True,
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"})
    assert done.returncode == 0, done.stdout[-8000:] + done.stderr[-8000:]

    assert _codename(robot) == RELEASE
    assert robot.telvaro() == "installed " + package_version(), robot.run("apt-cache", "policy", "telvaro").stdout
    assert robot.run("dpkg-query", "-W", "-f", "${Architecture}", "telvaro").stdout == \
        robot.run("dpkg", "--print-architecture").stdout.strip()
    assert robot.run("dpkg", "--verify", "telvaro").stdout == ""

    recorder, pub = record(), pose_publisher()
    c = robot.console(master).start()
    try:
        c.wait_started(timeout=60)
        recorder.wait_connected(timeout=30)
        wait_connected(pub, timeout=30)
        c.type(b"5")
        assert recorder.wait_count(1, timeout=10) == [ord("5")]
        pub.publish(pose(1.5, -2))
        expected = STARTUP + mode_echo("5") + pose_line(1.5, -2)
        assert c.wait_output(expected, timeout=10) == expected
        c.ctrl_c()
        assert c.wait_exit(10) == 0
    finally:
        c.stop()
