#!/usr/bin/env bash
# Builds the console's Debian package for one architecture with dpkg-buildpackage -us -uc -b, as a
# Debian buildd does: natively, on this machine for its own architecture and release, else in a
# new root of the release and architecture (scripts/arm64-root.sh; arm64 runs emulated). The
# release is this machine's unless --release names another. The build runs on a copy
# of the tree's files (tracked and new, not ignored), in which dch --local gives it the release's
# version (scripts/version.sh --build: 0.2.0~deb13u1 on Debian 13), and leaves
# OUTDIR/telvaro_<version>_<arch>.deb and the source package (telvaro_<version>.dsc and .tar.xz),
# for lintian and autopkgtest.
#
#   scripts/build-deb.sh [--release CODENAME] ARCH OUTDIR
#   scripts/build-deb.sh --check ARCH   only checks that ARCH's build can run here
#
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES are passed on (nocheck skips the tests). A root
# needs root: it goes through sudo when this runs as another user, as every install does.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# Whether sudo will run the arm64 root: asked now, when a terminal is there, rather than when the
# amd64 build is done.
# can_build ARCH [CODENAME]
can_build() {
  { [ "$1" != "$(dpkg --print-architecture)" ] || [ "${2:-$(this_release)}" != "$(this_release)" ]; } &&
    [ ${#sudo[@]} -gt 0 ] || return 0
  local why="the $1 package is built in a new $1 Debian root, which needs root"
  command -v sudo >/dev/null || die "$why, and sudo is not installed: run it as root; nothing was built"
  sudo -n true 2>/dev/null && return 0
  if [ -t 0 ]; then
    echo "$me: $why: sudo asks for your password now" >&2
    sudo -v && return 0
  fi
  die "$why: run it as root, or as a user with sudo rights$([ -t 0 ] || echo " (sudo asks for a password, and there is no terminal to ask on)"); nothing was built"
}
if [ "${1:-}" = --check ]; then
  [ $# -eq 2 ] || usage "$0 --check ARCH"
  can_build "$2"
  exit
fi
release=$(this_release)
if [ "${1:-}" = --release ]; then
  [ $# -ge 2 ] || usage "$0 [--release CODENAME] ARCH OUTDIR"
  release=$2
  shift 2
  release_check "$release"
fi
[ $# -eq 2 ] || usage "$0 [--release CODENAME] ARCH OUTDIR   (ARCH: $(dpkg --print-architecture) or arm64)"
arch=$1
cd "$(dirname "$0")/.."
mkdir -p "$2"
out=$(realpath "$2")
native=$(dpkg --print-architecture)
case "$arch" in
  "$native"|arm64) ;;
  *) die --status 2 "no build for $arch here" ;;
esac

work=$out/src-$arch
rm -rf "$work"
mkdir -p "$work/telvaro"
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - |
  tar -x -C "$work/telvaro"
# The build's own entry, for this release, in the copy alone: one source, a build for each
# release, each with a version of its own. It sorts before the source's version, as Debian's
# builds of one version for an older release do (--force-bad-version lets dch write it).
version=$("$work/telvaro/scripts/version.sh" --build "$release")
maintainer=$(sed -n 's/^Maintainer: *//p' debian/control)
email=${maintainer##*<}
(cd "$work/telvaro" &&
  DEBFULLNAME=${maintainer% <*} DEBEMAIL=${email%>} \
  dch --changelog debian/changelog --no-multimaint --force-bad-version --newversion "$version" --distribution "$release" \
    --force-distribution -- "Built for Debian $(release_number "$release") ($release)." 2>/dev/null)
[ "$("$work/telvaro/scripts/version.sh")" = "$version" ] || die "the build's changelog entry did not take $version"

# Here the build dependencies are make deps' (dpkg-buildpackage names any that is missing); in
# the arm64 root, apt's build-dep installs them from the control file.
opts=${DEB_BUILD_OPTIONS:-} profiles=${DEB_BUILD_PROFILES:-}
case " $opts " in *" nocheck "*) profiles="${profiles:+$profiles,}nocheck" ;; esac
build=(env DEB_BUILD_OPTIONS="$opts" DEB_BUILD_PROFILES="$profiles" dpkg-buildpackage -us -uc -b)

start=$SECONDS
(cd "$work" && dpkg-source -b telvaro >/dev/null)
if [ "$arch" = "$native" ] && [ "$release" = "$(this_release)" ]; then
  (cd "$work/telvaro" && "${build[@]}")
else
  can_build "$arch" "$release"
  # What the root's build leaves is this user's (build-deb-root.sh).
  "${sudo[@]}" scripts/arm64-root.sh --release "$release" --arch "$arch" --include build-essential --bind "$work" \
    "$work/telvaro/libexec/build-deb-root.sh" "$(id -u):$(id -g)" "$work" "$profiles" "${build[@]}"
fi
deb=$out/telvaro_${version}_$arch.deb
mv "$work/telvaro_${version}_$arch.deb" "$deb"
mv "$work"/telvaro_"$version".{dsc,tar.xz} "$out/"
rm -rf "$work"
echo "$me: $deb built in $((SECONDS - start)) s" >&2
echo "$deb"
