#!/usr/bin/env bash
# make release: a new version, with the changelog entry that tells the operator what changed,
# set in debian/changelog (with dch) and in telvaro/package.xml together, then committed and
# tagged. debian/changelog is the source of truth (scripts/version.sh reads it); package.xml
# carries a copy for catkin.
#
#   VERSION=X.Y.Z ENTRY='text' scripts/release.sh      (or ENTRY_FILE=path; - is stdin)
#
# The entry: a line that begins with "* " or "- " starts a change, the lines after it continue
# it; lines that begin with # are left out. dch wraps each change in the changelog.
# Refused, with nothing changed: a version that is not MAJOR.MINOR.PATCH or not newer than the
# changelog's, an empty entry, a tree with changes not committed, a tag of that version already
# there, and git without a name and address to commit with.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

fail() { die "$*; nothing was changed"; }
usage="make release VERSION=X.Y.Z ENTRY='what changed for the operator' (or ENTRY_FILE=path)"

version=${VERSION:-}
[ -n "$version" ] || fail "no version: $usage"
# catkin takes three numbers and nothing else.
[[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] ||
  fail "VERSION=$version is not MAJOR.MINOR.PATCH (three numbers, as package.xml requires)"

if [ -n "${ENTRY_FILE:-}" ]; then
  [ -z "${ENTRY:-}" ] || fail "ENTRY and ENTRY_FILE are both given: give one"
  if [ "$ENTRY_FILE" = - ]; then
    text=$(cat)
  else
    [ -f "$ENTRY_FILE" ] || fail "ENTRY_FILE=$ENTRY_FILE is no file"
    text=$(cat -- "$ENTRY_FILE")
  fi
else
  text=${ENTRY:-}
fi
# The changes, one a line, from the entry's lines.
changes=()
while IFS= read -r line; do
  line=${line%$'\r'}
  case "$line" in "#"*) continue ;; esac
  trimmed=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$line")
  [ -n "$trimmed" ] || continue
  case "$trimmed" in
    "* "* | "- "*) trimmed=${trimmed:2}; changes+=("${trimmed#"${trimmed%%[![:space:]]*}"}") ;;
    *) if [ ${#changes[@]} -eq 0 ]; then changes+=("$trimmed")
       else changes[-1]+=" $trimmed"; fi ;;
  esac
done <<<"$text"
[ ${#changes[@]} -gt 0 ] || fail "the entry is empty: say what changed for the operator: $usage"

command -v dch >/dev/null || fail "dch is missing (scripts/install-deps.sh deb)"
current=$(scripts/version.sh --check) || fail "the tree's version is not one version"
dpkg --compare-versions "$version" gt "$current" ||
  fail "VERSION=$version is not newer than the current version, $current"

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || fail "this tree is no git checkout"
dirty=$(git status --porcelain --untracked-files=normal)
[ -z "$dirty" ] || fail "the tree has changes that are not committed (a release is what is committed):
$dirty"
! git rev-parse -q --verify "refs/tags/$version" >/dev/null || fail "the tag $version is there already"
git var GIT_COMMITTER_IDENT >/dev/null 2>&1 ||
  fail "git has no name and address to commit with (git config user.name, user.email)"

# The trailer names the maintainer of debian/control, unless DEBFULLNAME and DEBEMAIL say who.
maintainer=$(sed -n 's/^Maintainer: *//p' debian/control)
export DEBFULLNAME=${DEBFULLNAME:-${maintainer% <*}}
maintainer=${maintainer##*<}
export DEBEMAIL=${DEBEMAIL:-${maintainer%>}}

restore() { git checkout -q -- debian/changelog telvaro/package.xml; }
trap 'restore; echo "$me: failed; debian/changelog and telvaro/package.xml are as they were" >&2' ERR
dch=(dch --changelog debian/changelog --preserve --no-multimaint --release-heuristic changelog)
"${dch[@]}" --newversion "$version" --distribution UNRELEASED --urgency medium -- "${changes[0]}"
for change in "${changes[@]:1}"; do
  "${dch[@]}" --append -- "$change"
done
# One entry for every release's build: it names the oldest, and each build adds its own on top
# (build-deb.sh).
"${dch[@]}" --release --distribution "$(releases | head -n 1)" --force-distribution -- ""
sed -i "s|^  <version>$current</version>$|  <version>$version</version>|" telvaro/package.xml
[ "$(scripts/version.sh --check)" = "$version" ]

body=$(for change in "${changes[@]}"; do fmt -w 70 <<<"$change" | sed '1s/^/- /; 2,$s/^/  /'; done)
git commit -q -m "Release $version" -m "What changes for the operator:" -m "$body" -- debian/changelog telvaro/package.xml
trap - ERR
git tag -a "$version" -m "telvaro $version" -m "$body"
echo "$me: telvaro $version committed and tagged $version; make repo publishes it," \
  "git push --follow-tags hands it on" >&2
