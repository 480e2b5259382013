#!/usr/bin/env bash
# Packs one built console into a Debian package: make-deb.sh ARCH BINARY OUTDIR.
# The package holds the binary (also on PATH as telvaro), what rosrun and roslaunch need to find
# it (package.xml and the launch file), the manual page, the README with the pages and the report
# it links to, the changelog and the copyright file; nothing of the tests. Depends comes from dpkg-shlibdeps, which reads the
# binary's NEEDED entries and the runtime packages' symbols files.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 3 ] || { echo "usage: make-deb.sh amd64|arm64 BINARY OUTDIR" >&2; exit 2; }
arch=$1 binary=$2 out=$3
case "$arch" in
  amd64) strip="strip" ;;
  arm64) strip=aarch64-linux-gnu-strip ;;
  *) echo "make-deb.sh: no packaging for architecture $arch" >&2; exit 2 ;;
esac

xml_field() { sed -n "s:.*<$1[^>]*>\(.*\)</$1>.*:\1:p" telvaro/package.xml | head -n1; }
version=$(xml_field version)
maintainer="$(xml_field maintainer) <$(sed -n 's:.*<maintainer email="\([^"]*\)".*:\1:p' telvaro/package.xml)>"
summary="Operator console for mobile robots on ROS 1"

changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "make-deb.sh: package.xml says $version, debian/changelog's latest entry $changelog_version" >&2
  exit 1
fi

# dpkg-shlibdeps wants a source tree: a control file and the package under debian/<name>.
work=$out/$arch
root=$work/debian/telvaro
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin"
install -D -m 0755 "$binary" "$root/usr/lib/telvaro/telvaro"
# As dh_strip does: the compiler's .comment and .note sections are of no use in the package.
"$strip" --remove-section=.comment --remove-section=.note "$root/usr/lib/telvaro/telvaro"
ln -s ../lib/telvaro/telvaro "$root/usr/bin/telvaro"
install -D -m 0644 telvaro/package.xml "$root/usr/share/telvaro/package.xml"
install -D -m 0644 telvaro/launch/telvaro.launch "$root/usr/share/telvaro/launch/telvaro.launch"
# The README and what it links to, at the same paths as in the source tree: the links between
# them then work in the installed doc directory as they do here.
for doc in README.md telvaro/doc/*.md BENCHMARKS.md benchmarks/*.png; do
  install -D -m 0644 "$doc" "$root/usr/share/doc/telvaro/$doc"
done
install -d "$root/usr/share/man/man1"
# gzip -n: no name or time stamp, so the same source gives the same package.
gzip -9n <telvaro/doc/telvaro.1 >"$root/usr/share/man/man1/telvaro.1.gz"
gzip -9n <debian/changelog >"$root/usr/share/doc/telvaro/changelog.gz"
chmod 0644 "$root/usr/share/man/man1/telvaro.1.gz" "$root/usr/share/doc/telvaro/changelog.gz"

# Machine-readable copyright from LICENSE: its notice line, then the licence text after it
# (DEP-5 continuation lines: one leading space, "." for an empty line).
notice=$(sed -n '1s/^Copyright (c) //p' LICENSE)
[ -n "$notice" ] || { echo "make-deb.sh: LICENSE does not start with a copyright notice" >&2; exit 1; }
{
  printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: telvaro\nUpstream-Contact: %s\n\n' "$maintainer"
  printf 'Files: *\nCopyright: %s\nLicense: BSD-3-Clause\n' "$notice"
  sed -n '/^Redistribution/,$p' LICENSE | sed 's/^$/./; s/^/ /'
} >"$root/usr/share/doc/telvaro/copyright"

printf 'Source: telvaro\n\nPackage: telvaro\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O debian/telvaro/usr/lib/telvaro/telvaro | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb.sh: dpkg-shlibdeps found no dependencies of $binary" >&2; exit 1; }

cat >"$root/DEBIAN/control" <<CONTROL
Package: telvaro
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: python3-roslaunch, rosbash
Section: misc
Priority: optional
Description: $summary
 Mode keys 0-9 and a-d typed on the terminal are echoed and published as
 std_msgs/Char on mode_change; every pose estimate on amcl_pose is printed as
 one line with x, y and the heading in degrees. Start it with "telvaro" or
 "roslaunch telvaro telvaro.launch" against the robot's ROS master.
CONTROL

# Checksums of the contents, for dpkg --verify and debsums.
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/telvaro_${version}_${arch}.deb" >/dev/null
echo "$out/telvaro_${version}_${arch}.deb"
