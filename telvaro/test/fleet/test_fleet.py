"""The fleet's repository end to end: published and signed by scripts/repo.sh, served over
loopback HTTP, and used by robots that are clean Debian 12 roots: they install from it, upgrade
under a running console, and refuse every repository that is not the one they trust."""

import gzip
import os
import re
import tempfile

import pytest

from harness.console import Console
from harness.output import STARTUP, echoes
from harness.procfs import mapped_files
from harness.paths import REPO
from harness.process import wait_until

from apt_fleet import FLEET, KEYRING, REPO_SCRIPT, TESTING, Repository, run


# A setting of None is left unset.
@pytest.mark.parametrize("setting, message", [
    ({"TELVARO_REPO_KEY": None}, r"no signing key: set TELVARO_REPO_KEY"),
    ({"GNUPGHOME": None}, r"GNUPGHOME is not set"),
    ({"TELVARO_REPO_KEY": "CB1E0EC070C9E66C"}, r"not a fingerprint of 40 hex digits"),
    ({"TELVARO_REPO_KEY": "0123456789ABCDEF0123456789ABCDEF01234567"}, r"holds no secret signing key"),
    ({"GNUPGHOME": os.path.join(REPO, "build")}, r"is inside this tree"),
], ids=["no key", "no GNUPGHOME", "short key id", "key not in GNUPGHOME", "GNUPGHOME in the tree"])
def test_without_a_usable_key_nothing_is_published(work, keys, packages, setting, message):
    r = Repository(tempfile.mkdtemp(prefix="unsigned-", dir=work), keys)
    env = {k: v for k, v in r.env(**setting).items() if v is not None}
    done = run([REPO_SCRIPT, "publish", packages["current_debs"]["amd64"]], env=env, check=False)
    assert done.returncode == 1, done
    assert re.search(message, done.stderr), done.stderr
    assert "GNUPGHOME" in done.stderr and "TELVARO_REPO_KEY" in done.stderr
    assert os.listdir(r.path) == []


def test_published_tree_holds_only_what_robots_fetch(staged, packages):
    assert sorted(os.listdir(staged.public)) == ["dists", "pool", "telvaro.gpg"]
    for suite, version in ((FLEET, packages["current"]), (TESTING, packages["next"])):
        dist = os.path.join(staged.public, "dists", suite)
        assert {"InRelease", "Release", "Release.gpg"} <= set(os.listdir(dist))
        for arch in ("amd64", "arm64"):
            with gzip.open(os.path.join(dist, "main", "binary-" + arch, "Packages.gz"), "rt") as f:
                stanzas = f.read()
            assert re.findall(r"^Version: (.*)$", stanzas, re.M) == [version], (suite, arch, stanzas)
            assert "\nArchitecture: %s\n" % arch in stanzas


def test_robot_installs_from_the_fleet_suite_and_not_from_testing(robot_with_current, packages):
    robot = robot_with_current
    assert oct(os.stat(robot.path(KEYRING)).st_mode & 0o7777) == "0o644"
    assert robot.telvaro() == "installed " + packages["current"]
    assert robot.run("dpkg-query", "-W", "-f", "${Architecture}", "telvaro").stdout == \
        robot.run("dpkg", "--print-architecture").stdout.strip()
    assert os.path.islink(robot.path("/usr/bin/telvaro"))
    # The next version is in bookworm-testing only: the fleet's robot is not offered it.
    done = robot.apt("install", "--simulate", "telvaro=" + packages["next"], check=False)
    assert done.returncode == 100 and "Version '%s' for 'telvaro' was not found" % packages["next"] in done.stderr


def _runs_installed_file(robot, pid):
    """Whether a console runs the file installed now, or one that has been replaced since: by the
    program's mapping, which is there also when the emulator runs it."""
    path = robot.path("/usr/lib/telvaro/telvaro")
    mapped = {m for m in mapped_files(pid, robot.proc()) if m[0].startswith(path)}
    assert mapped, "process %d maps no %s" % (pid, path)
    return mapped == {(path, os.stat(path).st_ino)}


def _console(master, robot):
    return Console(master, command=["chroot", robot.root, "telvaro"], env={"ROS_HOME": "/tmp", "ROS_LOG_DIR": "/tmp"})


def test_upgrade_under_a_running_console(robot_to_upgrade, site, promoted, packages, master, record):
    robot = robot_to_upgrade
    site.serve(promoted)
    recorder = record("mode_change")
    c = _console(master, robot).start()
    try:
        before = c.terminal_state()
        c.wait_started()
        recorder.wait_connected()
        c.type(b"3")
        assert recorder.wait_count(1, timeout=5) == [ord("3")]

        robot.apt("update")
        robot.apt("upgrade")
        assert robot.telvaro() == "installed " + packages["next"]

        # The running console is the old file, replaced under it, and still does its work.
        assert c.running() and not _runs_installed_file(robot, c.proc.pid)
        c.type(b"a")
        assert recorder.wait_count(2, timeout=5) == [ord("3"), ord("a")]
        assert c.wait_output(STARTUP + echoes("3a")) == STARTUP + echoes("3a")
        assert wait_until(lambda: c.terminal_state() == before, 1.0)
        c.ctrl_c()
        assert c.wait_exit(10) == 0
        assert c.terminal_state() == before
    finally:
        c.stop()

    # The next start is the new version's file.
    c = _console(master, robot).start()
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
NOT_SIGNED = r"E: The repository 'http://127\.0\.0\.1:\d+ bookworm %s' is not signed\."
REFUSALS = [
    ("tampered Packages", lambda root, keys, nxt: _tamper_packages(root),
     # Which of its checks apt meets first depends on whether the new index has the old one's size.
     (100, r"E: Failed to fetch http://127\.0\.0\.1:\d+/dists/bookworm/main/binary-amd64/Packages\.gz +"
           r"(Hash Sum mismatch|File has unexpected size \(\d+ != \d+\))"), (100, NOT_FOUND)),
    ("tampered InRelease", lambda root, keys, nxt: _tamper_inrelease(root),
     (100, r"The following signatures were invalid: BADSIG [0-9A-F]{16}[^\n]*\n" + NOT_SIGNED % "InRelease"),
     (100, NOT_FOUND)),
    ("tampered .deb in the pool", lambda root, keys, nxt: _tamper_deb(root, nxt),
     (0, None), (100, r"E: Failed to fetch http://127\.0\.0\.1:\d+/pool/main/t/telvaro/telvaro_[^ ]*_amd64\.deb +"
                      r"Hash Sum mismatch")),
    ("unsigned", lambda root, keys, nxt: _unsigned(root),
     (100, NOT_SIGNED % "Release"), (100, NOT_FOUND)),
    ("signed by another key", lambda root, keys, nxt: keys.sign_release(os.path.join(root, "dists", FLEET),
                                                                        keys.other),
     (100, r"public key is not available: NO_PUBKEY [0-9A-F]{16}\n" + NOT_SIGNED % "InRelease"), (100, NOT_FOUND)),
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
    """piuparts installs the version bookworm holds, upgrades it to the next one, then purges it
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
