#!/usr/bin/env bash
# The fleet's client library of a release as a robot gets it: in a new root of the release, what
# make deps installs (Debian's ROS, its client library among it), then make ros-comm's packages
# installed over it with apt (every package of the build that is installed there, and every
# library), then make test-ros-comm run there against the installed library: the console, built in
# the root against Debian's headers, faces the probes on the fleet's libraries, and abidiff
# compares them with Debian's build. Runs on a copy of the tree's files (tracked and new, not
# ignored) with the release's packages from build/ros-comm/RELEASE/ARCH/.
#
#   scripts/test-ros-comm-root.sh [--release CODENAME]   (default this machine's)
#
# Needs root (scripts/arm64-root.sh): through sudo when run as another user.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
synopsis="$0 [--release CODENAME]"
release=$(this_release)
if [ "${1:-}" = --release ]; then
  [ $# -eq 2 ] || usage "$synopsis"
  release=$2
  shift 2
fi
[ $# -eq 0 ] || usage "$synopsis"
release_check "$release"
arch=$(dpkg --print-architecture)
tree=$(cd "$(dirname "$0")/.." && pwd)
packages=$tree/build/ros-comm/$release/$arch
compgen -G "$packages/*.deb" >/dev/null || die "no packages in $packages: make ros-comm RELEASE=$release builds them"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

work=$tree/build/ros-comm/$release/test-root
rm -rf "$work"
mkdir -p "$work/telvaro/build/ros-comm/$release"
(cd "$tree" && git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf -) |
  tar -x -C "$work/telvaro"
cp -r "$packages" "$work/telvaro/build/ros-comm/$release/"
start=$SECONDS
status=0
"${sudo[@]}" "$tree/scripts/arm64-root.sh" --release "$release" --arch "$arch" --include make,sudo,ca-certificates \
  --bind "$work" "$work/telvaro/libexec/test-ros-comm-root.sh" "$(id -u):$(id -g)" "$work" || status=$?
rm -rf "$work"
echo "$me: exit $status after $((SECONDS - start)) s" >&2
exit "$status"
