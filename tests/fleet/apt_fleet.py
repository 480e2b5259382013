"""The parts of the fleet's tests: a signing key made for the run, the repository published
with scripts/repo.sh, a loopback HTTP server, and robots that are clean Debian roots of their own,
entered with chroot."""

import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import urllib.request

from harness.console import Console
from harness.paths import REPO
from harness.process import ROS_PYTHON, free_port, stop_process, wait_until


REPO_SCRIPT = os.path.join(REPO, "scripts", "repo.sh")
LIB, ROBOT_LIB = os.path.join(REPO, "scripts", "lib.sh"), "/run/telvaro-lib.sh"
KEYRING = "/etc/apt/keyrings/telvaro.gpg"
ROBOT_MD = os.path.join(REPO, "telvaro", "doc", "robot.md")


def this_release():
    """This machine's Debian release (its codename): the packages built here are its, and so are the
    robots and the suites they follow."""
    with open("/etc/os-release") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)["VERSION_CODENAME"].strip('"')


RELEASE = this_release()
FLEET, TESTING, PREVIOUS = RELEASE, RELEASE + "-testing", RELEASE + "-previous"


def run(cmd, timeout=600, check=True, **kwargs):
    """A command's CompletedProcess, stdout and stderr as text, the failure's output in the error."""
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (cmd, done.returncode, done.stdout, done.stderr))
    return done


def _known_releases():
    with open(os.path.join(REPO, "scripts", "releases")) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


def releases():
    """The supported Debian releases, oldest first (scripts/releases, without Debian testing, which has
    no suites in the fleet's repository): (codename, number) each."""
    return [tuple(fields) for fields in _known_releases() if len(fields) == 2]


def debian_testing():
    """The codenames that scripts/releases marks as Debian testing: built and tested, never published."""
    return [fields[0] for fields in _known_releases() if fields[2:] == ["testing"]]


def release_before(release):
    """The release before `release` (its machines move to it), or None for the oldest."""
    names = [codename for codename, _ in releases()]
    at = names.index(release)
    return names[at - 1] if at else None


def robot_md_block(heading):
    """The lines of robot.md's first indented block after `heading` (its whole line, "### Publishing"),
    as they are typed: without the indent and a trailing comment."""
    with open(ROBOT_MD) as f:
        parts = f.read().split("\n%s\n" % heading)
    assert len(parts) == 2, "robot.md has %d headings %r" % (len(parts) - 1, heading)
    block = re.search(r"((?:^    .*\n)+)", parts[1], re.M).group(1)
    return [re.sub(r"\s+# .*$", "", line[4:]) for line in block.splitlines()]


def package_version(release=RELEASE):
    """The version of this tree's build for a release (this machine's unless named)."""
    return run([os.path.join(REPO, "scripts", "version.sh"), "--build", release], timeout=60).stdout.strip()


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field], timeout=60).stdout.strip()


