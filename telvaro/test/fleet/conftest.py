"""The fleet's fixtures: the key, the packages, the repository in its two states, the server
and the robots. Everything lives in the run's scratch directory; the key's agent and the server
are stopped when the session ends."""

import glob
import os
import re
import shutil
import tempfile

import pytest

from harness.paths import REPO
from harness.process import scratch_dir

from apt_fleet import Keys, Repository, Robot, Site, package_version, run


DEB_DIR = os.environ.get("TELVARO_DEB_DIR") or os.path.join(REPO, "build", "deb")


@pytest.fixture(scope="session")
def work():
    return scratch_dir("fleet")


@pytest.fixture(scope="session")
def keys(work):
    k = Keys(os.path.join(work, "gnupg"))
    yield k
    k.close()


@pytest.fixture(scope="session")
def packages(work):
    """The build's packages, and the same rebuilt as the next version, as a binNMU is: the same
    files under a version with +b1 appended."""
    version = package_version()
    built = {arch: os.path.join(DEB_DIR, "telvaro_%s_%s.deb" % (version, arch)) for arch in ("amd64", "arm64")}
    for deb in built.values():
        assert os.path.isfile(deb), "%s is missing: make deb builds it" % deb
    nxt = version + "+b1"
    rebuilt = {}
    for arch, deb in built.items():
        unpacked = os.path.join(work, "rebuild-" + arch)
        run(["dpkg-deb", "--raw-extract", deb, unpacked])
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            text = re.sub(r"^Version: .*$", "Version: " + nxt, f.read(), flags=re.M)
        with open(control, "w") as f:
            f.write(text)
        rebuilt[arch] = os.path.join(work, "telvaro_%s_%s.deb" % (nxt, arch))
        run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", unpacked, rebuilt[arch]])
        shutil.rmtree(unpacked)
    return {"current": version, "next": nxt, "current_debs": built, "next_debs": rebuilt}


@pytest.fixture(scope="session")
def staged(work, keys, packages):
    """The repository as the fleet meets it before an update: the build published and promoted
    to bookworm; the next version published after it, so far only in bookworm-testing."""
    r = Repository(os.path.join(work, "staged"), keys)
    r.repo_sh("publish", *packages["current_debs"].values())
    r.repo_sh("promote")
    r.repo_sh("publish", *packages["next_debs"].values())
    return r


@pytest.fixture(scope="session")
def promoted(work, staged):
    """The same with the next version promoted to bookworm: the update the fleet gets."""
    r = staged.copy(os.path.join(work, "promoted"))
    r.repo_sh("promote")
    return r


@pytest.fixture(scope="session")
def site(work):
    s = Site(os.path.join(work, "site"))
    yield s
    s.stop()


def _sources():
    """This machine's apt sources: a robot gets Debian's packages from where this machine does."""
    found = [f for f in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) +
             sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) if os.path.isfile(f) and os.path.getsize(f) > 0]
    assert found, "this machine has no apt sources"
    return found


@pytest.fixture(scope="session")
def new_robot(work):
    """Makes robots: each a new Debian 12 root with nothing but apt."""
    made = []

    def make(name):
        root = os.path.join(work, name)
        run(["mmdebstrap", "--quiet", "--variant=apt", "--format=directory", "bookworm", root] + _sources(),
            timeout=900)
        made.append(root)
        return Robot(root)

    return make


# TELVARO_ROOT names a robot made elsewhere: the arm64 one, a root of the robot's own system that
# scripts/arm64-root.sh --outside makes and runs emulated. The install and upgrade tests run on it
# (and change it); without it the robot is a new root of this machine's architecture.
GIVEN_ROOT = os.environ.get("TELVARO_ROOT")


@pytest.fixture(scope="session")
def robot_with_current(work, new_robot, site, staged):
    """A robot that trusts the fleet's key and has installed telvaro from bookworm; a robot of
    this machine's is never changed, the tests work on copies."""
    robot = Robot(GIVEN_ROOT) if GIVEN_ROOT else new_robot("robot")
    site.serve(staged)
    robot.trust(site, staged)
    robot.apt("update")
    robot.apt("install", "telvaro")
    return robot


@pytest.fixture
def robot_to_upgrade(work, robot_with_current):
    """robot_with_current itself when it was given, else a copy of it."""
    if GIVEN_ROOT:
        return robot_with_current
    return robot_with_current.copy(os.path.join(tempfile.mkdtemp(prefix="upgrade-", dir=work), "robot"))
