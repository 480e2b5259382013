"""A robot of the release before this machine's moves to this one through the fleet's repository,
as robot.md gives it: Debian's sources and the fleet's switched, then apt-get full-upgrade, with no
terminal. It ends with this release's build of the version it had, and its console takes keys
and prints poses. Run on the release that has one before it (make test-repo)."""

import os
import re

import pytest

from harness.graph import pose, wait_connected
from harness.output import STARTUP, mode_echo, pose_line

from apt_fleet import RELEASE, Repository, Robot, Site, package_version, release_before, releases, robot_md_block, run

EARLIER = release_before(RELEASE)
NUMBER = dict(releases())
EARLIER_DEB_DIR = os.environ.get("TELVARO_EARLIER_DEB_DIR")
# The arm64 robot: a root of the earlier release made by scripts/arm64-root.sh --release EARLIER
# --include sudo --outside; without it, a new root of this machine's architecture.
GIVEN_ROOT = os.environ.get("TELVARO_ROOT")


@pytest.fixture(scope="module")
def earlier_debs():
    """The earlier release's builds of this version (make test-repo builds them into
    TELVARO_EARLIER_DEB_DIR)."""
    assert EARLIER, "%s is the oldest release: no robot moves to it" % RELEASE
    assert EARLIER_DEB_DIR, "TELVARO_EARLIER_DEB_DIR is not set: make test-repo sets it"
    version = package_version(EARLIER)
    debs = [os.path.join(EARLIER_DEB_DIR, "telvaro_%s_%s.deb" % (version, arch)) for arch in ("amd64", "arm64")]
    for deb in debs:
        assert os.path.isfile(deb), "%s is missing: make test-repo builds it" % deb
    return debs


@pytest.fixture(scope="module")
def both_releases(work, keys, current_debs, earlier_debs):
    """The repository as it is when the fleet moves: each release's fleet suite holds its build
    of this version."""
    r = Repository(os.path.join(work, "both-releases"), keys)
    r.repo_sh("publish", *earlier_debs, TELVARO_REPO_RELEASE=EARLIER, TELVARO_REPO_SUITE=EARLIER)
    r.repo_sh("publish", *current_debs.values(), TELVARO_REPO_SUITE=RELEASE)
    return r


@pytest.fixture(scope="module")
def move_site(work, both_releases):
    s = Site(os.path.join(work, "move-site"))
    s.serve(both_releases)
    yield s
    s.stop()


def _codename(robot):
    with open(robot.path("/etc/os-release")) as f:
        return re.search(r"^VERSION_CODENAME=(.*)$", f.read(), re.M).group(1)


def test_a_robot_of_the_release_before_moves_to_this_one(new_robot, move_site, both_releases, master, record,
                                                         pose_publisher):
    robot = Robot(GIVEN_ROOT) if GIVEN_ROOT else new_robot("mover", release=EARLIER, include=["sudo"])
    assert _codename(robot) == EARLIER
    robot.trust(move_site, both_releases, release=EARLIER)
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
