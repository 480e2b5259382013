#!/usr/bin/env bash
# build-deb.sh's build in the arm64 root, run from the copy of the tree in WORK/telvaro (bound
# into the root): the build dependencies installed from the control file by apt's build-dep,
# then the build. What it leaves in WORK is OWNER's, whatever the exit. Never run by hand.
#
#   build-deb-root.sh OWNER WORK PROFILES COMMAND [ARG...]
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -ge 4 ] || usage "$0 OWNER WORK PROFILES COMMAND [ARG...]   (run by build-deb.sh)"
owner=$1 work=$2 profiles=$3
shift 3
trap 'chown -R "$owner" "$work"' EXIT
cd "$work/telvaro"
apt_get update -q >/dev/null
apt_get build-dep -q --no-install-recommends ${profiles:+-P "$profiles"} ./ >/dev/null
"$@"
