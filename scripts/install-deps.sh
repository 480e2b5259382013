#!/usr/bin/env bash
# Installs what building, running and testing the console need, and only what is missing.
# Where a ROS 1 distribution is already set up (ROS_DISTRO set), that one is used and nothing of
# Debian's ROS is installed next to it: it would clash.
set -euo pipefail

build_packages=(g++ cmake make catkin libroscpp-dev libstd-msgs-dev libgeometry-msgs-dev libtf-dev)
run_packages=(python3-rosmaster)
test_packages=(python3-rospy python3-rostopic python3-rosbag python3-rosnode python3-roslaunch rosbash
               python3-std-msgs python3-geometry-msgs python3-pytest catkin-lint
               iproute2 iputils-ping vde-switch vde-wirefilter)

case "${1:-all}" in
  run) wanted=("${build_packages[@]}" "${run_packages[@]}") ;;
  all) wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

if [ -n "${ROS_DISTRO:-}" ]; then
  missing=()
  for cmd in catkin_make rosmaster; do
    command -v "$cmd" >/dev/null || missing+=("$cmd")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "ROS_DISTRO=$ROS_DISTRO is set, but ${missing[*]} is not on PATH: source its setup.bash" >&2
    exit 1
  fi
  exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing ${missing[*]}" >&2
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2
