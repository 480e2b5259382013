#!/usr/bin/env bash
# Runs a command from a fresh clone of this checkout's HEAD inside a clean Debian root: a new
# machine, on which nothing but apt and git was ever installed. Every make target must install
# what it needs; on a machine that has been worked on, a missing install step can't show.
#
#   scripts/clean-root.sh bash -c 'apt-get update && apt-get install -y make && make demo'
#   scripts/clean-root.sh bash           # look around; the clone is the working directory
#   scripts/clean-root.sh --release trixie make test
#
# --release  the root's Debian release, one of scripts/releases (Debian testing too); default this
#            machine's. Another release's root comes from this machine's mirrors, its suites'
#            names swapped.
#
# The root has no make, as a new machine has none: the Quick start's first line installs it. It
# has mount (umount), of priority required, as every Debian machine has.
#
# Needs root (mmdebstrap, namespaces, pivot_root); installs mmdebstrap, slirp4netns, iproute2
# and mount when missing (a machine made with apt alone, as this root is, has no mount). The root
# is made with mmdebstrap --variant=apt from this machine's own apt sources and cached as a
# tarball in /var/tmp/telvaro-clean-root, keyed by how it was made; apt's downloaded archives are
# kept there too. Nothing installed is ever kept: each run unpacks the tarball onto a tmpfs of its
# own. That tmpfs, every mount, every process and every network namespace of the run live in a
# mount and PID namespace that goes when the command ends, whatever the exit (Ctrl-C, a signal,
# this script killed). Exit status: the command's.
#
# The root has a network of its own: its own loopback, on which this machine's addresses are its
# own too, and a way out through slirp4netns, which connects as this machine does (apt and
# mmdebstrap reach Debian's mirror, all through a run) but never to this machine's loopback. So
# no root meets a server of this machine (a developer's master on 11311) nor another root's, and
# nothing here meets a root's. Its names are asked of slirp4netns's resolver, which asks this
# machine's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"
[ "$(id -u)" -eq 0 ] || die "needs root, for mmdebstrap, mount and PID namespaces and pivot_root; nothing was run"
synopsis="$0 [--release CODENAME] COMMAND [ARG...]   (from a fresh clone of HEAD, in a clean root)"
suite=$(this_release)
case ${1:-} in
  --release) [ $# -ge 2 ] || usage "$synopsis"; suite=$2; shift 2 ;;
  --release=*) suite=${1#*=}; shift ;;
  -*) usage "$synopsis" ;;
esac
[ $# -gt 0 ] || usage "$synopsis"
release_check "$suite"
repo=$(git -C "$here" rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)
cache=/var/tmp/telvaro-clean-root

missing=()
for tool in mmdebstrap:mmdebstrap setpriv:util-linux slirp4netns:slirp4netns ip:iproute2 mount:mount; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$me: installing ${missing[*]}" >&2
  apt_get update -q >&2
  apt_get install -q --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$cache/archives"
exec 8<"$cache"
flock 8
# The machine's own apt sources, as they are, or with the suites of another release swapped in
# (written here, under the lock): the root gets packages from where this machine does.
declare -a sources
rm -rf "$cache/sources-$suite"
mkdir "$cache/sources-$suite"
release_sources "$suite" "$cache/sources-$suite" sources
declare -a options
release_root_options "$suite" options
recipe=(mmdebstrap --quiet --variant=apt "--include=git,ca-certificates,mount" --format=tar "${options[@]}" "$suite")
key=$({ echo "${recipe[*]} $(dpkg --print-architecture)"; mmdebstrap --version; cat "${sources[@]}"; } |
      sha256sum | cut -c1-16)
tarball=$cache/root-$suite-$key.tar
# A week old at most, as a new machine has a recent base system.
if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +7)" ]; then
  echo "$me: making a clean $suite root ($tarball)" >&2
  rm -f "$cache"/*.part
  # This release's roots of an earlier recipe; one that a run may still be unpacking is left for
  # later.
  find "$cache" -maxdepth 1 \( -name "root-$suite-*.tar" -o -name 'root-????????????????.tar' \) -mmin +60 -delete
  "${recipe[@]}" "$tarball.part" "${sources[@]}"
  mv "$tarball.part" "$tarball"
fi
# What a run killed outright (SIGKILL) could not remove: its directory. Its namespace, and with
# it every mount and process of its root, went with it.
for stale in /var/tmp/telvaro-clean-root.*/; do
  owner=$(cat "$stale/owner" 2>/dev/null) || continue
  kill -0 "$owner" 2>/dev/null || rm -rf --one-file-system "$stale"
done
flock -u 8
exec 8<&-

