#!/usr/bin/env bash
# clean-root.sh's program inside the run's mount, PID and network namespaces, as their first
# process: it makes the root and enters it, then runs the command there, from the clone, in the
# environment of a new login, and stays the namespace's init that reaps orphans. Never run by
# hand.
#
#   clean-root-inside.sh RUN_DIR TARBALL REPO COMMIT ADDRESSES COMMAND [ARG...]
set -euo pipefail

# Sourced before the host's tree goes from view: its functions stay.
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
# It speaks for clean-root.sh, the program that was run.
me=clean-root.sh
[ $# -ge 6 ] || usage "$0 RUN_DIR TARBALL REPO COMMIT ADDRESSES COMMAND [ARG...]   (run by clean-root.sh)"
run=$1 tarball=$2 repo=$3 commit=$4 addresses=$5
shift 5
root=$run/root
# The root is a mount of its own, as / is on a machine: ip netns makes / a slave mount.
mount -t tmpfs -o mode=0755 tmpfs "$root"
tar -C "$root" -xf "$tarball"
git clone -q --no-hardlinks "$repo" "$root/root/telvaro"
git -C "$root/root/telvaro" checkout -q --detach "$commit"
# mmdebstrap leaves no /etc/hosts: without it localhost does not resolve and no master starts.
cp -L /etc/hosts /etc/hostname "$root/etc/"
# Names are asked of the network's own resolver, which asks this machine's.
echo "nameserver 10.0.2.3" >"$root/etc/resolv.conf"
root_mounts "$root"
mount --bind "$run/archives" "$root/var/cache/apt/archives"
# The network of its own (clean-root.sh): up once slirp4netns has configured it. This machine's
# addresses are the root's own, on its loopback, as a machine's own are: a server that this
# machine runs on one of them is never met from the root, nor the root's from here.
for _ in $(seq 100); do
  ip -4 addr show dev tap0 2>/dev/null | grep -q inet && break
  sleep 0.1
done
ip -4 addr show dev tap0 2>/dev/null | grep -q inet ||
  die "the root's network did not come up in 10 s; slirp4netns said:"$'\n'"$(cat "$run/slirp4netns.log")"
for address in $addresses; do ip addr add "$address" dev lo; done
# The root becomes the root of the mount namespace, by pivot_root: a chrooted process would get
# no user namespace (the arm64 root needs one), a machine root process does. The host tree goes
# from view.
cd "$root"
pivot_root . mnt
umount -l /mnt
cd /root/telvaro
# 127, as a shell's command not found.
PATH=$login_path command -v "$1" >/dev/null ||
  die --status 127 "$1 is not installed in the clean root, as on a new machine"
# A child of this shell, which stays the namespace's init; through a shell, which sets what a
# login's shell sets (PWD, SHLVL).
# shellcheck disable=SC2016  # expanded by that shell
status=0
as_login root /root /bin/bash -c '"$@"' bash "$@" || status=$?
exit "$status"
