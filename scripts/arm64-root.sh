#!/usr/bin/env bash
# Runs a command as root in a new arm64 Debian root: the robot's own system, made with
# mmdebstrap --arch=arm64 and run under qemu-user-static.
#
#   scripts/arm64-root.sh [--release CODENAME] [--arch ARCH] [--include PKG,...] [--bind DIR]... [--outside] COMMAND [ARG...]
#
# --release  the root's Debian release, one of scripts/releases (Debian testing too); default this machine's. Its
#            packages come from this machine's mirrors (lib.sh's release_sources)
# --arch     the root's architecture, arm64 by default; this machine's gives the same clean root
#            without the emulator (a package test where only its Depends are installed)
# --include  packages installed into the root when it is made (besides apt's minimal base)
# --bind     a directory of this machine, bind-mounted at the same path in the root (repeatable);
#            the command starts in the current directory when it is bound, else in /root
# --outside  the command runs on this system instead, beside the root, with the root's path in
#            TELVARO_ROOT and arm64 code still running emulated (autopkgtest -- chroot "$TELVARO_ROOT")
# Exit status: the command's; 1 when the root can't be made or the kernel can't run arm64 code.
#
# The emulator is registered with a binfmt_misc of a user namespace of its own (Linux 6.7 and
# later), never with this machine's: nothing here changes the host, and the registration, the
# root (a tmpfs), its mounts and every process in it go with the namespace when the command
# ends, whatever the exit, even on SIGKILL. Registering with the host's binfmt_misc and removing
# it afterwards would leave it behind when this script is killed, and would make every arm64
# binary on the machine run emulated meanwhile, for everyone.
# The kernel gives no user namespace to a chrooted process: run it where / is the mount
# namespace's own root (clean-root.sh enters its root by pivot_root for this).
# Needs root: the user namespace maps every uid and gid to itself, as dpkg needs.
set -euo pipefail

synopsis="$0 [--release CODENAME] [--arch ARCH] [--include PKG,...] [--bind DIR]... [--outside] COMMAND [ARG...]   (as root, in a new arm64 Debian root)"
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" != --stage ]; then
  arch=arm64 include="" outside="" binds=() release=$(this_release)
  while [ $# -gt 0 ]; do
    case "$1" in
      --release) [ $# -ge 2 ] || usage "$synopsis"; release=$2; shift 2 ;;
      --arch) [ $# -ge 2 ] || usage "$synopsis"; arch=$2; shift 2 ;;
      --include) [ $# -ge 2 ] || usage "$synopsis"; include=$2; shift 2 ;;
      --bind) [ $# -ge 2 ] || usage "$synopsis"; binds+=("$(realpath "$2")"); shift 2 ;;
      --outside) outside=1; shift ;;
      --) shift; break ;;
      -*) usage "$synopsis" ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || usage "$synopsis"
  release_check "$release"
  [ "$(id -u)" -eq 0 ] || die "needs root, to map every uid in a user namespace; nothing was run"
  for tool in mmdebstrap arch-test nsenter; do
    { command -v "$tool" && arm64_emulator; } >/dev/null || { "$(dirname "$0")/install-deps.sh" arm64-root; break; }
  done
  # The root goes with its caller, also when the caller is killed outright.
  exec setpriv --pdeathsig KILL /bin/bash "$(realpath "$0")" --stage outer "$release" "$arch" "$include" "$outside" "$PWD" "${#binds[@]}" "${binds[@]}" "$@"
fi
shift

stage=$1
shift
case "$stage" in
outer)
  # The user namespace, held by a child that waits; its maps are written from here, which a
  # process inside can't do for more than its own uid. Joined with nsenter, which gives the
  # joining process every capability in it.
  setpriv --pdeathsig KILL unshare --user --mount --propagation private --pid --fork --kill-child -- sleep infinity &
  holder=$!
  trap 'kill -KILL "$holder" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$holder/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
    kill -0 "$holder" 2>/dev/null ||
      die "no user namespace for this process (a chroot gets none: enter the root by pivot_root)," \
        "so arm64 code can't run here without changing the host"
    sleep 0.05
  done
  { echo '0 0 4294967295' >"/proc/$holder/uid_map" && echo '0 0 4294967295' >"/proc/$holder/gid_map"; } ||
    die "this kernel gives no user namespace here: it can't run arm64 code without changing the host"
  sleeper=
  for _ in $(seq 100); do
    read -r sleeper _ <"/proc/$holder/task/$holder/children" 2>/dev/null && [ -n "$sleeper" ] && break
    sleep 0.05
  done
  [ -n "$sleeper" ] || die "the user namespace did not start"
  status=0
  nsenter --target "$sleeper" --user --mount --pid --setuid 0 --setgid 0 -- \
    /bin/bash "$0" --stage inner "$@" || status=$?
  exit "$status"
  ;;
inner) ;;
*) usage "$synopsis" ;;
esac

suite=$1 arch=$2 include=$3 outside=$4 cwd=$5 nbinds=$6
shift 6
binds=("${@:1:$nbinds}")
shift "$nbinds"

if [ "$arch" = arm64 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
    die "this kernel has no binfmt_misc private to a user namespace (Linux 6.7 or later):" \
      "arm64 code can't run here without changing the host"
  # qemu-user-static's own rule; its F flag opens the emulator now, so it runs inside the root too.
  cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
fi
arch-test "$arch" >/dev/null || die "$arch code does not run here"

work=$(mktemp -d)
# Its mounts go with the namespace; the directory is this machine's.
trap 'umount -l "$work/root" 2>/dev/null; rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
# The root is a mount of its own, as / is on a machine: ip netns makes / a slave mount.
mount -t tmpfs -o mode=0755 tmpfs "$root"
mkdir "$work/sources"
declare -a sources
release_sources "$suite" "$work/sources" sources
declare -a options
release_root_options "$suite" options
start=$SECONDS
# No sysfs of its own can be mounted in this user namespace (mmdebstrap's try says so on stderr
# before it binds /sys instead), and no install here needs /sys: it is bound below.
mmdebstrap --quiet --mode=root "--arch=$arch" --variant=apt --skip=chroot/mount/sys ${include:+"--include=$include"} \
  "${options[@]}" "$suite" "$root" "${sources[@]}" >&2
echo "$me: $arch $suite root made in $((SECONDS - start)) s" >&2

# No /etc/hosts from mmdebstrap: without it localhost does not resolve and no master starts.
cp -L /etc/hosts /etc/resolv.conf "$root/etc/"
root_mounts "$root"
status=0
if [ -n "$outside" ]; then
  TELVARO_ROOT=$root "$@" || status=$?
  exit "$status"
fi
dir=/root
for b in "${binds[@]}"; do
  mkdir -p "$root$b"
  mount --rbind "$b" "$root$b"
  case "$cwd/" in "$b"/*) dir=$cwd ;; esac
done
# shellcheck disable=SC2016  # expanded by the shell inside
as_login root /root ${TELVARO_NO_SKIPS:+TELVARO_NO_SKIPS=$TELVARO_NO_SKIPS} \
  chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@" || status=$?
exit "$status"