run=
child=
slirp=
signalled=
ns_init() {
  # The namespace's first process, the only child of unshare.
  local init=
  # stderr first: a child that is gone already is no error to say.
  read -r init _ 2>/dev/null <"/proc/$child/task/$child/children" || true
  echo "$init"
}
# shellcheck disable=SC2329  # called by interrupted, which only the traps below run
in_root() {
  # Every process of the run but its init: those in its PID namespace.
  local init ns p
  init=$(ns_init)
  [ -n "$init" ] && ns=$(readlink "/proc/$init/ns/pid") || return 0
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$init" ] && [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && echo "${p#/proc/}"
  done
  return 0
}
# shellcheck disable=SC2329  # called by interrupted, which only the traps below run
wait_child() {
  local tenths=$1
  for _ in $(seq "$tenths"); do kill -0 "$child" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# shellcheck disable=SC2329  # run by the INT, TERM and HUP traps below
interrupted() {
  signalled=$1
  # Ctrl-C on the terminal reached the command as well; a signal sent to this script alone is
  # passed on. Whatever still runs after that is killed with the namespace.
  wait_child 20 && return
  echo "$me: SIG$1: passing it on to the command" >&2
  in_root | xargs -r kill -s "$1" 2>/dev/null || true
  wait_child 100 && return
  echo "$me: the command still runs: killing everything in the root" >&2
  kill -KILL "$child" 2>/dev/null || true
}
# shellcheck disable=SC2329  # run by the EXIT trap below
cleanup() {
  local status=$?
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  # Reaped here, quietly: bash would otherwise report the killed job as if it had failed.
  if [ -n "$slirp" ]; then
    kill -KILL "$slirp" 2>/dev/null || true
    wait "$slirp" 2>/dev/null || true
  fi
  if [ -n "$run" ]; then
    find "$run/archives" -maxdepth 1 -name '*.deb' -links 1 -exec ln -t "$cache/archives" {} + 2>/dev/null || true
    # The root's tmpfs and mounts were the namespace's: here the root is an empty directory.
    rm -rf --one-file-system "$run"
  fi
  echo "$me: exit $status after $((SECONDS - start)) s; the root is gone" >&2
}
start=$SECONDS
trap cleanup EXIT
trap 'interrupted INT' INT
trap 'interrupted TERM' TERM
trap 'interrupted HUP' HUP
# The run's directory: the root's mount point, and apt's archives for this run as hard links into
# the cache (so that roots running at once never share apt's lock on them).
run=$(mktemp -d /var/tmp/telvaro-clean-root.XXXXXX)
echo $$ >"$run/owner"
mkdir "$run/root" "$run/archives"
find "$cache/archives" -maxdepth 1 -name '*.deb' -exec ln -t "$run/archives" {} +

# This machine's addresses, but loopback's: the root's loopback has them too (above). Run in a
# root, this is the root's: its loopback's copies, without its slirp4netns address, which every
# root has of its own.
addresses=$(ip -o addr show scope global |
            awk '$2 != "tap0" { sub("/.*", "", $4); print $4 ($3 == "inet6" ? "/128" : "/32") }' | sort -u |
            paste -sd ' ')
echo "$me: ${*} in a clean $suite root (${tarball##*/}), fresh clone of ${commit:0:12}" >&2
# unshare dies with this script (pdeathsig), and the namespace's init with unshare (kill-child):
# the kernel then kills every process left in the namespace, and its mounts go with it. Started
# in the background so that the traps run at once; a background command would have SIGINT
# ignored and stdin on /dev/null, so both are given back.
exec 3<&0
# The root is made and entered by clean-root-inside.sh, the namespace's first process.
env --default-signal=INT,QUIT setpriv --pdeathsig KILL unshare --mount --propagation private --pid --net --fork --kill-child -- \
  /bin/bash "$telvaro_libexec/clean-root-inside.sh" "$run" "$tarball" "$repo" "$commit" "$addresses" "$@" <&3 3<&- &
child=$!
# The namespace's network: slirp4netns, from this machine's network, makes the connections that
# the root's tap0 asks for, as this machine's own (so apt reaches Debian's mirror), except to
# this machine's loopback. It goes with this script, also when this script is killed outright.
init=
for _ in $(seq 100); do
  init=$(ns_init)
  [ -n "$init" ] && [ "$(readlink "/proc/$init/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  init=
  sleep 0.1
done
if [ -n "$init" ]; then
  setpriv --pdeathsig KILL slirp4netns --configure --mtu=65520 --disable-host-loopback "$init" tap0 \
    </dev/null >"$run/slirp4netns.log" 2>&1 &
  slirp=$!
fi
status=0
while :; do
  wait "$child" && status=0 || status=$?
  kill -0 "$child" 2>/dev/null || break
done
child=
if [ -n "$signalled" ]; then
  # Ended by the signal, as the caller's shell expects: it stops too.
  trap - "$signalled"
  kill -s "$signalled" $$
fi
exit "$status"
