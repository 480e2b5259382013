#!/usr/bin/env bash
# test-deb.sh's piuparts run, in a mount and PID namespace of its own: a minbase root made on a
# tmpfs in SCRATCH, the package installed and purged there, anything left behind a failure.
# Never run by hand.
#
#   test-deb-piuparts.sh SCRATCH DEB RELEASE SOURCES...
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -ge 4 ] || usage "$0 SCRATCH DEB RELEASE SOURCES...   (run by test-deb.sh)"
scratch=$1 deb=$2 release=$3
shift 3
mount -t tmpfs tmpfs "$scratch"
declare -a options
release_root_options "$release" options
mmdebstrap --quiet --variant=minbase "${options[@]}" "$release" "$scratch/base.tar.gz" "$@"
mkdir "$scratch/tmp"
piuparts --tmpdir "$scratch/tmp" --basetgz "$scratch/base.tar.gz" --keep-sources-list \
  --distribution "$release" --no-upgrade-test "$deb" >"$scratch/piuparts.log" 2>&1 || {
  grep -v " DEBUG: " "$scratch/piuparts.log" | tail -n 60 >&2
  die "piuparts failed on $deb (the end of its log is above)"
}
grep -E " (PASS|INFO): " "$scratch/piuparts.log" | tail -n 5 >&2
