"""The fleet's fixtures: the key, the packages, the repository in its two states, the server
and the robots. Everything lives in the run's scratch directory; the key's agent and the server
are stopped when the session ends."""

import glob
import os
import subprocess
import tempfile

import pytest

from harness.paths import REPO
from harness.process import scratch_dir

from apt_fleet import RELEASE, Keys, Repository, Robot, Site, deb_field, package_version, run


DEB_DIR = os.environ.get("TELVARO_DEB_DIR") or os.path.join(REPO, "build", "deb")
NEXT_DEB_DIR = os.environ.get("TELVARO_NEXT_DEB_DIR") or os.path.join(DEB_DIR, "next")


@pytest.fixture(scope="session")
def work():
    return scratch_dir("fleet")


@pytest.fixture(scope="session")
def keys(work):
    k = Keys(os.path.join(work, "gnupg"))
    yield k
    k.close()


@pytest.fixture(scope="session")
def current_debs():
    """The build's packages, for each architecture."""
    version = package_version()
    built = {arch: os.path.join(DEB_DIR, "telvaro_%s_%s.deb" % (version, arch)) for arch in ("amd64", "arm64")}
    for deb in built.values():
        assert os.path.isfile(deb), "%s is missing: make deb builds it" % deb
    return built


@pytest.fixture(scope="session")
def packages(current_debs):
    """The build's packages, and the next version's: made by make release in a scratch copy of
    the tree and built there (scripts/next-release.sh, make test-repo)."""
    version, built = package_version(), current_debs
    found = sorted(glob.glob(os.path.join(NEXT_DEB_DIR, "telvaro_*_amd64.deb")))
    assert len(found) == 1, "%s holds %s: make test-repo builds the next version there" % (NEXT_DEB_DIR, found)
    nxt = deb_field(found[0], "Version")
    run(["dpkg", "--compare-versions", nxt, "gt", version])
    rebuilt = {arch: os.path.join(NEXT_DEB_DIR, "telvaro_%s_%s.deb" % (nxt, arch)) for arch in ("amd64", "arm64")}
    for deb in rebuilt.values():
        assert os.path.isfile(deb), "%s is missing: make test-repo builds it" % deb
    return {"current": version, "next": nxt, "current_debs": built, "next_debs": rebuilt}


@pytest.fixture(scope="session")
def staged(work, keys, packages):
    """The repository as the fleet meets it before an update: the build published and promoted
    to the fleet suite; the next version published after it, so far only in the testing suite."""
    r = Repository(os.path.join(work, "staged"), keys)
    r.repo_sh("publish", *packages["current_debs"].values())
    r.repo_sh("promote")
    r.repo_sh("publish", *packages["next_debs"].values())
    return r


@pytest.fixture(scope="session")
def promoted(work, staged):
    """The same with the next version promoted to the fleet suite: the update the fleet gets, with the
    version before it kept in the previous suite."""
    r = staged.copy(os.path.join(work, "promoted"))
    r.repo_sh("promote")
    return r


@pytest.fixture(scope="session")
def site(work):
    s = Site(os.path.join(work, "site"))
    yield s
    s.stop()


def _sources(release, into):
    """apt sources for a release, as the project's roots take them (scripts/lib.sh): a robot gets
    Debian's packages from where this machine does; another release's are written into `into`."""
    os.makedirs(into, exist_ok=True)
    listed = subprocess.run(["bash", "-c", '. "$0" && release_sources "$1" "$2" found && printf "%s\\n" "${found[@]}"',
                             os.path.join(REPO, "scripts", "lib.sh"), release, into],
                            capture_output=True, text=True, timeout=30)
    assert listed.returncode == 0, listed.stderr
    return listed.stdout.split()


@pytest.fixture(scope="session")
def new_robot(work):
    """Makes robots: each a new root of a Debian release (this machine's unless named) with
    nothing but apt, and the packages of `include`."""
    def make(name, release=RELEASE, include=()):
        root = os.path.join(work, name)
        sources = _sources(release, os.path.join(work, name + "-sources"))
        run(["mmdebstrap", "--quiet", "--variant=apt", "--format=directory"]
            + ["--include=" + ",".join(include)] * bool(include) + [release, root] + sources, timeout=900)
        return Robot(root)

    return make


# TELVARO_ROOT names a robot made elsewhere: the arm64 one, a root of the robot's own system that
# scripts/arm64-root.sh --outside makes and runs emulated. The install and upgrade tests run on it
# (and change it); without it the robot is a new root of this machine's architecture.
GIVEN_ROOT = os.environ.get("TELVARO_ROOT")


@pytest.fixture(scope="session")
def robot_with_current(work, new_robot, site, staged):
    """A robot that trusts the fleet's key and has installed telvaro from the fleet suite; a robot of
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
