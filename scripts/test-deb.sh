#!/usr/bin/env bash
# Tests a built package where only it, its Depends and its tests' declared dependencies are: a new
# Debian 12 root of the package's architecture (scripts/arm64-root.sh; the arm64 one runs under
# the emulator, the robot's own system), in which nothing was ever built. There:
#   - piuparts installs and purges the package in a copy of the root, and fails on anything left
#     behind (this machine's architecture);
#   - autopkgtest installs it, and runs debian/tests from the source package: the package's own
#     tests and the end-to-end suite against the installed console, with the root's own master
#     and peers.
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

# shellcheck disable=SC2016  # expanded by the shell inside
check='
  set -euo pipefail
  deb=$1 dsc=$2 arch=$3
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    start=$SECONDS
    piuparts --existing-chroot "$TELVARO_ROOT" --keep-sources-list --distribution bookworm \
      --no-upgrade-test "$deb" \
      >"$TELVARO_ROOT.piuparts.log" 2>&1 || {
      tail -n 60 "$TELVARO_ROOT.piuparts.log" >&2; echo "piuparts: FAILED" >&2; exit 1; }
    grep -E "^[0-9:.]+ PASS:" "$TELVARO_ROOT.piuparts.log" >&2 || true
    echo "piuparts: install and purge passed in $((SECONDS - start)) s" >&2
  fi
  start=$SECONDS
  status=0
  autopkgtest --env=TELVARO_NO_SKIPS=1 "$deb" "$dsc" -- chroot "$TELVARO_ROOT" || status=$?
  # 2: a test was skipped, which counts as a failure here.
  echo "autopkgtest: exit $status after $((SECONDS - start)) s" >&2
  exit "$status"
'
scripts/arm64-root.sh --arch "$arch" --outside \
  bash -c "$check" check "$deb" "$dsc" "$arch" || { echo "$me: $deb FAILED" >&2; exit 1; }
echo "$me: $deb passed" >&2
