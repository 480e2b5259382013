#!/usr/bin/env bash
# ros-comm.sh's work in the release's root, on the build's directory DIR (the tree bound into
# the root): Debian's source fetched with apt-get source into DIR/source (once; the files kept
# there are unpacked anew each time), the fleet's patches appended to its series and applied,
# its changelog entry, the build dependencies, then the build, with a network of its own. The
# binary packages go to DIR/ARCH/. What it leaves in DIR is OWNER's, whatever the exit. Never
# run by hand.
#
#   ros-comm-root.sh OWNER DIR ARCH DEBIAN_VERSION FLEET_VERSION PROFILES COMMAND [ARG...]
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -ge 7 ] || usage "$0 OWNER DIR ARCH DEBIAN_VERSION FLEET_VERSION PROFILES COMMAND [ARG...]   (run by ros-comm.sh)"
owner=$1 dir=$2 arch=$3 debian_version=$4 fleet_version=$5 profiles=$6
shift 6
tree=$(cd "$(dirname "$0")/.." && pwd)
trap 'chown -R "$owner" "$dir"' EXIT
release=$(this_release)

# deb-src beside each deb entry of the release's own suites (RELEASE, RELEASE-updates,
# RELEASE-security), same mirror and options: apt-get source takes Debian's source from there.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] || continue
  case $f in
    *.sources)
      awk -v r="$release" '
        function flush() { if (n && deb && ours) { if (done++) print ""; for (i = 1; i <= n; i++) print line[i] } n = deb = ours = 0 }
        /^[ \t]*$/ { flush(); next }
        /^#/ { next }
        /^Types:/ { deb = $0 ~ /[ \t]deb([ \t]|$)/; line[++n] = "Types: deb-src"; next }
        /^Suites:/ { ours = 1; for (i = 2; i <= NF; i++) if ($i != r && index($i, r "-") != 1) ours = 0 }
        { line[++n] = $0 }
        END { flush() }' "$f" ;;
    *)
      awk -v r="$release" '
        $1 != "deb" { next }
        { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } s = $(i + 1) }
        s == r || index(s, r "-") == 1 { $1 = "deb-src"; print }' "$f" >>/etc/apt/sources.list.d/deb-src.list ;;
  esac
done >/etc/apt/sources.list.d/deb-src.sources
[ -s /etc/apt/sources.list.d/deb-src.sources ] || [ -s /etc/apt/sources.list.d/deb-src.list ] ||
  die "no apt source of the root names $release's own suites: no deb-src to fetch Debian's source from"
apt_get update -q >/dev/null

upstream=${debian_version%-*}
dsc=ros-ros-comm_$debian_version.dsc
if [ ! -s "$dir/source/$dsc" ]; then
  rm -f "$dir"/source/*
  (cd "$dir/source" && apt_get source -q --download-only "ros-ros-comm=$debian_version" >&2)
fi
work=$dir/work-$arch
src=$work/ros-ros-comm-$upstream
rm -rf "$work"
mkdir -p "$work"
# Its checksums are checked against the .dsc, which apt checked against the release's signed index.
dpkg-source --no-check -x "$dir/source/$dsc" "$src" >/dev/null

# The fleet's patches after Debian's, applied with quilt: one that does not apply stops here.
patches=$tree/ros-comm/patches
while read -r patch; do
  cp "$patches/$patch" "$src/debian/patches/$patch"
  echo "$patch" >>"$src/debian/patches/series"
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$patches/series")
# quilt's 2: nothing left to apply (no patch of the fleet's yet).
status=0
(cd "$src" && QUILT_PATCHES=debian/patches QUILT_PC=.pc quilt push -aq >&2) || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 2 ] || die "the fleet's patches do not apply to ros-ros-comm $debian_version"

maintainer=$(sed -n 's/^Maintainer: *//p' "$tree/debian/control")
email=${maintainer##*<}
(cd "$src" &&
  DEBFULLNAME=${maintainer% <*} DEBEMAIL=${email%>} \
  dch --no-multimaint --newversion "$fleet_version" --distribution "$release" --force-distribution -- \
    "Rebuilt for the fleet, with its patches (debian/patches/series after Debian's own)." 2>/dev/null)
[ "$(cd "$src" && dpkg-parsechangelog -S Version)" = "$fleet_version" ] ||
  die "the changelog entry did not take $fleet_version"

apt_get build-dep -q --no-install-recommends ${profiles:+-P "$profiles"} "$src/" >/dev/null
# A network of its own, with loopback alone: the tests' masters and nodes meet nothing of this
# machine's, and their ports are free whatever runs beside.
# shellcheck disable=SC2016  # expanded by that shell
(cd "$src" && unshare --net -- /bin/bash -c 'ip link set lo up && exec "$@"' bash "$@")

out=$dir/$arch
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$out/"
mv "$work"/*.buildinfo "$work"/*.changes "$out/"
echo "$me: $(find "$out" -name '*.deb' | wc -l) packages in $out" >&2
