#!/usr/bin/env bash
# The next version's packages, for make test-repo: a scratch copy of this tree (its files, tracked
# and new, not ignored), committed there, given the next patch version with make release, and
# built there for this machine's architecture and arm64 (DEB_BUILD_OPTIONS passed on). This tree
# is left as it is. Leaves OUTDIR/telvaro_<next>_<arch>.deb.
#
#   scripts/next-release.sh OUTDIR
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

[ $# -eq 1 ] || usage "$0 OUTDIR"
cd "$(dirname "$0")/.."
mkdir -p build "$1"
out=$(realpath "$1")
current=$(scripts/version.sh)
IFS=. read -r major minor patch <<<"$current"
next=$major.$minor.$((patch + 1))

scratch=$(mktemp -d "$PWD/build/next-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - |
  tar -x -C "$scratch"
cd "$scratch"
export GIT_AUTHOR_NAME="telvaro fleet test" GIT_AUTHOR_EMAIL=fleet-test@example.invalid
export GIT_COMMITTER_NAME=$GIT_AUTHOR_NAME GIT_COMMITTER_EMAIL=$GIT_AUTHOR_EMAIL
git -c init.defaultBranch=main init -q
git add -A
git commit -q -m "The tree of the fleet test"
make --no-print-directory release VERSION="$next" \
  ENTRY="The next version of the fleet test: the same console, rebuilt." 2>/dev/null
rm -f "$out"/telvaro_*
for arch in "$(dpkg --print-architecture)" arm64; do
  scripts/build-deb.sh "$arch" "$out" >/dev/null
done
