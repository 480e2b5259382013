#!/usr/bin/env bash
# Tests a built package where only it, its Depends and its tests' declared dependencies are: a new
# Debian 12 root of the package's architecture (scripts/arm64-root.sh; the arm64 one runs under
# the emulator, the robot's own system), in which nothing was ever built. There:
#   - piuparts installs and purges the package in a minbase root, and fails on anything left
#     behind (this machine's architecture);
#   - autopkgtest installs it, and runs debian/tests from the source package: on this machine's
#     architecture all of them, the package's own tests and the end-to-end suite against the
#     installed console, with the root's own master and peers; on arm64 the package's own tests
#     (the console with its Depends alone; its contents, pages and manual page; the console from
#     PATH and through roslaunch), with the root's own master and peers, all emulated; rosrun
#     only here, as rosbash brings catkin, cmake and a compiler, some 90 packages more to
#     install under the emulator, to run a shell script that is the same on both;
#   - arm64: then the end-to-end suite of this tree against the root's installed console, copied
#     out with the libraries the root's loader resolves for it, the console alone emulated, with
#     this machine's master, peers and native pose publisher (make build's), as make test-arm64
#     runs it. The loader is run by name rather than through the emulator's -L prefix, which
#     would send the console's own files (/dev/null among them) into the root.
# Any test that fails or is skipped fails this.
#
#   scripts/test-deb.sh DEB DSC
set -euo pipefail

me=test-deb.sh
if [ $# -ne 2 ]; then
  echo "usage: $0 DEB DSC   (a built telvaro_<version>_<arch>.deb and its source package)" >&2
  exit 2
fi
deb=$(realpath "$1") dsc=$(realpath "$2")
cd "$(dirname "$0")/.."
arch=$(dpkg-deb -f "$deb" Architecture)
scripts/install-deps.sh deb-test

# piuparts as root on this machine, in a mount and PID namespace of its own that goes with this
# script (it makes device nodes, which no user namespace may): a minbase root, the package
# installed and purged, anything left behind a failure. For this machine's architecture.
piuparts_check() {
  local scratch status=0 start=$SECONDS sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  scratch=$(mktemp -d /var/tmp/telvaro-piuparts.XXXXXX)
  # shellcheck disable=SC2064  # this scratch directory, whatever the exit
  trap "rm -rf --one-file-system '$scratch'" EXIT
  # shellcheck disable=SC2016  # expanded by the shell inside
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child -- bash -c '
    set -euo pipefail
    scratch=$1 deb=$2
    shift 2
    mount -t tmpfs tmpfs "$scratch"
    mmdebstrap --quiet --variant=minbase bookworm "$scratch/base.tar.gz" "$@"
    mkdir "$scratch/tmp"
    piuparts --tmpdir "$scratch/tmp" --basetgz "$scratch/base.tar.gz" --keep-sources-list \
      --distribution bookworm --no-upgrade-test "$deb" >"$scratch/piuparts.log" 2>&1 || {
      grep -v " DEBUG: " "$scratch/piuparts.log" | tail -n 60 >&2; exit 1; }
    grep -E " (PASS|INFO): " "$scratch/piuparts.log" | tail -n 5 >&2
  ' bash "$scratch" "$deb" "${sources[@]}" || status=$?
  rm -rf --one-file-system "$scratch"
  echo "piuparts: install and purge $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s" >&2
  return $status
}
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  piuparts_check || { echo "$me: $deb FAILED" >&2; exit 1; }
fi

# shellcheck disable=SC2016  # expanded by the shell inside
check='
  set -euo pipefail
  deb=$1 dsc=$2 arch=$3 console=$4 lib=$5
  start=$SECONDS
  status=0
  # The source unpacked here: the testbed then needs no dpkg-dev to unpack it.
  source=$(mktemp -d)
  trap "rm -rf \"$source\"" EXIT
  dpkg-source --no-check -x "$dsc" "$source/telvaro" >/dev/null
  tests=()
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    tests=(--test-name=starts --test-name=package)
    echo "NOT RUN on $arch: the tests rosrun (rosbash under the emulator), suite and flood (run below, on this machine against the root'"'"'s console)" >&2
  fi
  # The testbed'"'"'s apt-get update as every apt call of the project runs it (scripts/lib.sh).
  autopkgtest --copy="$lib:/run/telvaro-lib.sh" \
    --setup-commands="bash -c '"'"'. /run/telvaro-lib.sh && apt_get update -q'"'"'" \
    --env=TELVARO_NO_SKIPS=1 "${tests[@]}" "$deb" "$source/telvaro/" -- chroot "$TELVARO_ROOT" || status=$?
  # 2: a test was skipped, which counts as a failure here.
  echo "autopkgtest: exit $status after $((SECONDS - start)) s" >&2
  [ "$status" -eq 0 ] && [ ${#tests[@]} -gt 0 ] || exit "$status"
  # The installed console and the libraries that the root'"'"'s loader resolves for it, as they are.
  chroot "$TELVARO_ROOT" ldd /usr/lib/telvaro/telvaro |
    sed -n "s:.* => \(/[^ ]*\) .*:\1:p; s:^[[:space:]]*\(/[^ ]*ld-linux[^ ]*\) .*:\1:p" |
    while read -r lib; do
      cp "$TELVARO_ROOT$(chroot "$TELVARO_ROOT" readlink -f "$lib")" "$console/${lib##*/}"
    done
  cp "$TELVARO_ROOT/usr/lib/telvaro/telvaro" "$console/"
'
# The console of the arm64 root, copied out: the suite then runs on this machine, outside the
# root's user namespace, in which no network namespace of the several-hosts cases can be entered.
console=$(mktemp -d)
trap 'rm -rf "$console"' EXIT
scripts/arm64-root.sh --arch "$arch" --outside \
  bash -c "$check" check "$deb" "$dsc" "$arch" "$console" "$PWD/scripts/lib.sh" || { echo "$me: $deb FAILED" >&2; exit 1; }
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  loader=$(find "$console" -name "ld-linux-*" -print -quit)
  if [ -z "$loader" ] || [ ! -x "$console/telvaro" ]; then
    echo "$me: the root's console was not copied out" >&2
    exit 1
  fi
  start=$SECONDS
  status=0
  TELVARO_COMMAND="qemu-aarch64-static $loader --library-path $console $console/telvaro" \
    /usr/bin/python3 -m pytest -p no:cacheprovider -v telvaro/test || status=$?
  echo "the suite against the $arch root's console: exit $status after $((SECONDS - start)) s" >&2
  [ "$status" -eq 0 ] || { echo "$me: $deb FAILED" >&2; exit 1; }
fi
echo "$me: $deb passed" >&2