class Keys:
    """A scratch GNUPGHOME with the repository's signing key and another one nobody trusts."""

    def __init__(self, home):
        self.home = home
        os.mkdir(home, 0o700)
        self.env = dict(os.environ, GNUPGHOME=home)
        self.fleet = self._make("telvaro fleet repository (test) <fleet@example.invalid>")
        self.other = self._make("someone else (test) <other@example.invalid>")

    def _make(self, uid):
        run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "1d"],
            env=self.env, timeout=60)
        listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", uid], env=self.env).stdout
        return re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)

    def sign_release(self, dist, key):
        """Signs a suite's Release again, as InRelease and Release.gpg, with `key`."""
        release = os.path.join(dist, "Release")
        for how, name in (("--clearsign", "InRelease"), ("--detach-sign", "Release.gpg")):
            run(["gpg", "--batch", "--yes", "--quiet", "--local-user", key, how, "-o",
                 os.path.join(dist, name), release], env=self.env)

    def daemons(self):
        """The processes that gpg started for this keyring (gpg-agent, keyboxd): each is given it
        as --homedir."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if self.home in args:
                found.append(" ".join(args).strip())
        return found

    def stop_daemons(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, timeout=30, check=False)
        assert wait_until(lambda: not self.daemons(), 10), self.daemons()

    def close(self):
        # The agent that signing started, and its socket directory, go with the keys.
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, timeout=30, check=False)
        subprocess.run(["gpgconf", "--remove-socketdir"], env=self.env, timeout=30, check=False,
                       stderr=subprocess.DEVNULL)


class Repository:
    """One published repository: scripts/repo.sh's output (`public`) and database (`db`)."""

    def __init__(self, path, keys):
        self.path = path
        self.public = os.path.join(path, "public")
        self.db = os.path.join(path, "db")
        self.keys = keys

    def env(self, **extra):
        env = dict(self.keys.env, TELVARO_REPO_KEY=self.keys.fleet, TELVARO_REPO_DIR=self.public,
                   TELVARO_REPO_DB=self.db)
        env.update(extra)
        return env

    def repo_sh(self, *args, **extra_env):
        return run([REPO_SCRIPT] + list(args), env=self.env(**extra_env), timeout=120)

    def copy(self, path):
        shutil.copytree(self.path, path, symlinks=True)
        return Repository(path, self.keys)

    def key_sha256(self):
        with open(os.path.join(self.public, "telvaro.gpg"), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


class Site:
    """python3 -m http.server on a free loopback port, serving one directory that serve() fills."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.proc = subprocess.Popen([ROS_PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
                                      str(self.port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(self._answers, 15, 0.1):
            self.stop()
            raise RuntimeError("http.server on port %d did not answer" % self.port)

    def _answers(self):
        try:
            with urllib.request.urlopen(self.url, timeout=2):
                return True
        except OSError:
            return self.proc.poll() is not None and None

    def serve(self, repository, tamper=None):
        """Serves a copy of the repository's published tree, changed by tamper(copy) if given."""
        shutil.rmtree(self.root)
        # Each file as new as its being served: apt asks with If-Modified-Since, and a repository
        # made before the robot last fetched would be "not modified" to it.
        shutil.copytree(repository.public, self.root, symlinks=True, copy_function=shutil.copy)
        if tamper is not None:
            tamper(self.root)

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)


class Robot:
    """A robot: a root of this machine's Debian release, its commands run in it with chroot."""

    def __init__(self, root):
        self.root = root

    def run(self, *cmd, check=True, timeout=600):
        return run(["chroot", self.root, "env", "DEBIAN_FRONTEND=noninteractive"] + list(cmd),
                   check=check, timeout=timeout)

    def apt(self, *args, check=True):
        """apt-get in the robot, as every apt call of the project runs it (scripts/lib.sh)."""
        shutil.copyfile(LIB, self.path(ROBOT_LIB))
        return self.run("bash", "-c", '. "$0" && apt_get "$@"', ROBOT_LIB, "-q", "--no-install-recommends", *args,
                        check=check)

    def trust(self, site, repository, release=RELEASE):
        """The robot's lines before the install: the key, checked against the hash the
        publisher gives, and the source lines that trust that key for this repository alone: the
        fleet's suite of the robot's release (this machine's unless named), and the previous one
        to roll back to."""
        self.run("/usr/lib/apt/apt-helper", "download-file", site.url + "telvaro.gpg", KEYRING,
                 "SHA256:" + repository.key_sha256())
        self.run("chmod", "0644", KEYRING)
        with open(self.path("/etc/apt/sources.list.d/telvaro.list"), "w") as f:
            for suite in (release, release + "-previous"):
                f.write("deb [signed-by=%s] %s %s main\n" % (KEYRING, site.url, suite))

    def console(self, master):
        """The robot's installed console, started by name as an operator starts it, on `master`."""
        return Console(master, command=["chroot", self.root, "telvaro"],
                       env={"ROS_HOME": "/tmp", "ROS_LOG_DIR": "/tmp"})

    def telvaro(self):
        """dpkg's status and version of telvaro ("not-installed" when it never was)."""
        done = self.run("dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", "telvaro", check=False)
        return done.stdout if done.returncode == 0 else "not-installed"

    def forget_indices(self):
        # apt fetches nothing again while InRelease is unchanged: without the old lists, every
        # index of this update is the one served now.
        for name in glob.glob(self.path("/var/lib/apt/lists/*127.0.0.1*")):
            os.remove(name)

    def proc(self):
        """/proc for this process's children: under scripts/arm64-root.sh --outside this process
        is in a PID namespace of its own, whose /proc is mounted in the robot only."""
        return "/proc" if os.readlink("/proc/self") == str(os.getpid()) else self.path("/proc")

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def copy(self, root):
        run(["cp", "-a", self.root, root], timeout=300)
        return Robot(root)
