"""The dependency lists against debian/control, their one source: install-deps.sh's sets read from
it, and debian/tests/control and package.xml checked against it; each check also fed small
fixtures that disagree, which it must report."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import lists

TREE = Path(__file__).resolve().parents[2]
CONTROL = (TREE / "debian/control").read_text()
ARCH = lists.architecture()
SETS = ("build", "test", "run", "all", "arm64", "arm64-root", "deb", "deb-test", "bench", "compare",
        "repo", "quickstart", "ros-comm")


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(prefix="telvaro-deps-") as path:
        yield Path(path)


def tree_with(root, control):
    """A tree of install-deps.sh (and lib.sh) beside the given debian/control."""
    (root / "scripts").mkdir()
    (root / "debian").mkdir()
    for name in ("install-deps.sh", "lib.sh"):
        shutil.copy2(TREE / "scripts" / name, root / "scripts" / name)
    (root / "debian/control").write_text(control)
    return root


def installable(packages):
    """debhelper-compat is a Build-Depends that only dpkg-buildpackage's debhelper satisfies."""
    return [p for p in packages if p != "debhelper-compat"]


def listed(name, tree=TREE):
    r = subprocess.run(["bash", str(tree / "scripts/install-deps.sh"), "--list", name],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, ROS_DISTRO=""))
    return r.returncode, r.stdout.split(), r.stderr


# Every form of a relation that the awk reader must take as dpkg does, on this machine's
# architecture (and never on another).
TRICKY = f"""# the source
Source: fixture
Build-Depends: debhelper-compat (= 13), tool-a (>= 1.2),
 lib-here-dev [{ARCH}] | lib-other-dev, lib-elsewhere-dev [!{ARCH}], lib-any-dev [linux-any],
# a comment inside the field
 python3:any, host-tool:native (<< 2), lib-strict-dev(>>1.0),
 test-a <!nocheck>, test-b (>= 1) [{ARCH} other] <!nocheck>, doc-a <!nodoc>, cross-only <cross>,
 either-a <!nocheck> <!cross>, alt-gone [!{ARCH}] <!nocheck> | alt-taken <!nocheck>, tool-a <!nocheck>
Build-Depends-Indep: indep-a
Build-Conflicts: conflicting-a

Package: fixture
Architecture: any
Depends: not-a-build-dep
"""
TRICKY_BUILD = ["debhelper-compat", "tool-a", "lib-here-dev", "lib-any-dev", "python3", "host-tool",
                "lib-strict-dev", "doc-a", "either-a", "indep-a"]
TRICKY_TEST = ["test-a", "test-b", "alt-taken"]


@pytest.mark.parametrize("control", [CONTROL, TRICKY], ids=["debian-control", "every-form"])
def test_install_deps_reads_build_depends_as_dpkg_means_them(control, scratch):
    build, test = lists.build_depends(control, ARCH)
    if control is TRICKY:
        assert (build, test) == (TRICKY_BUILD, TRICKY_TEST)
    tree = tree_with(scratch, control)
    assert listed("build", tree)[:2] == (0, installable(build))
    assert listed("test", tree)[:2] == (0, test)


def test_every_set_lists_and_takes_from_control():
    build, test = lists.build_depends(CONTROL, ARCH)
    got = {}
    for name in SETS:
        status, got[name], err = listed(name)
        assert (status, err) == (0, "") and got[name], name
        assert len(set(got[name])) == len(got[name]), name
    assert set(installable(build)) <= set(got["run"])
    assert set(installable(build)) | set(test) <= set(got["all"])
    assert set(got["run"]) | set(got["quickstart"]) <= set(got["all"])


# The bench's own dependencies, which the installed console and its tests have no use for.
BENCH_ONLY = ["python3-jinja2", "gnuplot-nox", "valgrind"]


