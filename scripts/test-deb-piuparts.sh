#!/usr/bin/env bash
# test-deb.sh's piuparts run, in a mount and PID namespace of its own: a minbase root made on a
# tmpfs in SCRATCH, the package installed and purged there, anything left behind a failure.
# Never run by hand.
#
#   test-deb-piuparts.sh SCRATCH DEB SOURCES...
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: $0 SCRATCH DEB SOURCES...   (run by test-deb.sh)" >&2; exit 2; }
scratch=$1 deb=$2
shift 2
mount -t tmpfs tmpfs "$scratch"
mmdebstrap --quiet --variant=minbase bookworm "$scratch/base.tar.gz" "$@"
mkdir "$scratch/tmp"
piuparts --tmpdir "$scratch/tmp" --basetgz "$scratch/base.tar.gz" --keep-sources-list \
  --distribution bookworm --no-upgrade-test "$deb" >"$scratch/piuparts.log" 2>&1 || {
  grep -v " DEBUG: " "$scratch/piuparts.log" | tail -n 60 >&2
  exit 1
}
grep -E " (PASS|INFO): " "$scratch/piuparts.log" | tail -n 5 >&2
