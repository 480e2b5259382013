#!/usr/bin/env bash
# test-deb.sh's run beside the package's root (arm64-root.sh --outside, the root in
# TELVARO_ROOT): autopkgtest installs the package there and runs debian/tests; for another
# architecture than this machine's, the installed console and the libraries that the root's
# loader resolves for it are then copied to CONSOLE_DIR. Never run by hand.
#
#   test-deb-root.sh DEB DSC ARCH CONSOLE_DIR
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -eq 4 ] || usage "$0 DEB DSC ARCH CONSOLE_DIR   (run by test-deb.sh)"
deb=$1 dsc=$2 arch=$3 console=$4
start=$SECONDS
status=0
# The source unpacked here: the testbed then needs no dpkg-dev to unpack it.
source=$(mktemp -d)
trap 'rm -rf "$source"' EXIT
dpkg-source --no-check -x "$dsc" "$source/telvaro" >/dev/null
tests=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  tests=(--test-name=starts --test-name=package)
  echo "NOT RUN on $arch: the tests rosrun (rosbash under the emulator), suite and flood (run below, on this machine against the root's console)" >&2
fi
# The testbed's apt-get update as every apt call of the project runs it (scripts/lib.sh).
# shellcheck disable=SC2016  # expanded in the testbed
autopkgtest --copy="$telvaro_lib:/run/telvaro-lib.sh" \
  --setup-commands='bash -c ". /run/telvaro-lib.sh && apt_get update -q"' \
  --env=TELVARO_NO_SKIPS=1 "${tests[@]}" "$deb" "$source/telvaro/" -- chroot "$TELVARO_ROOT" || status=$?
# 2: a test was skipped, which counts as a failure here.
echo "autopkgtest: exit $status after $((SECONDS - start)) s" >&2
[ "$status" -eq 0 ] && [ ${#tests[@]} -gt 0 ] || exit "$status"
# The installed console and the libraries that the root's loader resolves for it, as they are.
chroot "$TELVARO_ROOT" ldd /usr/lib/telvaro/telvaro |
  sed -n 's:.* => \(/[^ ]*\) .*:\1:p; s:^[[:space:]]*\(/[^ ]*ld-linux[^ ]*\) .*:\1:p' |
  while read -r path; do
    cp "$TELVARO_ROOT$(chroot "$TELVARO_ROOT" readlink -f "$path")" "$console/${path##*/}"
  done
cp "$TELVARO_ROOT/usr/lib/telvaro/telvaro" "$console/"
