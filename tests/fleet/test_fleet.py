"""The fleet's repository end to end: published and signed by scripts/repo.sh, served over
loopback HTTP, and used by robots that are clean roots of this machine's Debian release (its
suites; the other release's are refused its packages): they install from it, upgrade
under a running console, and refuse every repository that is not the one they trust."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from harness.output import STARTUP, echoes
from harness.procfs import mapped_files
from harness.paths import REPO
from harness.process import wait_until

from apt_fleet import (FLEET, KEYRING, PREVIOUS, RELEASE, REPO_SCRIPT, TESTING, Repository, debian_testing, releases,
                       robot_md_block, run)


# A setting of None is left unset.
@pytest.mark.parametrize("setting, message", [
    ({"TELVARO_REPO_KEY": None}, r"no signing key: set TELVARO_REPO_KEY"),
    ({"GNUPGHOME": None}, r"GNUPGHOME is not set"),
    ({"TELVARO_REPO_KEY": "CB1E0EC070C9E66C"}, r"not a fingerprint of 40 hex digits"),
    ({"TELVARO_REPO_KEY": "0123456789ABCDEF0123456789ABCDEF01234567"}, r"holds no secret signing key"),
    ({"GNUPGHOME": os.path.join(REPO, "tests", "fleet")}, r"is inside this tree"),
], ids=["no key", "no GNUPGHOME", "short key id", "key not in GNUPGHOME", "GNUPGHOME in the tree"])
def test_without_a_usable_key_nothing_is_published(work, keys, packages, setting, message):
    r = Repository(tempfile.mkdtemp(prefix="unsigned-", dir=work), keys)
    env = {k: v for k, v in r.env(**setting).items() if v is not None}
    done = run([REPO_SCRIPT, "publish", packages["current_debs"]["amd64"]], env=env, check=False)
    assert done.returncode == 1, done
    assert re.search(message, done.stderr), done.stderr
    assert "GNUPGHOME" in done.stderr and "TELVARO_REPO_KEY" in done.stderr
    assert os.listdir(r.path) == []


def _a_build(work, version, arch="amd64"):
    """A package of this release's build `version`, with nothing in it: what repo.sh checks and
    signs, without a build."""
    tree = tempfile.mkdtemp(prefix="package-", dir=work)
    os.mkdir(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: telvaro\nVersion: %s\nArchitecture: %s\nSection: misc\nPriority: optional\n"
                "Maintainer: t <t@example.invalid>\n"
                "Description: a package of the test\n" % (version, arch))
    run(["dpkg-deb", "--root-owner-group", "--build", tree, tree + ".deb"])
    return tree + ".deb"


# Whether an agent of the keyring runs before repo.sh does (its owner's, which it leaves alone).
@pytest.mark.parametrize("owners_agent", [False, True], ids=["none-before", "the-owners-agent"])
def test_repo_sh_leaves_no_daemon_it_started(work, keys, owners_agent):
    """Each command that signs or reads the key (check, publish, promote) stops the gpg-agent it
    started, whatever the exit; an agent that ran before it goes on."""
    r = Repository(tempfile.mkdtemp(prefix="daemons-", dir=work), keys)
    number = dict(releases())
    # (the command, its exit status): a refusal after the key was read too.
    steps = [(("check",), 0),
             (("publish", _a_build(work, "0.0.1~deb%su1" % number[OTHER_RELEASE_NAME])), 1),
             (("publish", _a_build(work, "0.0.1~deb%su1" % number[RELEASE])), 0),
             (("promote",), 0)]
    try:
        for step, status in steps:
            keys.stop_daemons()
            if owners_agent:
                run(["gpg-connect-agent", "/bye"], env=keys.env)
                before = keys.daemons()
                assert before
            done = run([REPO_SCRIPT] + list(step), env=r.env(), check=False)
            assert done.returncode == status, done
            # gpgconf asks the agent to end: it is gone within moments.
            assert wait_until(lambda: keys.daemons() == (before if owners_agent else []), 10), (step, keys.daemons())
    finally:
        keys.stop_daemons()


# make repo's and make repo-promote's TELVARO_REPO_RELEASE=all: the packages given, by release
# (a version for each), and what is said (None: published, each to its release's testing suite,
# then promoted to its fleet suite).
EVERY_RELEASE = [
    ("a build for each release", {r: "0.0.1" for r, _ in releases()}, None),
    ("a release left out", {releases()[0][0]: "0.0.1"},
     r"no build for %s \(Debian \d+\) among the packages: every release's builds are published together"
     % releases()[-1][0]),
    ("two versions", dict((r, "0.0.%d" % (i + 1)) for i, (r, _) in enumerate(releases())),
     r"the packages are builds of 0\.0\.1 and 0\.0\.2: every release's builds of one version"),
]


@pytest.mark.parametrize("versions, message", [c[1:] for c in EVERY_RELEASE], ids=[c[0] for c in EVERY_RELEASE])
def test_every_release_is_published_together(work, keys, versions, message):
    r = Repository(tempfile.mkdtemp(prefix="every-", dir=work), keys)
    number = dict(releases())
    debs = [_a_build(work, "%s~deb%su1" % (v, number[codename]), arch) for codename, v in versions.items()
            for arch in ("amd64", "arm64")]
    done = run([REPO_SCRIPT, "publish"] + debs, env=r.env(TELVARO_REPO_RELEASE="all"), check=False)
    if message:
        assert done.returncode == 1 and re.search(message, done.stderr), done
        assert "nothing was published" in done.stderr and not os.path.exists(os.path.join(r.public, "dists"))
        return
    assert done.returncode == 0, done
    run([REPO_SCRIPT, "promote"], env=r.env(TELVARO_REPO_RELEASE="all"))
    for codename, v in versions.items():
        for suite in (codename + "-testing", codename):
            for arch in ("amd64", "arm64"):
                assert suite_versions(r, suite, arch) == ["%s~deb%su1" % (v, number[codename])], (suite, arch)


@pytest.mark.parametrize("codename", debian_testing())
def test_debian_testing_is_never_published(work, keys, current_debs, codename):
    """Debian testing has no suites in the fleet's repository: repo.sh refuses it, with a usable key,
    before anything is written."""
    r = Repository(tempfile.mkdtemp(prefix="testing-", dir=work), keys)
    done = run([REPO_SCRIPT, "publish", current_debs["amd64"]], env=r.env(TELVARO_REPO_RELEASE=codename), check=False)
    assert done.returncode == 1, done
    assert "is Debian testing" in done.stderr, done.stderr
    assert os.listdir(r.path) == []


def suite_versions(repository, suite, arch):
    with gzip.open(os.path.join(repository.public, "dists", suite, "main", "binary-" + arch, "Packages.gz"), "rt") as f:
        stanzas = f.read()
    assert all(a == arch for a in re.findall(r"^Architecture: (.*)$", stanzas, re.M)), stanzas
    return re.findall(r"^Version: (.*)$", stanzas, re.M)


@pytest.mark.parametrize("state, held", [
    # The previous suite is there, signed and empty, before anything was promoted over a version.
    ("staged", {FLEET: "current", TESTING: "next", PREVIOUS: None}),
    ("promoted", {FLEET: "next", TESTING: "next", PREVIOUS: "current"}),
])
def test_published_tree_holds_only_what_robots_fetch(request, packages, state, held):
    repository = request.getfixturevalue(state)
    assert sorted(os.listdir(repository.public)) == ["dists", "pool", "telvaro.gpg"]
    for suite, version in held.items():
        dist = os.path.join(repository.public, "dists", suite)
        assert {"InRelease", "Release", "Release.gpg"} <= set(os.listdir(dist))
        for arch in ("amd64", "arm64"):
            assert suite_versions(repository, suite, arch) == ([packages[version]] if version else []), (suite, arch)


def _files(tree):
    """Every file of a tree with its contents."""
    found = {}
    for top, _, names in os.walk(tree):
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), tree)] = f.read()
    return found


def _published(repository):
    """repo.sh's record of every package the repository took."""
    with open(os.path.join(repository.db, "published")) as f:
        return f.read()


