#!/usr/bin/env bash
# Installs what building, running and testing the console need, and only what is missing: a set
# of packages, named by the make targets (usage below). --list prints the set, one a line, and
# installs nothing.
# Where a ROS 1 distribution is already set up (ROS_DISTRO set), that one is used and nothing of
# Debian's ROS is installed next to it: it would clash.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

# debian/control is the list of what the build and its tests need: the sets build and test are
# its Build-Depends, read here, and the others take from them. The lists below are what it has no
# place for.
control=$(dirname "$0")/../debian/control

# Build-Depends, -Arch and -Indep for this machine's architecture, one a line: "build" what
# the build needs with its tests left out (the nocheck profile), "test" what its tests add. Read
# with awk: on a new machine nothing that parses control files (dpkg-dev, python3-debian) is
# there yet. Of alternatives the first that applies is taken, as Debian's build daemons do;
# versions and :any/:native go; debhelper-compat is dpkg-buildpackage's alone (the deb set's
# debhelper). Architecture wildcards: any, linux-any, linux-ARCH and any-ARCH.
build_depends() {
  awk -v want="$1" -v arch="$(dpkg --print-architecture)" '
    function arch_ok(list,    n, t, i, neg, hit) {
      n = split(list, t, " ")
      if (n == 0) return 1
      neg = substr(t[1], 1, 1) == "!"
      hit = 0
      for (i = 1; i <= n; i++) {
        sub(/^!/, "", t[i])
        if (t[i] == arch || t[i] == "any" || t[i] == "linux-any" || t[i] == "linux-" arch ||
            t[i] == "any-" arch) hit = 1
      }
      return neg ? !hit : hit
    }
    # Any of the <...> lists holds when every one of its terms does; no list at all always holds.
    function needed(lists, nocheck,    n, l, i, m, t, j, ok, name) {
      n = split(lists, l, ">")
      if (lists == "") return 1
      for (i = 1; i < n; i++) {
        sub(/^[ \t]*</, "", l[i])
        m = split(l[i], t, " ")
        ok = 1
        for (j = 1; j <= m; j++) {
          name = t[j]
          if (sub(/^!/, "", name)) { if (name == "nocheck" && nocheck) ok = 0 }
          else if (name != "nocheck" || !nocheck) ok = 0
        }
        if (ok) return 1
      }
      return 0
    }
    # The first alternative of an entry that applies with the tests left out (nocheck) or not.
    function pick(entry, nocheck,    n, a, i, alt, name, archs, profiles) {
      n = split(entry, a, "|")
      for (i = 1; i <= n; i++) {
        alt = a[i]
        # The version first: its << and >> are no profile brackets.
        gsub(/\([^)]*\)/, " ", alt)
        archs = profiles = ""
        if (match(alt, /\[[^]]*\]/)) archs = substr(alt, RSTART + 1, RLENGTH - 2)
        if (match(alt, /<.*>/)) profiles = substr(alt, RSTART, RLENGTH)
        gsub(/\[[^]]*\]|<.*>/, " ", alt)
        split(alt, name, " ")
        sub(/:(any|native)$/, "", name[1])
        if (name[1] != "" && arch_ok(archs) && needed(profiles, nocheck)) return name[1]
      }
      return ""
    }
    /^[ \t]*$/ { if (seen) exit; next }
    /^#/ { next }
    /^[^ \t]/ {
      seen = 1
      field = tolower($0)
      sub(/:.*/, "", field)
      deps = field == "build-depends" || field == "build-depends-arch" || field == "build-depends-indep"
      if (deps) { sub(/^[^:]*:/, ""); all = all "," $0 }
      next
    }
    deps { all = all " " $0 }
    END {
      n = split(all, e, ",")
      for (i = 1; i <= n; i++) {
        b[i] = pick(e[i], 1)
        build[b[i]] = 1
      }
      for (i = 1; i <= n; i++) {
        got = want == "build" ? b[i] : (b[i] == "" ? pick(e[i], 0) : "")
        if (got == "" || got == "debhelper-compat" || printed[got]++) continue
        if (want == "build" || !(got in build)) print got
      }
    }' "$control"
}

# Of the sets below, those that want only a few of the test set name them. Each must still be
# there: should debian/control drop one, the set that wants it has to list it on its own.
of_tests() {
  local pkg
  for pkg; do
    printf '%s\n' "${test_set[@]}" | grep -qxF -- "$pkg" ||
      die "$pkg is not a test dependency in $control (Build-Depends <!nocheck>)"
  done
}

