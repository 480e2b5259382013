# shellcheck shell=bash
# The shell that the project's scripts share; sourced, never run:  . "$(dirname "$0")/lib.sh"
# (from libexec/:  . "$(dirname "$0")/../scripts/lib.sh")
# Needs bash; its functions print to stderr only what they say themselves.

telvaro_lib=$(realpath "${BASH_SOURCE[0]}")

# apt_get ARG...   apt-get ARG..., as every apt call of the project runs it.
#
# As root, or else through sudo (which drops DEBIAN_FRONTEND from the caller's environment, so it
# is set behind sudo): -y and no debconf question, a new machine's tzdata included. Never fails
# on a lock, waiting instead, up to TELVARO_APT_WAIT seconds in all (default 1200: the largest
# install of the project, make deps on a new machine, takes minutes), and saying on stderr what it
# waits for:
#   - another apt_get of this machine (or of this root): the project's own calls take turns on a
#     lock file of their own (flock), so two make targets or CI's two lanes never race apt;
#   - any other apt or dpkg (the system's upgrades, an operator's apt-get): apt-get is run again
#     while it fails on one of dpkg's locks (lock-frontend, lock) or apt's (lists/lock, which
#     update takes, and archives/lock). apt takes every one of them before it changes or
#     downloads anything, so a run that failed on a lock did nothing. apt's own
#     DPkg::Lock::Timeout would wait for dpkg's two alone, and silently.
# apt-get's stdout is its own; its stderr comes once it has ended (a failure on a lock is said
# as a wait instead). Exit status: apt-get's, or 100 when the wait ran out.
apt_get() {
  if [ "$(id -u)" -ne 0 ]; then
    # shellcheck disable=SC2016  # expanded by the shell behind sudo
    sudo env DEBIAN_FRONTEND=noninteractive TELVARO_APT_WAIT="${TELVARO_APT_WAIT:-1200}" \
      bash -c '. "$0" && apt_get "$@"' "$telvaro_lib" "$@"
    return
  fi
  local limit=${TELVARO_APT_WAIT:-1200} start=$SECONDS lock=/run/lock/telvaro-apt.lock
  local fd err status held said='' said_at=0
  mkdir -p "${lock%/*}"
  exec {fd}>>"$lock"
  if ! flock -n "$fd"; then
    echo "apt-get: waiting for another apt-get of this project to end (it holds $lock)" >&2
    if ! flock -w "$limit" "$fd"; then
      echo "apt-get: gave up after $limit s: another apt-get of this project still holds $lock" >&2
      exec {fd}>&-
      return 100
    fi
  fi
  err=$(mktemp)
  while :; do
    status=0
    # The lock's descriptor stays here: a daemon that a package's postinst starts would hold it.
    DEBIAN_FRONTEND=noninteractive apt-get -y "$@" 2>"$err" {fd}>&- || status=$?
    # "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 2855 (apt-get)"
    held=$(sed -n 's/^E: Could not get lock \([^ ]*[^ .]\)\.\{0,1\} It is held by \(.*\)$/\1, held by \2/p
                   t done
                   s/^E: Could not get lock \([^ ]*[^ .]\).*$/\1/p
                   : done' "$err" | head -n 1)
    { [ "$status" -ne 0 ] && [ -n "$held" ]; } || break
    if [ $((SECONDS - start)) -ge "$limit" ]; then
      echo "apt-get: gave up after $limit s waiting for $held" >&2
      status=100
      held=
      break
    fi
    # Once for each holder, and once a minute while it holds on.
    if [ "$held" != "$said" ] || [ $((SECONDS - said_at)) -ge 60 ]; then
      echo "apt-get: waiting for $held ($((SECONDS - start)) s so far, $limit s at most)" >&2
      said=$held said_at=$SECONDS
    fi
    sleep 2
  done
  [ -n "$held" ] || cat "$err" >&2
  rm -f "$err"
  exec {fd}>&-
  return "$status"
}

# The name that die says: the program's own; one that speaks for another sets me after this.
me=${0##*/}

# die [--status N] MESSAGE...   says "$me: MESSAGE..." on stderr and exits 1 (or N).
die() {
  local status=1
  if [ "${1:-}" = --status ]; then
    status=$2
    shift 2
  fi
  echo "$me: $*" >&2
  exit "$status"
}

# usage SYNOPSIS   says "usage: SYNOPSIS" on stderr and exits 2.
usage() {
  echo "usage: $*" >&2
  exit 2
}

# apt_sources ARRAY   sets ARRAY to this machine's apt sources, as they are: a root made from them
# gets packages from where this machine does. Dies when there is none.
apt_sources() {
  local -n found=$1
  local f
  found=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && found+=("$f")
  done
  [ ${#found[@]} -gt 0 ] || die "this machine has no apt sources"
}

# The releases the project knows (scripts/releases): codename and number a line, Debian testing
# marked so.
telvaro_releases=${telvaro_lib%/*}/releases
# The programs that only the scripts run (in a root, as a watcher), never a person.
# shellcheck disable=SC2034  # the callers'
telvaro_libexec=${telvaro_lib%/*/*}/libexec

# releases [--known]   prints the supported releases' codenames, oldest first: those of the
# fleet's repository, make release and the docs; with --known, Debian testing too.
releases() {
  if [ "${1:-}" = --known ]; then
    sed -n 's/^\([a-z][a-z]*\) [0-9][0-9]*\( testing\)\{0,1\}$/\1/p' "$telvaro_releases"
  else
    sed -n 's/^\([a-z][a-z]*\) [0-9][0-9]*$/\1/p' "$telvaro_releases"
  fi
}

# arm64_emulator   prints the user-mode emulator of arm64 code, as found on PATH:
# qemu-aarch64-static, qemu-user-static's name for it up to Debian 13, or else qemu-aarch64, which
# is static itself on Debian testing, where qemu-user-static is a transitional package only.
# Fails when neither is there.
arm64_emulator() {
  command -v qemu-aarch64-static || command -v qemu-aarch64
}

# this_release   prints this machine's codename (/etc/os-release).
this_release() {
  # shellcheck source=/dev/null
  (. /etc/os-release && echo "${VERSION_CODENAME:?/etc/os-release names no codename}")
}

# release_check CODENAME   dies unless CODENAME is a release the project knows (Debian testing
# included): one that roots, builds and tests are made for.
release_check() {
  releases --known | grep -qxF -- "$1" ||
    die "Debian '$1' is no release of this project's (scripts/releases: $(releases --known | paste -sd ' '))"
}

# release_supported CODENAME   dies unless CODENAME is a supported release, not Debian testing:
# one the fleet's repository has suites for.
release_supported() {
  release_check "$1"
  releases | grep -qxF -- "$1" ||
    die "Debian '$1' is Debian testing, which this project builds and tests but does not support" \
      "yet (scripts/releases: $(releases | paste -sd ' ') are)"
}

# release_testing CODENAME   whether CODENAME is Debian testing (marked so in scripts/releases).
release_testing() {
  release_check "$1"
  awk -v r="$1" '$1 == r && $3 == "testing" { found = 1 } END { exit !found }' "$telvaro_releases"
}

# release_number CODENAME   prints its number (12 for bookworm); dies when it is not known.
release_number() {
  release_check "$1"
  awk -v r="$1" '$1 == r { print $2 }' "$telvaro_releases"
}

# release_root_options CODENAME ARRAY   sets ARRAY to what mmdebstrap is given for a root of
# CODENAME besides its sources: nothing for a released one. Debian testing's mirror is a snapshot
# whose Release may be past its Valid-Until, which apt refuses: a root made to build and test on
# it takes the snapshot as it is, in the root's own apt.conf.d (mmdebstrap writes it there), never
# this machine's. A robot's apt keeps the check.
release_root_options() {
  local -n root_options=$2
  root_options=()
  release_testing "$1" || return 0
  # shellcheck disable=SC2034  # the caller's array
  root_options=(--aptopt='// A root of Debian testing, made to build and test: its mirror is a snapshot
// whose Release may be past its Valid-Until. Never set on a robot.
Acquire::Check-Valid-Until "false";')
}

# release_before CODENAME   prints the supported release before it, whose machines move to it;
# nothing for the oldest, nor for Debian testing (no robot moves there yet).
release_before() {
  release_check "$1"
  releases | sed -n "/^$1\$/{x;p;q};h" | grep . || true
}

# release_sources CODENAME DIR ARRAY   sets ARRAY to apt sources for CODENAME from this machine's
# own: for this machine's release, its files as they are (apt_sources); for another, each
# entry of this release's suites (CODENAME, CODENAME-updates, CODENAME-security...) with the
# other's names swapped in, same mirror and options, written into DIR. Entries of other suites
# (another project's repository) are left out there. Dies when none is left.
release_sources() {
  local release=$1 dir=$2 this f out
  local -n into=$3
  local -a mine
  release_check "$release"
  apt_sources mine
  this=$(this_release)
  if [ "$release" = "$this" ]; then
    into=("${mine[@]}")
    return
  fi
  into=()
  for f in "${mine[@]}"; do
    out=$dir/${f##*/}
    case $f in
      *.sources)
        # deb822: stanzas apart by blank lines; a stanza is kept when each of its suites is one of
        # this release's.
        awk -v this="$this" -v to="$release" '
          function flush() { if (n && keep) { if (done++) print ""; for (i = 1; i <= n; i++) print line[i] } n = 0; keep = 0 }
          /^[ \t]*$/ { flush(); next }
          /^#/ { next }
          /^Suites:/ {
            keep = 1; s = "Suites:"
            for (i = 2; i <= NF; i++) {
              if ($i == this || index($i, this "-") == 1) s = s " " to substr($i, length(this) + 1); else keep = 0
            }
            line[++n] = s; next
          }
          { line[++n] = $0 }
          END { flush() }' "$f" >"$out" ;;
      *)
        # One line an entry: deb [options] URI SUITE COMPONENT...
        awk -v this="$this" -v to="$release" '
          $1 !~ /^deb(-src)?$/ { next }
          { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++; s = $(i + 1) }
          s == this || index(s, this "-") == 1 { $(i + 1) = to substr(s, length(this) + 1); print }' "$f" >"$out" ;;
    esac
    [ -s "$out" ] && into+=("$out")
  done
  [ ${#into[@]} -gt 0 ] || die "no apt source of this machine's ($this) names its own suites: none to make $release's from"
}

# root_mounts ROOT   what a running system has, mounted in the root at ROOT: processes, devices
# (/dev/null, pseudo-terminals; no device node can be made in a user namespace), a tmpfs
# /dev/shm, /run and /tmp. They are the caller's mount namespace's, and go with it.
root_mounts() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
}

# as_login USER HOME [NAME=VALUE...] COMMAND [ARG...]   runs COMMAND in the environment of a new
# login of USER, with login_path as PATH: nothing of the caller's but the terminal's kind.
login_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
as_login() {
  local user=$1 home=$2
  shift 2
  /usr/bin/env -i PATH="$login_path" \
    HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
}

# stop_process PID [SECONDS]   ends a process: TERM, then KILL if it is still there after SECONDS
# (default 5); a child of this shell is reaped. Fails when it took KILL.
stop_process() {
  local pid=$1 status=0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((${2:-5} * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    status=1
  fi
  # Another's process is not ours to reap: wait fails on it, quietly.
  wait "$pid" 2>/dev/null || true
  return "$status"
}

# free_port   prints a port that nothing of this network uses: one below the kernel's range for
# outgoing connections, so none takes it meanwhile. Needs no Python (a clean root has none yet).
free_port() {
  local low port=0
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  # A range that starts lower leaves no room below it: any of the usual ports then.
  [ "$low" -gt 20000 ] || low=32768
  while [ "$port" -eq 0 ] || port_in_use "$port"; do port=$((10000 + RANDOM % (low - 10000))); done
  echo "$port"
}

# port_in_use PORT [--listening]   whether a TCP socket of this network (IPv4 or IPv6) has PORT as
# its own; with --listening, one that listens there (not a connection that has ended, say).
port_in_use() {
  # local_address is ADDRESS:PORT, the port in four hex digits; st 0A is LISTEN.
  awk -v port="$(printf ':%04X' "$1")" -v listening="${2:-}" '
    FNR > 1 && substr($2, length($2) - 4) == port && (listening == "" || $4 == "0A") { found = 1; exit }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