def _other_contents(work, deb):
    """A package of that version with other contents than the build's."""
    unpacked = tempfile.mkdtemp(prefix="other-", dir=work)
    run(["dpkg-deb", "--raw-extract", deb, unpacked])
    with open(os.path.join(unpacked, "usr", "share", "telvaro", "launch", "telvaro.launch"), "a") as f:
        f.write("<!-- another build -->\n")
    other = unpacked + ".deb"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", unpacked, other])
    return other


def _built_for(work, deb, number):
    """The same package as if built for another release: its version's suffix, Debian `number`'s."""
    unpacked = tempfile.mkdtemp(prefix="release-", dir=work)
    run(["dpkg-deb", "--raw-extract", deb, unpacked])
    control = os.path.join(unpacked, "DEBIAN", "control")
    with open(control) as f:
        fields = re.sub(r"^(Version: .*~deb)\d+(u\d+)$", r"\g<1>%s\2" % number, f.read(), flags=re.M)
    with open(control, "w") as f:
        f.write(fields)
    other = unpacked + ".deb"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", unpacked, other])
    return other


OTHER_RELEASE_NAME = next(codename for codename, _ in releases() if codename != RELEASE)
OTHER_RELEASE = dict(releases())[OTHER_RELEASE_NAME]


# What publishing to the testing suite again does, once it holds the next version and the build
# before it went to the fleet suite: (the package, the suite, the exit status, what is said).
PUBLISH_AGAIN = [
    ("the same build again", lambda work, p: p["next_debs"]["amd64"], 0, None),
    ("the same version, other contents", lambda work, p: _other_contents(work, p["next_debs"]["amd64"]),
     1, r"has had telvaro {next} for amd64 already, with other contents.*make release VERSION=<newer\s+than {next}>"),
    # In the fleet suite it was, but not in the suite it goes to: reprepro alone would take it.
    ("a version had, other contents, in another suite",
     lambda work, p: _other_contents(work, p["current_debs"]["arm64"]),
     1, r"has had telvaro {current} for arm64 already, with other contents.*make release"),
    ("an older version", lambda work, p: p["current_debs"]["amd64"],
     1, re.escape(TESTING) + r" holds telvaro {next} for amd64, newer than {current}.*rolls back"),
    # The next version, but the other release's build: robots of this release never get it.
    ("a build for the other release", lambda work, p: _built_for(work, p["next_debs"]["arm64"], OTHER_RELEASE),
     1, r"is no build for Debian \d+: %s's suites take only its builds" % RELEASE),
]


