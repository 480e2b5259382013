#!/usr/bin/env bash
# Builds the console's Debian package for one architecture with dpkg-buildpackage -us -uc -b, as a
# Debian buildd does: natively, on this machine for its own architecture, in a new arm64 Debian 12
# root (scripts/arm64-root.sh) for the robot's. The build runs on a copy of the tree's files
# (tracked and new, not ignored), and leaves OUTDIR/telvaro_<version>_<arch>.deb and the source
# package (telvaro_<version>.dsc and .tar.xz), for lintian and autopkgtest.
#
#   scripts/build-deb.sh ARCH OUTDIR
#
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES are passed on (nocheck skips the tests).
set -euo pipefail

me="build-deb.sh"
if [ $# -ne 2 ]; then
  echo "usage: $0 ARCH OUTDIR   (ARCH: $(dpkg --print-architecture) or arm64)" >&2
  exit 2
fi
arch=$1
cd "$(dirname "$0")/.."
mkdir -p "$2"
out=$(realpath "$2")
native=$(dpkg --print-architecture)
case "$arch" in
  "$native"|arm64) ;;
  *) echo "$me: no build for $arch here" >&2; exit 2 ;;
esac

work=$out/src-$arch
rm -rf "$work"
mkdir -p "$work/telvaro"
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - |
  tar -x -C "$work/telvaro"

# Here the build dependencies are make deps' (dpkg-buildpackage names any that is missing); in
# the arm64 root, apt's build-dep installs them from the control file.
opts=${DEB_BUILD_OPTIONS:-} profiles=${DEB_BUILD_PROFILES:-}
case " $opts " in *" nocheck "*) profiles="${profiles:+$profiles,}nocheck" ;; esac
build=(env DEB_BUILD_OPTIONS="$opts" DEB_BUILD_PROFILES="$profiles" dpkg-buildpackage -us -uc -b)
# shellcheck disable=SC2016  # expanded by the shell inside
deps='. scripts/lib.sh && apt_get update -q >/dev/null &&
  apt_get build-dep -q --no-install-recommends ${1:+-P "$1"} ./ >/dev/null'

start=$SECONDS
(cd "$work" && dpkg-source -b telvaro >/dev/null)
if [ "$arch" = "$native" ]; then
  (cd "$work/telvaro" && "${build[@]}")
else
  # shellcheck disable=SC2016  # expanded by the shell inside
  scripts/arm64-root.sh --include build-essential --bind "$work" \
    bash -c "cd $work/telvaro && $deps"' && "${@:2}"' deps "$profiles" "${build[@]}"
fi
version=$(cd "$work/telvaro" && dpkg-parsechangelog -S Version)
deb=$out/telvaro_${version}_$arch.deb
mv "$work/telvaro_${version}_$arch.deb" "$deb"
mv "$work"/telvaro_"$version".{dsc,tar.xz} "$out/"
rm -rf "$work"
echo "$me: $deb built in $((SECONDS - start)) s" >&2
echo "$deb"