def test_the_bench_needs_are_the_bench_set_alone():
    build, test = lists.build_depends(CONTROL, ARCH)
    in_package = set(build) | set(test) | set((TREE / "debian/tests/control").read_text().replace(",", " ").split())
    in_package |= {key for _, key in lists.package_xml_keys((TREE / "telvaro/package.xml").read_text())}
    for name in BENCH_ONLY:
        assert name not in in_package, "%s is in a list the package or its installed tests read" % name
        assert name in listed("bench")[1]


def test_a_set_stops_when_control_drops_a_package_it_names(scratch):
    dropped = CONTROL.replace("python3-rosmaster <!nocheck>,", "")
    assert dropped != CONTROL
    tree = tree_with(scratch, dropped)
    status, out, err = listed("run", tree)
    assert (status, out) == (1, [])
    assert "python3-rosmaster is not a test dependency" in err
    # A set that names none of it is not held up.
    assert listed("deb", tree)[0] == 0


@pytest.mark.parametrize("check, other", [
    (lists.autopkgtest_problems, "debian/tests/control"),
    (lists.package_xml_problems, "telvaro/package.xml"),
], ids=["autopkgtest", "package-xml"])
def test_the_lists_agree_with_control(check, other):
    assert check(CONTROL, (TREE / other).read_text(), ARCH) == []


SMALL = """Source: mini
Build-Depends: debhelper-compat (= 13), catkin, cmake, libroscpp-dev, python3-rospy <!nocheck>,
 iproute2 <!nocheck>

Package: mini
Depends: ${misc:Depends}
Recommends: python3-roslaunch
"""


@pytest.mark.parametrize("tests_control, problems", [
    ("Tests: starts\nDepends: mini\n\nTests: suite\nDepends: @, python3-rospy, iproute2, man-db\n", []),
    ("Tests: starts\nDepends: mini, iproute2\n", ["starts: has iproute2 besides the package"]),
    ("Tests: other\nDepends: mini, stray\n",
     ["other: stray is neither the package, a Build-Depends nor a known extra"]),
    ("Tests: other\nDepends: python3-rospy\n", ["other: does not depend on the package"]),
    ("Tests: other\nDepends: mini, cmake,\n cmake\n", ["other: cmake is listed twice"]),
    ("Tests: suite\nDepends: mini, python3-rospy\n", ["suite: lacks iproute2, a test dependency in debian/control"]),
], ids=["agree", "starts-not-alone", "unknown", "no-package", "twice", "suite-lacks"])
def test_autopkgtest_disagreements_are_reported(tests_control, problems):
    assert lists.autopkgtest_problems(SMALL, tests_control, ARCH) == problems


MINI_XML = """<?xml version="1.0"?>
<package format="3">
  <name>mini</name>
  <buildtool_depend>catkin</buildtool_depend>
  <depend>roscpp</depend>
  <exec_depend>roslaunch</exec_depend>
  <test_depend>rospy</test_depend>
</package>
"""


@pytest.mark.parametrize("control, xml, problems", [
    (SMALL, MINI_XML, []),
    (SMALL, MINI_XML.replace("<name>mini</name>", "<name>mini</name><depend>nonesuch_msgs</depend>"),
     ["depend nonesuch_msgs: no Debian package known for this key"]),
    (SMALL, MINI_XML.replace("rospy", "rosbag"),
     ["test_depend rosbag: none of python3-rosbag is in debian/control",
      "python3-rospy: a Build-Depends of debian/control with no key in package.xml"
      " (test_depend, depend, exec_depend)"]),
    (SMALL, MINI_XML.replace("<depend>roscpp</depend>", "<test_depend>roscpp</test_depend>"),
     ["libroscpp-dev: a Build-Depends of debian/control with no key in package.xml"
      " (buildtool_depend, build_depend, depend)"]),
    (SMALL.replace("Recommends: python3-roslaunch\n", ""), MINI_XML,
     ["exec_depend roslaunch: none of python3-roslaunch is in debian/control"]),
], ids=["agree", "unknown-key", "key-without-package", "build-dep-as-test-key", "exec-without-package"])
def test_package_xml_disagreements_are_reported(control, xml, problems):
    assert lists.package_xml_problems(control, xml, ARCH) == problems
