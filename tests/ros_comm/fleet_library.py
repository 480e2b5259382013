"""Where the tests of the fleet's client library find it: make ros-comm's packages for this
machine's release and architecture (build/ros-comm/RELEASE/ARCH), or those of the directory that
TELVARO_ROS_COMM_DIR names; and the Debian version they were made from (ros-comm/versions)."""

import glob
import os
import re
import subprocess

from harness.paths import REPO


def this_release():
    with open("/etc/os-release") as f:
        return re.search(r"^VERSION_CODENAME=(\w+)$", f.read(), re.M).group(1)


ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
PACKAGES = os.environ.get("TELVARO_ROS_COMM_DIR") or os.path.join(REPO, "build", "ros-comm", this_release(), ARCH)


def library_debs():
    """The packages of shared libraries (neither -dev nor -dbgsym); fails when there are none."""
    debs = sorted(d for d in glob.glob(os.path.join(PACKAGES, "lib*.deb")) if not re.search(r"-(dev|dbgsym)_", d))
    assert debs, "no library packages in %s: make ros-comm builds them" % PACKAGES
    return debs


def debian_version():
    """The version of Debian's binary packages of ros-ros-comm that this release's build was made
    from (ros-comm/versions: codename, source version, binary version, the fleet's)."""
    with open(os.path.join(REPO, "ros-comm", "versions")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == this_release():
                return fields[2]
    raise AssertionError("ros-comm/versions names no version for %s" % this_release())