@pytest.mark.parametrize("deb, status, message", [c[1:] for c in PUBLISH_AGAIN], ids=[c[0] for c in PUBLISH_AGAIN])
def test_a_version_is_published_once(work, staged, packages, deb, status, message):
    r = staged.copy(tempfile.mkdtemp(prefix="again-", dir=work) + "/repo")
    before = _files(r.public), _published(r)
    done = run([REPO_SCRIPT, "publish", deb(work, packages)], env=r.env(), check=False)
    assert done.returncode == status, done
    if message:
        assert re.search(message.format(**packages), done.stderr, re.S), done.stderr
    # Refused or not needed: nothing of the published tree or of the database changes.
    assert (_files(r.public), _published(r)) == before


def test_robot_installs_from_the_fleet_suite_and_not_from_testing(robot_with_current, packages):
    robot = robot_with_current
    assert oct(os.stat(robot.path(KEYRING)).st_mode & 0o7777) == "0o644"
    assert robot.telvaro() == "installed " + packages["current"]
    assert robot.run("dpkg-query", "-W", "-f", "${Architecture}", "telvaro").stdout == \
        robot.run("dpkg", "--print-architecture").stdout.strip()
    assert os.path.islink(robot.path("/usr/bin/telvaro"))
    # The next version is in the testing suite only: the fleet's robot is not offered it.
    done = robot.apt("install", "--simulate", "telvaro=" + packages["next"], check=False)
    assert done.returncode == 100 and "Version '%s' for 'telvaro' was not found" % packages["next"] in done.stderr


