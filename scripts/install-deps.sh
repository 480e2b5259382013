#!/usr/bin/env bash
# Installs what building, running and testing the console need, and only what is missing.
# Where a ROS 1 distribution is already set up (ROS_DISTRO set), that one is used and nothing of
# Debian's ROS is installed next to it: it would clash.
set -euo pipefail

build_packages=(g++ cmake make catkin libroscpp-dev libstd-msgs-dev libgeometry-msgs-dev libtf-dev)
test_packages=(python3-rospy python3-rosgraph python3-rostopic python3-rosbag python3-rosnode python3-roslaunch rosbash
               python3-std-msgs python3-geometry-msgs python3-pytest python3-jinja2 catkin-lint
               iproute2 iputils-ping vde-switch vde-wirefilter strace catkin-tools flake8 shellcheck mount)
# What make run needs besides the build: the master, the master helper's rosgraph, and the tools
# the README's Troubleshooting names.
run_packages=(python3-rosmaster python3-rosgraph python3-rostopic python3-rosnode)
# The smoke test of make run and make demo: pytest, the harness's rosgraph, ip for the network
# namespaces, and mount for a read-only TMPDIR. make run and make demo install the rest
# themselves.
quickstart_packages=(python3-pytest python3-rosgraph iproute2 mount)

# The robot's build: Debian's cross compiler, the robot's runtime libraries through multiarch, and
# an emulator to run the result here.
arm64_packages=(g++-aarch64-linux-gnu qemu-user-static file
                libroscpp4d:arm64 librosconsole3d:arm64 libroscpp-serialization0d:arm64 librostime1d:arm64)
# The robot's own system (scripts/arm64-root.sh): an arm64 Debian root run under the emulator.
arm64_root_packages=(mmdebstrap qemu-user-static arch-test util-linux)
# make deb and its checks: dpkg-buildpackage with debhelper, lintian, man for the manual page;
# dch for make release, with the release names it checks.
deb_packages=(dpkg-dev debhelper build-essential lintian man-db devscripts libdistro-info-perl)
# make test-deb and test-deb-arm64: Debian's own install, purge and as-installed checks, and
# mmdebstrap for piuparts' base root.
deb_test_packages=(autopkgtest piuparts mmdebstrap)
# make repo and its test: the repository, its signing key, the robots' roots and piuparts.
repo_packages=(reprepro gnupg mmdebstrap piuparts)
# make bench: system-call counts, instruction profiles, the report's template and plots.
bench_packages=(strace gnuplot-nox valgrind python3-jinja2)
# make bench-compare: two results files read with the standard library, on any machine.
compare_packages=(python3 python3-jinja2)

case "${1:-all}" in
  run) wanted=("${build_packages[@]}" "${run_packages[@]}") ;;
  all) wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}") ;;
  arm64) wanted=("${arm64_packages[@]}") ;;
  arm64-root) wanted=("${arm64_root_packages[@]}") ;;
  deb) wanted=("${deb_packages[@]}") ;;
  deb-test) wanted=("${deb_test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  compare) wanted=("${compare_packages[@]}") ;;
  repo) wanted=("${repo_packages[@]}") ;;
  quickstart) wanted=("${quickstart_packages[@]}") ;;
  *) echo "usage: $0 [run|all|arm64|arm64-root|deb|deb-test|bench|compare|quickstart|repo]" >&2
     exit 2 ;;
esac

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# As root or through sudo, with no question asked, waiting for any other apt (lib.sh). Its
# output goes to stderr.
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
apt() {
  apt_get -q "$@" >&2
}

if [ "${1:-all}" = arm64 ] && ! { [ "$(dpkg --print-architecture)" = arm64 ] ||
                                  dpkg --print-foreign-architectures | grep -qx arm64; }; then
  echo "adding the arm64 architecture to dpkg" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
fi

# Only the ROS sets could clash with a distribution of its own; the others are plain tools.
if [ -n "${ROS_DISTRO:-}" ] && { [ "${1:-all}" = run ] || [ "${1:-all}" = all ]; }; then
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

echo "installing ${missing[*]}" >&2
apt update
apt install --no-install-recommends "${missing[@]}"
