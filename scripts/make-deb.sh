#!/usr/bin/env bash
# Packs one built console into a Debian package: make-deb.sh ARCH BINARY OUTDIR.
# The package holds the binary (also on PATH as telvaro), what rosrun and roslaunch need to find
# it (package.xml and the launch file), and the README; nothing of the tests. Depends comes from
# dpkg-shlibdeps, which reads the binary's NEEDED entries and the runtime packages' symbols files.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$1 binary=$2 out=$3
case "$arch" in
  amd64) strip=strip ;;
  arm64) strip=aarch64-linux-gnu-strip ;;
  *) echo "make-deb.sh: no packaging for architecture $arch" >&2; exit 2 ;;
esac

xml_field() { sed -n "s:.*<$1[^>]*>\(.*\)</$1>.*:\1:p" telvaro/package.xml | head -n1; }
version=$(xml_field version)
maintainer="$(xml_field maintainer) <$(sed -n 's:.*<maintainer email="\([^"]*\)".*:\1:p' telvaro/package.xml)>"
summary="Operator console for mobile robots on ROS 1"

# dpkg-shlibdeps wants a source tree: a control file and the package under debian/<name>.
work=$out/$arch
root=$work/debian/telvaro
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin"
install -D -m 0755 -s --strip-program="$strip" "$binary" "$root/usr/lib/telvaro/telvaro"
ln -s ../lib/telvaro/telvaro "$root/usr/bin/telvaro"
install -D -m 0644 telvaro/package.xml "$root/usr/share/telvaro/package.xml"
install -D -m 0644 telvaro/launch/telvaro.launch "$root/usr/share/telvaro/launch/telvaro.launch"
install -D -m 0644 README.md "$root/usr/share/doc/telvaro/README.md"
cat >"$root/usr/share/doc/telvaro/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: telvaro

Files: *
Copyright: telvaro developers
License: BSD-3-clause
 See /usr/share/common-licenses/BSD.
COPYRIGHT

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

dpkg-deb --root-owner-group -Zxz --build "$root" "$out/telvaro_${version}_${arch}.deb" >/dev/null
echo "$out/telvaro_${version}_${arch}.deb"
