#!/usr/bin/env bash
# Builds the fleet's client library: Debian's own ros-ros-comm source of a release, fetched with
# apt-get source at the exact version the release carries (ros-comm/versions), with the
# project's patches (ros-comm/patches, in the order of its series) appended to the source's
# debian/patches/series and applied with quilt, a changelog entry that makes its version the
# fleet's (that of Debian's binary packages with +0fleetN appended), and dpkg-buildpackage -us -uc -b in a new root of
# the release (scripts/arm64-root.sh --arch), its own test suite included. The binary packages
# land in build/ros-comm/RELEASE/ARCH/.
#
#   scripts/ros-comm.sh [--release CODENAME] [ARCH]   (default this machine's release and architecture)
#
# Debian's source files are kept in build/ros-comm/RELEASE/source/ once fetched, and unpacked
# anew for every build; nothing of them is ever part of the tree. DEB_BUILD_OPTIONS and
# DEB_BUILD_PROFILES are passed on (nocheck skips the tests; parallel=N defaults to four jobs, fewer on fewer cores).
# The build runs with a network of its own (its tests start masters and nodes on loopback), so
# that nothing of it meets a server of this machine's. Needs root (the root's user namespace):
# through sudo when run as another user.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
synopsis="$0 [--release CODENAME] [ARCH]"
release=$(this_release)
if [ "${1:-}" = --release ]; then
  [ $# -ge 2 ] || usage "$synopsis"
  release=$2
  shift 2
fi
[ $# -le 1 ] || usage "$synopsis"
case ${1:-} in -*) usage "$synopsis" ;; esac
release_check "$release"
arch=${1:-$(dpkg --print-architecture)}
tree=$(cd "$(dirname "$0")/.." && pwd)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# ros-comm/versions: codename, Debian's source version, its binaries', the fleet's.
read -r debian_version binary_version fleet_version < <(awk -v r="$release" '$1 == r { print $2, $3, $4 }' \
  "$tree/ros-comm/versions") || die "ros-comm/versions names no version for $release"
case $binary_version in
  "$debian_version"|"$debian_version"+b[1-9]*) ;;
  *) die "ros-comm/versions: $release's binary version $binary_version is neither $debian_version nor a rebuild of it" ;;
esac
case $fleet_version in
  "$binary_version"+0fleet[1-9]*) ;;
  *) die "ros-comm/versions: $release's fleet version $fleet_version is not $binary_version+0fleetN" ;;
esac

dir=$tree/build/ros-comm/$release
mkdir -p "$dir/source"
opts=${DEB_BUILD_OPTIONS:-} profiles=${DEB_BUILD_PROFILES:-}
case " $opts " in *" nocheck "*) profiles="${profiles:+$profiles,}nocheck" ;; esac
# Four jobs at most unless told: the root and the build tree are in memory (a tmpfs), roscpp's
# compilers take hundreds of MiB each, and a build of every core beside other work (CI's lanes)
# had the kernel kill them for memory on a 24 GiB machine.
case " $opts " in *" parallel="*) ;; *) opts="${opts:+$opts }parallel=$(($(nproc) < 4 ? $(nproc) : 4))" ;; esac
build=(env DEB_BUILD_OPTIONS="$opts" DEB_BUILD_PROFILES="$profiles" dpkg-buildpackage -us -uc -b)

start=$SECONDS
echo "$me: ros-ros-comm $debian_version as $fleet_version for $release $arch, in a new root" >&2
# The tree is bound into the root at its own path: the root's program, the patches, and the
# build's directory, which the root leaves to this user.
"${sudo[@]}" "$tree/scripts/arm64-root.sh" --release "$release" --arch "$arch" \
  --include build-essential,devscripts,quilt,iproute2 --bind "$tree" \
  "$tree/libexec/ros-comm-root.sh" "$(id -u):$(id -g)" "$dir" "$arch" "$debian_version" "$fleet_version" \
  "$profiles" "${build[@]}"
echo "$me: build/ros-comm/$release/$arch/ built in $((SECONDS - start)) s" >&2
