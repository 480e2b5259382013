#!/usr/bin/env bash
# test-deb.sh's piuparts run, in a mount and PID namespace of its own: a minbase root made on a
# tmpfs in SCRATCH, the package installed and purged there, anything left behind a failure.
# Never run by hand.
#
#   test-deb-piuparts.sh SCRATCH DEB RELEASE SOURCES...
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: $0 SCRATCH DEB RELEASE SOURCES...   (run by test-deb.sh)" >&2; exit 2; }
scratch=$1 deb=$2 release=$3
shift 3
mount -t tmpfs tmpfs "$scratch"
mmdebstrap --quiet --variant=minbase "$release" "$scratch/base.tar.gz" "$@"
mkdir "$scratch/tmp"
piuparts --tmpdir "$scratch/tmp" --basetgz "$scratch/base.tar.gz" --keep-sources-list \
  --distribution "$release" --no-upgrade-test "$deb" >"$scratch/piuparts.log" 2>&1 || {
  grep -v " DEBUG: " "$scratch/piuparts.log" | tail -n 60 >&2
  exit 1
}
grep -E " (PASS|INFO): " "$scratch/piuparts.log" | tail -n 5 >&2
