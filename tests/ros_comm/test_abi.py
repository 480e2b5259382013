"""The fleet's client library keeps Debian's ABI: abidiff of every shared library of make
ros-comm's packages against the same library of Debian's own build of the version it was made
from (apt-get download), with no symbol changed or removed (added ones are compatible), so that
every roscpp node built against Debian's packages runs on the fleet's. Debian's packages carry no
debug information, so the comparison is of their ELF symbols."""

import glob
import os
import subprocess

from harness.process import scratch_dir

from fleet_library import debian_version, library_debs


def _run(*cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300)


def _field(deb, name):
    return _run("dpkg-deb", "-f", deb, name).stdout.strip()


def _shared_objects(root):
    """The shared libraries unpacked in root (the files, not their links), by path in the root."""
    found = {}
    for path in glob.glob(os.path.join(root, "usr/lib/**/*.so.*"), recursive=True):
        if not os.path.islink(path) and "/debug/" not in path:
            found[os.path.relpath(path, root)] = path
    return found


def test_every_library_keeps_debians_abi():
    version = debian_version()
    work = scratch_dir("abi")
    problems, compared = [], []
    for deb in library_debs():
        package = _field(deb, "Package")
        assert _field(deb, "Version").startswith(version + "+0fleet"), deb
        theirs_dir, ours_dir = os.path.join(work, package, "debian"), os.path.join(work, package, "fleet")
        os.makedirs(theirs_dir)
        got = _run("apt-get", "download", "-q", "%s=%s" % (package, version), cwd=theirs_dir)
        assert got.returncode == 0, "apt-get download %s=%s: %s" % (package, version, got.stderr)
        (theirs_deb,) = glob.glob(os.path.join(theirs_dir, "*.deb"))
        for source, target in ((theirs_deb, theirs_dir), (deb, ours_dir)):
            subprocess.run(["dpkg-deb", "-x", source, target], check=True, timeout=60)
        theirs, ours = _shared_objects(theirs_dir), _shared_objects(ours_dir)
        assert sorted(theirs) == sorted(ours), package
        for name in sorted(ours):
            diff = _run("abidiff", "--no-added-syms", theirs[name], ours[name])
            compared.append(name)
            if diff.returncode != 0:
                problems.append("%s (%s): abidiff exit %d\n%s" % (name, package, diff.returncode, diff.stdout))
    assert compared
    assert problems == [], "\n".join(problems)