# make build's compiler and make, which a Debian build has from build-essential.
build_tools=(g++ make)
# The development loop: make lint's linters and make test-catkin-tools's catkin.
dev_tools=(catkin-lint catkin-tools flake8 shellcheck)
# What make run needs besides the build: the master, the master helper's rosgraph, and the tools
# the README's Troubleshooting names.
run_tests=(python3-rosmaster python3-rosgraph python3-rostopic python3-rosnode)
# A sourced devel or install space's ROS_PACKAGE_PATH, through which rosrun and roslaunch find the
# package (README, make test's rosrun): its environment hook. catkin depends on it on Debian 12
# and only recommends it on 13.
workspace_env=(ros-environment)
# The smoke test of make run and make demo: pytest, the harness's rosgraph, ip for the network
# namespaces, and mount for a read-only TMPDIR. make run and make demo install the rest
# themselves.
quickstart_tests=(python3-pytest python3-rosgraph iproute2 mount)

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
# make bench and its tests (tests/bench): system-call counts, instruction profiles, the report's
# template and plots. The installed console has no bench: Jinja2 is here alone.
bench_tests=(strace python3-pytest)
bench_packages=(gnuplot-nox valgrind python3-jinja2)
# make bench-compare: two results files read with the standard library, on any machine.
compare_packages=(python3)
# make test-ros-comm: abidiff for the fleet's client library against Debian's.
ros_comm_packages=(abigail-tools)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
set_name=${1:-all}
synopsis="$0 [--list] [build|test|run|all|arm64|arm64-root|deb|deb-test|bench|compare|quickstart|repo|ros-comm]"
[ $# -le 1 ] || usage "$synopsis"

build_list=$(build_depends build)
test_list=$(build_depends test)
[ -n "$build_list" ] || die "no Build-Depends in $control"
mapfile -t build_set <<<"$build_list"
mapfile -t test_set <<<"$test_list"
case $set_name in
  build) wanted=("${build_set[@]}") ;;
  test) wanted=("${test_set[@]}") ;;
  run) of_tests "${run_tests[@]}"
       wanted=("${build_set[@]}" "${build_tools[@]}" "${run_tests[@]}" "${workspace_env[@]}") ;;
  all) of_tests "${run_tests[@]}"
       wanted=("${build_set[@]}" "${build_tools[@]}" "${run_tests[@]}" "${workspace_env[@]}" "${test_set[@]}"
              "${dev_tools[@]}") ;;
  arm64) wanted=("${arm64_packages[@]}") ;;
  arm64-root) wanted=("${arm64_root_packages[@]}") ;;
  deb) wanted=("${deb_packages[@]}") ;;
  deb-test) wanted=("${deb_test_packages[@]}") ;;
  bench) of_tests "${bench_tests[@]}"
         wanted=("${bench_tests[@]}" "${bench_packages[@]}") ;;
  compare) wanted=("${compare_packages[@]}") ;;
  repo) wanted=("${repo_packages[@]}") ;;
  ros-comm) wanted=("${ros_comm_packages[@]}") ;;
  quickstart) of_tests "${quickstart_tests[@]}"
              wanted=("${quickstart_tests[@]}") ;;
  *) usage "$synopsis" ;;
esac
# Each once, in the order named.
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk 'NF && !seen[$0]++')
if $list; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# lib.sh's apt_get, quiet, with its output on stderr.
apt_get_to_stderr() {
  apt_get -q "$@" >&2
}

if [ "$set_name" = arm64 ] && ! { [ "$(dpkg --print-architecture)" = arm64 ] ||
                                  dpkg --print-foreign-architectures | grep -qx arm64; }; then
  echo "adding the arm64 architecture to dpkg" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
fi

# Only the ROS sets could clash with a distribution of its own; the others are plain tools.
if [ -n "${ROS_DISTRO:-}" ] && { [ "$set_name" = run ] || [ "$set_name" = all ]; }; then
  missing=()
  for cmd in catkin_make rosmaster; do
    command -v "$cmd" >/dev/null || missing+=("$cmd")
  done
  [ ${#missing[@]} -eq 0 ] || die "ROS_DISTRO=$ROS_DISTRO is set, but ${missing[*]} is not on PATH: source its setup.bash"
  exit 0
fi

# Debian 13 renamed libraries for 64-bit time_t (libroscpp4d is libroscpp4t64 there): a
# library of the arm64 set that apt does not know is taken under that name where apt knows it.
# Without apt's lists (a new machine) the name stays, and is looked up again after the update.
renamed() {
  local name=${1%%:*} arch=${1#*:} new
  new=${name%d}t64:$arch
  if [ "$set_name" = arm64 ] && [[ $name =~ ^lib.*[0-9]d$ ]] &&
     ! apt-cache show "$1" >/dev/null 2>&1 && apt-cache show "$new" >/dev/null 2>&1; then
    echo "$new"
  else
    echo "$1"
  fi
}

missing=()
for pkg in "${wanted[@]}"; do
  pkg=$(renamed "$pkg")
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing ${missing[*]}" >&2
apt_get_to_stderr update
for i in "${!missing[@]}"; do missing[i]=$(renamed "${missing[i]}"); done
apt_get_to_stderr install --no-install-recommends "${missing[@]}"
