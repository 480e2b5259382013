#!/usr/bin/env bash
# test-ros-comm-root.sh's work in the release's root, in the copy of the tree at WORK/telvaro:
# make deps as on a new robot, the fleet's packages installed over Debian's, then make
# test-ros-comm against the installed library. What it leaves in WORK is OWNER's, whatever the
# exit. Never run by hand.
#
#   test-ros-comm-root.sh OWNER WORK
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -eq 2 ] || usage "$0 OWNER WORK   (run by test-ros-comm-root.sh)"
owner=$1 work=$2
trap 'chown -R "$owner" "$work"' EXIT
cd "$work/telvaro"
make --no-print-directory deps
packages=build/ros-comm/$(this_release)/$(dpkg --print-architecture)
debs=()
for deb in "$packages"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  case $package in *-dbgsym) continue ;; esac
  if [[ $package == lib* && $package != *-dev ]] ||
     [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; then
    debs+=("./$deb")
  fi
done
echo "$me: the fleet's ${#debs[@]} packages over Debian's" >&2
apt_get install -q --no-install-recommends "${debs[@]}" >&2
TELVARO_ROS_COMM_INSTALLED=1 make --no-print-directory test-ros-comm