def _runs_installed_file(robot, pid):
    """Whether a console runs the file installed now, or one that has been replaced since: by the
    program's mapping, which is there also when the emulator runs it."""
    path = robot.path("/usr/lib/telvaro/telvaro")
    mapped = {m for m in mapped_files(pid, robot.proc()) if m[0].startswith(path)}
    assert mapped, "process %d maps no %s" % (pid, path)
    return mapped == {(path, os.stat(path).st_ino)}


def test_upgrade_under_a_running_console_and_roll_back(robot_to_upgrade, site, promoted, packages, master, record):
    """One console runs through the upgrade and the roll-back to the previous version (as
    README.Debian gives it: by number, from the previous suite, then held), and takes keys
    throughout; the next start is the version installed last."""
    robot = robot_to_upgrade
    site.serve(promoted)
    recorder = record("mode_change")
    c = robot.console(master).start()
    try:
        before = c.terminal_state()
        c.wait_started()
        recorder.wait_connected()
        c.type(b"3")
        assert recorder.wait_count(1, timeout=5) == [ord("3")]

        robot.apt("update")
        upgrade = robot.apt("upgrade")
        assert robot.telvaro() == "installed " + packages["next"], upgrade.stdout + robot.run(
            "apt-cache", "policy", "telvaro").stdout
        # The running console is the old file, replaced under it, and still does its work.
        assert c.running() and not _runs_installed_file(robot, c.proc.pid)
        c.type(b"a")
        assert recorder.wait_count(2, timeout=5) == [ord("3"), ord("a")]

        policy = robot.run("apt-cache", "policy", "telvaro").stdout
        assert re.search(r"^\s+(\*\*\* )?%s " % re.escape(packages["current"]), policy, re.M), policy
        robot.apt("install", "--allow-downgrades", "telvaro=" + packages["current"])
        robot.run("apt-mark", "hold", "telvaro")
        assert robot.telvaro() == "installed " + packages["current"]
        assert robot.run("dpkg", "--verify", "telvaro").stdout == ""
        # Held: the next upgrade leaves it where it was rolled back to.
        robot.apt("upgrade")
        assert robot.telvaro() == "installed " + packages["current"]

        c.type(b"b")
        assert recorder.wait_count(3, timeout=5) == [ord("3"), ord("a"), ord("b")]
        assert c.wait_output(STARTUP + echoes("3ab")) == STARTUP + echoes("3ab")
        assert wait_until(lambda: c.terminal_state() == before, 1.0)
        c.ctrl_c()
        assert c.wait_exit(10) == 0
        assert c.terminal_state() == before
    finally:
        c.stop()

    # The next start is the file installed last, the previous version's.
    c = robot.console(master).start()
    try:
        c.wait_started()
        assert _runs_installed_file(robot, c.proc.pid)
        c.ctrl_c()
        assert c.wait_exit(10) == 0
    finally:
        c.stop()


def _tamper_packages(root):
    # An index that points elsewhere, recompressed as well: apt fetches Packages.gz, and a change
    # to the plain Packages alone would never be read.
    plain = os.path.join(root, "dists", FLEET, "main", "binary-amd64", "Packages")
    with open(plain) as f:
        text = re.sub(r"^SHA256: .", "SHA256: 0", f.read(), flags=re.M)
    with open(plain, "w") as f:
        f.write(text)
    with gzip.open(plain + ".gz", "wt") as f:
        f.write(text)


def _tamper_inrelease(root):
    path = os.path.join(root, "dists", FLEET, "InRelease")
    with open(path) as f:
        text = re.sub(r"^Date: .*$", "Date: Thu, 01 Jan 2037 00:00:00 UTC", f.read(), count=1, flags=re.M)
    with open(path, "w") as f:
        f.write(text)


def _tamper_deb(root, version):
    path = os.path.join(root, "pool", "main", "t", "telvaro", "telvaro_%s_amd64.deb" % version)
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))


