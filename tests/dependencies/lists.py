"""debian/control read as the dependency lists' source, and what debian/tests/control and
package.xml must agree with. Only the standard library: this runs before anything of ROS or
of dpkg-dev is installed."""

import re
import subprocess
import xml.etree.ElementTree as ET

# The autopkgtest dependencies that are neither the package nor a Build-Depends, with the reason.
TEST_EXTRAS = {
    "man-db": "man reads the installed manual page",
    "g++": "the flood test builds its pose publisher (a build has it from build-essential)",
    "pkgconf": "the flood test's compiler flags for roscpp and geometry_msgs (pkg-config)",
}
# The test that has the package alone, before any other test's dependencies hide a missing Depends.
ALONE = "starts"
# The installed end-to-end suite: the same tests as the build's, so every test dependency.
SUITE = "suite"

# package.xml's rosdep keys and the Debian packages each stands for (Debian splits a ROS package
# into lib*-dev, python3-* and a tool package); rosdep's own database is not at hand.
ROSDEP_KEYS = {
    "catkin": {"catkin"},
    "roscpp": {"libroscpp-dev"},
    "xmlrpcpp": {"libxmlrpcpp-dev"},
    "std_msgs": {"libstd-msgs-dev", "python3-std-msgs"},
    "geometry_msgs": {"libgeometry-msgs-dev", "python3-geometry-msgs"},
    "tf": {"libtf-dev", "python3-tf"},
    "boost": {"libboost-dev"},
    "roslaunch": {"python3-roslaunch"},
    "rosmaster": {"python3-rosmaster"},
    "rospy": {"python3-rospy"},
    "rosgraph": {"python3-rosgraph"},
    "rostopic": {"python3-rostopic"},
    "rosnode": {"python3-rosnode"},
    "rosbag": {"python3-rosbag"},
    "rosbash": {"rosbash"},
    "python3-pytest": {"python3-pytest"},
}
# Build-Depends that package.xml has no key for, with the reason.
NO_KEY = {
    "debhelper-compat": "Debian's packaging alone",
    "cmake": "catkin's own dependency",
    "iproute2": "a system tool of the fault tests (network namespaces), from install-deps.sh",
    "iputils-ping": "a system tool of the fault tests, from install-deps.sh",
    "mount": "a system tool of the tests (a read-only TMPDIR), from install-deps.sh",
    "strace": "a system tool of the tests, from install-deps.sh",
    "vde-switch": "a system tool of the fault tests (delayed links), from install-deps.sh",
    "vde-wirefilter": "a system tool of the fault tests (delayed links), from install-deps.sh",
}
BUILD_KINDS = ("buildtool_depend", "build_depend", "depend")
TEST_KINDS = ("test_depend", "depend", "exec_depend")


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def paragraphs(text):
    """The deb822 paragraphs of a control file, each a dict of lower-case field -> value (continuation
    lines joined); comment lines are left out."""
    result, fields, name = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                result.append(fields)
            fields, name = {}, None
        elif line[0] in " \t":
            fields[name] += "\n" + line.strip()
        else:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            fields[name] = value.strip()
    return result


def _arch_ok(archs, arch):
    if not archs:
        return True
    terms = archs.split()
    negated = terms[0].startswith("!")
    hit = any(t.lstrip("!") in (arch, "any", "linux-any", "linux-" + arch, "any-" + arch) for t in terms)
    return not hit if negated else hit


def _needed(profiles, active):
    """A dependency's restriction formula (its <...> lists) under the active build profiles."""
    lists = re.findall(r"<([^>]*)>", profiles)
    return not lists or any(
        all((t[1:] not in active) if t.startswith("!") else (t in active) for t in lst.split())
        for lst in lists)


def _alternative(alt, arch, active):
    alt = re.sub(r"\([^)]*\)", " ", alt)
    archs = re.search(r"\[([^]]*)\]", alt)
    profiles = re.search(r"<.*>", alt)
    name = re.sub(r"\[[^]]*\]|<.*>", " ", alt).split()
    if not name or not _arch_ok(archs.group(1) if archs else "", arch):
        return None
    if not _needed(profiles.group(0) if profiles else "", active):
        return None
    return re.sub(r":(any|native)$", "", name[0])


