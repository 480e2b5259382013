#!/usr/bin/env bash
# Tests a built package where only it, its Depends and its tests' declared dependencies are: a new
# root of this machine's Debian release and the package's architecture (scripts/arm64-root.sh; the arm64 one runs under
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

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || usage "$0 DEB DSC   (a built telvaro_<version>_<arch>.deb and its source package)"
deb=$(realpath "$1") dsc=$(realpath "$2")
cd "$(dirname "$0")/.."
arch=$(dpkg-deb -f "$deb" Architecture)
scripts/install-deps.sh deb-test

# piuparts as root on this machine, in a mount and PID namespace of its own that goes with this
# script (it makes device nodes, which no user namespace may): a minbase root, the package
# installed and purged, anything left behind a failure. For this machine's architecture.
piuparts_check() {
  local scratch status=0 start=$SECONDS sources=()
  apt_sources sources
  scratch=$(mktemp -d /var/tmp/telvaro-piuparts.XXXXXX)
  # shellcheck disable=SC2064  # this scratch directory, whatever the exit
  trap "rm -rf --one-file-system '$scratch'" EXIT
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child -- \
    "$telvaro_libexec/test-deb-piuparts.sh" "$scratch" "$deb" "$(this_release)" "${sources[@]}" || status=$?
  rm -rf --one-file-system "$scratch"
  echo "piuparts: install and purge $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s" >&2
  return $status
}
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  piuparts_check || die "$deb FAILED"
fi

# The console of the arm64 root, copied out: the suite then runs on this machine, outside the
# root's user namespace, in which no network namespace of the several-hosts cases can be entered.
console=$(mktemp -d)
trap 'rm -rf "$console"' EXIT
scripts/arm64-root.sh --arch "$arch" --outside "$telvaro_libexec/test-deb-root.sh" "$deb" "$dsc" "$arch" "$console" ||
  die "$deb FAILED"
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  loader=$(find "$console" -name "ld-linux-*" -print -quit)
  { [ -n "$loader" ] && [ -x "$console/telvaro" ]; } || die "the root's console was not copied out"
  start=$SECONDS
  status=0
  TELVARO_COMMAND="$(arm64_emulator) $loader --library-path $console $console/telvaro" \
    /usr/bin/python3 -m pytest -p no:cacheprovider -v telvaro/test || status=$?
  echo "the suite against the $arch root's console: exit $status after $((SECONDS - start)) s" >&2
  [ "$status" -eq 0 ] || die "$deb FAILED"
fi
echo "$me: $deb passed" >&2