def _unsigned(root):
    for name in ("InRelease", "Release.gpg"):
        os.remove(os.path.join(root, "dists", FLEET, name))


# What apt says, on update and on the install of the next version, for each repository it must
# refuse: (update's exit status, its error), (the install's exit status, its error).
NOT_FOUND = r"E: Version '[^']*' for 'telvaro' was not found"
NOT_SIGNED = r"E: The repository 'http://127\.0\.0\.1:\d+ " + FLEET + r" %s' is not signed\."
# Why a signature fails, as each release's apt says it: gpgv on Debian 12, sqv (Sequoia) on 13.
# A release not here fails at once: what its apt says has to be stated.
BAD_SIGNATURE = {
    "bookworm": r"The following signatures were invalid: BADSIG [0-9A-F]{16}[^\n]*\n",
    "trixie": r"OpenPGP signature verification failed: [^\n]*: Sub-process /usr/bin/sqv returned an error code \(1\), "
              r"error message is: Verifying signature: +Message has been manipulated\n",
}[RELEASE]
UNKNOWN_KEY = {
    "bookworm": r"public key is not available: NO_PUBKEY [0-9A-F]{16}\n",
    "trixie": r"OpenPGP signature verification failed: [^\n]*: Sub-process /usr/bin/sqv returned an error code \(1\), "
              r"error message is: Missing key [0-9A-F]{40}, which is needed to verify signature\.\n",
}[RELEASE]
REFUSALS = [
    ("tampered Packages", lambda root, keys, nxt: _tamper_packages(root),
     # Which of its checks apt meets first depends on whether the new index has the old one's size.
     (100, r"E: Failed to fetch http://127\.0\.0\.1:\d+/dists/" + FLEET + r"/main/binary-amd64/Packages\.gz +"
           r"(Hash Sum mismatch|File has unexpected size \(\d+ != \d+\))"), (100, NOT_FOUND)),
    ("tampered InRelease", lambda root, keys, nxt: _tamper_inrelease(root),
     (100, BAD_SIGNATURE + NOT_SIGNED % "InRelease"),
     (100, NOT_FOUND)),
    ("tampered .deb in the pool", lambda root, keys, nxt: _tamper_deb(root, nxt),
     (0, None), (100, r"E: Failed to fetch http://127\.0\.0\.1:\d+/pool/main/t/telvaro/telvaro_[^ ]*_amd64\.deb +"
                      r"Hash Sum mismatch")),
    ("unsigned", lambda root, keys, nxt: _unsigned(root),
     (100, NOT_SIGNED % "Release"), (100, NOT_FOUND)),
    ("signed by another key", lambda root, keys, nxt: keys.sign_release(os.path.join(root, "dists", FLEET),
                                                                        keys.other),
     (100, UNKNOWN_KEY + NOT_SIGNED % "InRelease"), (100, NOT_FOUND)),
]