def build_depends(text, arch):
    """(build, test): the source's Build-Depends (-Arch, -Indep) that a build without its tests
    needs (the nocheck profile), and those that the tests add; the first alternative that applies."""
    source = paragraphs(text)[0]
    entries = ",".join(source.get(f, "") for f in ("build-depends", "build-depends-arch",
                                                   "build-depends-indep")).split(",")
    build, test = [], []
    for entry in entries:
        alts = entry.split("|")
        without = next((n for n in (_alternative(a, arch, {"nocheck"}) for a in alts) if n), None)
        with_tests = next((n for n in (_alternative(a, arch, set()) for a in alts) if n), None)
        if without:
            build.append(without)
        elif with_tests:
            test.append(with_tests)
    build = list(dict.fromkeys(build))
    return build, [p for p in dict.fromkeys(test) if p not in build]


def binary_relations(text):
    """Every binary package's name, and the names in their Depends, Recommends and Suggests."""
    binaries, related = set(), set()
    for p in paragraphs(text)[1:]:
        binaries.add(p["package"])
        for field in ("depends", "pre-depends", "recommends", "suggests"):
            for entry in p.get(field, "").split(","):
                related.update(re.sub(r"\([^)]*\)|\[[^]]*\]", " ", alt).split()[0]
                               for alt in entry.split("|") if alt.strip())
    return binaries, related


def autopkgtest_problems(control, tests_control, arch):
    """What debian/tests/control says that debian/control does not back, one sentence each."""
    build, test = build_depends(control, arch)
    binaries, _ = binary_relations(control)
    known = set(build) | set(test) | binaries | set(TEST_EXTRAS)
    problems = []
    for stanza in paragraphs(tests_control):
        names = stanza.get("tests", "").replace(",", " ").split()
        depends = [d.strip() for d in stanza.get("depends", "").split(",") if d.strip()]
        depends = [next(iter(binaries)) if d == "@" else d for d in depends]
        label = " ".join(names)
        for d in sorted(set(depends) - known):
            problems.append(f"{label}: {d} is neither the package, a Build-Depends nor a known extra")
        for d in sorted({d for d in depends if depends.count(d) > 1}):
            problems.append(f"{label}: {d} is listed twice")
        if not binaries & set(depends):
            problems.append(f"{label}: does not depend on the package")
        if ALONE in names and set(depends) != binaries:
            problems.append(f"{label}: has {', '.join(sorted(set(depends) - binaries))} besides the package")
        if SUITE in names:
            for d in test:
                if d not in depends:
                    problems.append(f"{label}: lacks {d}, a test dependency in debian/control")
    return problems


def package_xml_keys(text):
    """package.xml's dependencies: (kind, key) in the order written."""
    root = ET.fromstring(text)
    return [(e.tag, e.text.strip()) for e in root if e.tag.endswith("depend")]


def package_xml_problems(control, package_xml, arch):
    """Where package.xml and debian/control disagree, either way, one sentence each."""
    build, test = build_depends(control, arch)
    _, related = binary_relations(control)
    keys = package_xml_keys(package_xml)
    problems = []
    for kind, key in keys:
        if key not in ROSDEP_KEYS:
            problems.append(f"{kind} {key}: no Debian package known for this key")
            continue
        where = set(build) if kind in BUILD_KINDS else set(build) | set(test)
        if kind == "exec_depend":
            where = related | set(test)
        if not ROSDEP_KEYS[key] & where:
            problems.append(f"{kind} {key}: none of {', '.join(sorted(ROSDEP_KEYS[key]))} is in debian/control")
    for wanted, kinds in ((build, BUILD_KINDS), (test, TEST_KINDS)):
        covered = set().union(*(ROSDEP_KEYS.get(k, set()) for kind, k in keys if kind in kinds))
        for pkg in wanted:
            if pkg not in covered and pkg not in NO_KEY:
                problems.append(f"{pkg}: a Build-Depends of debian/control with no key in package.xml"
                                f" ({', '.join(kinds)})")
    return problems