@pytest.mark.parametrize("tamper, update, install", [case[1:] for case in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_apt_refuses_what_the_fleet_key_did_not_sign(work, robot_with_current, site, promoted, keys, packages,
                                                     tamper, update, install):
    robot = robot_with_current.copy(os.path.join(tempfile.mkdtemp(prefix="refusal-", dir=work), "robot"))
    site.serve(promoted, lambda root: tamper(root, keys, packages["next"]))
    robot.forget_indices()
    archives = robot.path("/var/cache/apt/archives")
    cached = sorted(os.listdir(archives))
    for (status, error), args in ((update, ("update",)), (install, ("install", "telvaro=" + packages["next"]))):
        done = robot.apt(*args, check=False)
        assert done.returncode == status, (args, done.stdout, done.stderr)
        if error:
            assert re.search(error, done.stderr), (args, done.stderr)
    # Nothing installed or changed: the same version, and its files as dpkg installed them.
    assert robot.telvaro() == "installed " + packages["current"]
    assert robot.run("dpkg", "--verify", "telvaro").stdout == ""
    assert sorted(os.listdir(archives)) == cached


def test_piuparts_upgrade_from_the_published_version(work, new_robot, site, staged, packages):
    """piuparts installs the version the fleet suite holds, upgrades it to the next one, then purges it
    and looks for what is left behind."""
    base = new_robot("piuparts-base")
    site.serve(staged)
    base.trust(site, staged)
    scratch = os.path.join(work, "piuparts")
    os.mkdir(scratch)
    done = run(["piuparts", "--existing-chroot", base.root, "--hard-link", "--keep-sources-list",
                "--distribution", FLEET, "--tmpdir", scratch, "--no-install-purge-test",
                packages["next_debs"]["amd64"]], check=False, timeout=900)
    log = done.stdout + done.stderr
    assert done.returncode == 0 and "PASS: All tests." in log, log[-8000:]
    assert re.search(r"telvaro_%s_amd64\.deb" % re.escape(packages["current"]), log), "no upgrade from the archive"


def test_key_lines_printed_and_in_robot_md_make_a_key_that_signs(work):
    """The lines that make repo prints without a key, run as written on a machine that has no
    keyring yet; robot.md's Publishing lines are the same, then make repo."""
    env = {k: v for k, v in os.environ.items() if k not in ("GNUPGHOME", "TELVARO_REPO_KEY")}
    env["HOME"] = tempfile.mkdtemp(prefix="home-", dir=work)
    done = run([REPO_SCRIPT, "check"], env=env, check=False)
    assert done.returncode == 1, done
    printed = [line[2:] for line in done.stderr.splitlines() if line.startswith("  ")]
    documented = robot_md_block("### Publishing")
    assert documented[:len(printed)] == printed and documented[len(printed)] == "make repo", documented
    gnupghome = os.path.join(env["HOME"], ".telvaro-repo-gnupg")
    try:
        script = "set -e; cd %s; %s; scripts/repo.sh check; echo \"$TELVARO_REPO_KEY\"" % (REPO, "; ".join(printed))
        done = run(["bash", "-c", script], env=env, timeout=120)
        assert re.fullmatch(r"[0-9A-F]{40}\n", done.stdout), done.stdout
        assert oct(os.stat(gnupghome).st_mode & 0o777) == "0o700"
    finally:
        for how in ("--kill", "--remove-socketdir"):
            subprocess.run(["gpgconf", how] + (["all"] if how == "--kill" else []), env=dict(env, GNUPGHOME=gnupghome),
                           timeout=30, check=False, stderr=subprocess.DEVNULL)


def test_make_deb_as_a_user_says_at_once_that_it_needs_root(work):
    """As a user who can't become root without a question (no sudo, or sudo that would ask with
    no terminal to ask on), make deb stops before it builds anything, and says why."""
    deb_dir = os.path.join(tempfile.mkdtemp(prefix="user-", dir=work), "deb")
    # A user's checkout: a clone that the user can read, wherever this tree is (root's home, in CI).
    # It is root's: git lists its files for another user only when told that it is safe.
    checkout = tempfile.mkdtemp(prefix="telvaro-user-")
    try:
        os.chmod(checkout, 0o755)
        run(["git", "clone", "-q", REPO, os.path.join(checkout, "telvaro")], timeout=60)
        env = dict(os.environ, HOME=os.path.dirname(deb_dir), GIT_CONFIG_COUNT="1",
                   GIT_CONFIG_KEY_0="safe.directory", GIT_CONFIG_VALUE_0="*")
        done = run(["runuser", "-u", "nobody", "--", "make", "--no-print-directory", "-C",
                    os.path.join(checkout, "telvaro"), "deb", "DEB_DIR=" + deb_dir], env=env, check=False,
                   timeout=60)
    finally:
        shutil.rmtree(checkout)
    assert done.returncode != 0, done
    assert re.search(r"build-deb\.sh: the arm64 package is built in a new arm64 Debian root, which needs root"
                     r".*run it as root.*nothing was built", done.stderr), done.stderr
    assert not os.path.exists(deb_dir)
