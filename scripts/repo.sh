#!/usr/bin/env bash
# The fleet's signed apt repository, kept with reprepro: three suites for each release of
# scripts/releases, here for RELEASE (TELVARO_REPO_RELEASE, default this machine's; bookworm
# below).
#
#   repo.sh publish DEB...   adds the packages to TELVARO_REPO_SUITE (default bookworm-testing)
#   repo.sh promote          copies telvaro as it is in bookworm-testing to bookworm
#   repo.sh check            only checks the signing key
#   repo.sh check-tree       only checks that the tree is a release's commit, clean: the commit
#                            that last changed debian/changelog's version line (no tag needed)
#
# Before bookworm takes a new version, what it held is copied to bookworm-previous: the version a
# robot rolls back to. A release's suites take its own builds alone (version.sh --build: ~deb12u1
# for bookworm): a robot on one release would get another release's libraries wrong. A version
# is published once: a package of a version the repository has had with other contents is
# refused (robots that installed the first would never take it), as is one older than the suite
# holds (reprepro would skip it and say nothing); the same package again changes nothing.
#
# With TELVARO_REPO_RELEASE=all (make repo, make repo-promote), every release's suites at once: a
# build of one version for each release is published, each to its release's suite, or promoted,
# all checked before anything is written; a robot that moves to the next release is offered its
# build of the version it has.
#
# Settings, from the environment:
#   TELVARO_REPO_RELEASE  the release whose suites are meant (default this machine's), or all
#   TELVARO_REPO_KEY   fingerprint of the signing key (40 hex digits); its secret part in GNUPGHOME
#   GNUPGHOME          the keyring holding it, outside this tree
#   TELVARO_REPO_DIR   what is published: dists/, pool/ and telvaro.gpg (default build/repo)
#   TELVARO_REPO_DB    reprepro's database and configuration (default build/repo-db); keep it
#                      with the published tree, as it records what that tree holds (and, in
#                      published, every package it ever took)
# Nothing is written before the key is found to sign: never an unsigned repository.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

tree=$(pwd -P)
out=${TELVARO_REPO_DIR:-build/repo}
db=${TELVARO_REPO_DB:-build/repo-db}
ledger=$db/published

# The suites of one release, for what follows.
use_release() {
  release=$1
  number=$(release_number "$release")
  testing=$release-testing
  fleet=$release
  previous=$release-previous
}
releases_meant=${TELVARO_REPO_RELEASE:-$(this_release)}
every_release=false
if [ "$releases_meant" = all ]; then
  releases_meant=$(releases)
  every_release=true
else
  release_supported "$releases_meant"
fi
use_release "${releases_meant%%$'\n'*}"

synopsis="$0 publish DEB... | promote | check | check-tree"

key_help="set TELVARO_REPO_KEY to the fingerprint of a signing key and GNUPGHOME to the
keyring that holds its secret part, outside this tree; for instance, a key without a passphrase
(make repo signs unattended), readable by you alone:
  export GNUPGHOME=\$HOME/.telvaro-repo-gnupg
  mkdir -p -m 700 \"\$GNUPGHOME\"
  gpg --batch --passphrase '' --quick-gen-key 'telvaro fleet repository <you@example.org>' ed25519 sign never
  export TELVARO_REPO_KEY=\$(gpg --with-colons --list-secret-keys | sed -n 's/^fpr:*\\([0-9A-F]*\\):\$/\\1/p' | head -n1)"

check_key() {
  [ -n "${TELVARO_REPO_KEY:-}" ] || die "no signing key: $key_help"
  [ -n "${GNUPGHOME:-}" ] || die "GNUPGHOME is not set: $key_help"
  # Only a full fingerprint names one key, and only hex digits go into reprepro's configuration.
  key=${TELVARO_REPO_KEY// /}
  key=${key^^}
  [[ $key =~ ^[0-9A-F]{40}$ ]] || die "TELVARO_REPO_KEY is not a fingerprint of 40 hex digits: $key_help"
  [ -d "$GNUPGHOME" ] || die "GNUPGHOME=$GNUPGHOME is no directory: $key_help"
  local home
  home=$(cd "$GNUPGHOME" && pwd -P)
  case "$home/" in "$tree"/*) die "GNUPGHOME=$GNUPGHOME is inside this tree, where a key never goes: $key_help" ;; esac
  # gpg and reprepro's signing start the keyring's agent (and keyboxd, where the keyring uses it):
  # daemons this started for its own use stop when it ends, never an agent that was running
  # before (its owner's).
  gpg-connect-agent --no-autostart 'GETINFO pid' /bye 2>/dev/null | grep -q '^D ' ||
    trap 'gpgconf --kill all 2>/dev/null || true' EXIT
  # The secret key, able to sign (its capabilities field holds an upper-case S).
  gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null |
    awk -F: -v key="$key" '$1 == "sec" { caps = $12 } $1 == "fpr" && $10 == key && caps ~ /S/ { found = 1 }
                           END { exit !found }' ||
    die "GNUPGHOME=$GNUPGHOME holds no secret signing key $key: $key_help"
}

reprepro_() {
  reprepro --silent -b "$db" --outdir "$(realpath -m "$out")" "$@"
}

setup() {
  check_key
  # What robots fetch is the published tree alone: the database stays beside it, never in it.
  case "$(realpath -m "$db")/" in "$(realpath -m "$out")"/*)
    die "TELVARO_REPO_DB=$db is inside TELVARO_REPO_DIR=$out, which is published" ;; esac
  command -v reprepro >/dev/null || die "reprepro is not installed (scripts/install-deps.sh repo)"
  mkdir -p "$db/conf" "$out"
  local r
  for r in $(releases); do
    sed "s/@KEY@/$key/; s/@RELEASE@/$r/g; s/@NUMBER@/$(release_number "$r")/g" scripts/repo-distributions.in
    echo
  done >"$db/conf/distributions"
}

# The versions a suite holds of telvaro, for one architecture or all.
held() {
  # shellcheck disable=SC2016  # reprepro's format
  reprepro_ ${2:+-A "$2"} --list-format '${version}\n' list "$1" telvaro | sort -u
}

# Refuses a package that would not reach the robots as a new version.
check_new() {
  local suite=$1 deb=$2 name version arch sum newest
  name=$(dpkg-deb -f "$deb" Package) version=$(dpkg-deb -f "$deb" Version) arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$name" = telvaro ] || die "$deb is no telvaro package; nothing was published"
  case "$version" in
    *~deb"$number"u[0-9]*) ;;
    *) die "telvaro $version ($deb) is no build for Debian $number: $release's suites take only its builds
(~deb${number}u1, made on $release: scripts/clean-root.sh --release $release); nothing was published" ;;
  esac
  sum=$(sha256sum <"$deb" | cut -d' ' -f1)
  if [ -f "$ledger" ] && awk -v v="$version" -v a="$arch" -v s="$sum" '$2 == v && $3 == a && $4 != s { f = 1 }
                                                                      END { exit !f }' "$ledger"; then
    die "the repository has had telvaro $version for $arch already, with other contents: robots that
installed it would never take this build. A new build is a new version: make release VERSION=<newer
than $version> ENTRY='what changed for the operator', then make repo; nothing was published"
  fi
  newest=$(held "$suite" "$arch" | sort -V | tail -n1)
  if [ -n "$newest" ] && dpkg --compare-versions "$version" lt "$newest"; then
    die "$suite holds telvaro $newest for $arch, newer than $version, which robots would never take:
to go back, a robot rolls back (README.Debian); a build to publish is a release newer than
$newest (make release); nothing was published"
  fi
}

# The previous suite is there, empty, from the first publication on: a robot's source line for
# it finds it.
export_previous() {
  [ -f "$out/dists/$previous/InRelease" ] || reprepro_ export "$previous"
}

# Before bookworm takes version $1, what it holds goes to bookworm-previous.
keep_previous() {
  local was
  was=$(held "$fleet")
  [ -n "$was" ] && [ "$was" != "$1" ] || return 0
  reprepro_ copy "$previous" "$fleet" telvaro
  echo "$me: $fleet held telvaro $was: kept in $previous, for a robot that rolls back" >&2
}

publish_key() {
  # The public key for the robots' signed-by, as the binary keyring apt reads.
  gpg --batch --export -- "$key" >"$out/telvaro.gpg.new"
  mv "$out/telvaro.gpg.new" "$out/telvaro.gpg"
  echo "$me: signed with $key; robots fetch $out/telvaro.gpg, SHA256:$(sha256sum <"$out/telvaro.gpg" | cut -d' ' -f1)" >&2
}

# make repo builds what a release's commit holds, so that a published version is one tree. A
# release is what every clone has: the version in debian/changelog and package.xml (make release
# commits the two) and the commit that made them, the one that last changed the changelog's
# version line. A tag of the version adds nothing but a name: it is never needed, and one that
# names another tree is refused.
check_tree() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || die "this tree is no git checkout: make repo publishes a release's commit"
  local version release_commit said tagged
  version=$(scripts/version.sh --check) || die "the tree's version is not one version; nothing was built"
  dirty=$(git status --porcelain --untracked-files=normal)
  [ -z "$dirty" ] || die "the tree has changes that are not committed, and a build of it would not be
what the release's commit holds: commit or stash them; nothing was built:
$dirty"
  release_commit=$(git log -1 --format=%H -L1,1:debian/changelog -s) ||
    die "git finds no commit that made debian/changelog's version line; nothing was built"
  # In a shallow clone the oldest commit there seems to have made every line.
  if grep -qxF "$release_commit" "$(git rev-parse --git-path shallow)" 2>/dev/null; then
    die "this clone is shallow, and its history does not reach the commit that made release $version:
git fetch --unshallow, then make repo again; nothing was built"
  fi
  said=$(git log -1 --format='%h ("%s", %cs)' "$release_commit")
  if [ "$(git rev-parse "HEAD^{tree}")" != "$(git rev-parse "$release_commit^{tree}")" ]; then
    die "HEAD is not release $version, whose commit is $said: the commit that last
changed debian/changelog's version line. HEAD's tree is another (commits since the release: $(git rev-list --count "$release_commit..HEAD")).
To publish $version, check it out (git checkout ${release_commit:0:12}) and make repo there; to publish
this tree, make it a release first: make release VERSION=<newer than $version> ENTRY='what changed
for the operator', then make repo; nothing was built"
  fi
  if tagged=$(git rev-parse -q --verify "refs/tags/$version^{tree}") &&
     [ "$tagged" != "$(git rev-parse "HEAD^{tree}")" ]; then
    die "the tag $version names another tree than release $version's commit $said: one of the two
is wrong; move the tag (git tag -f $version ${release_commit:0:12}) or delete it; nothing was built"
  fi
  return 0
}

# The suite a release's builds go to: its testing suite, or the one TELVARO_REPO_SUITE names (for
# every release: its own suite of that kind).
suite_of() {
  local given=${TELVARO_REPO_SUITE:-$testing} r
  case "$given" in "$testing" | "$fleet") echo "$given"; return ;; esac
  if $every_release; then
    for r in $releases_meant; do
      case "$given" in "$r-testing") echo "$testing"; return ;; "$r") echo "$fleet"; return ;; esac
    done
  fi
  die "TELVARO_REPO_SUITE is $testing or $fleet, not $given"
}

# The release whose build a package is (its version's ~debNu1), or nothing.
release_of() {
  local version r
  version=$(dpkg-deb -f "$1" Version)
  for r in $(releases); do
    case "$version" in *~deb"$(release_number "$r")"u[0-9]*) echo "$r" ;; esac
  done
}

# The packages of each release meant, in its suite: all are checked before any is published.
publish() {
  local deb r suite version one=
  declare -A of
  for deb in "$@"; do
    [ -f "$deb" ] || die "no package $deb"
    version=$(dpkg-deb -f "$deb" Version)
    r=$(release_of "$deb")
    if ! $every_release || [ -z "$r" ]; then
      r=$release
    else
      # Each release's build of one version: a robot that moves to the next release is offered its
      # build of the version it has.
      [ -z "$one" ] || [ "${version%~deb*}" = "$one" ] ||
        die "the packages are builds of $one and ${version%~deb*}: every release's builds of one version are published together; nothing was published"
      one=${version%~deb*}
    fi
    of[$r]+="$deb"$'\n'
  done
  setup
  for r in $releases_meant; do
    use_release "$r"
    [ -n "${of[$r]:-}" ] || die "no build for $r (Debian $number) among the packages: every release's builds are published together (make repo builds them all); nothing was published"
    suite=$(suite_of) || exit
    while IFS= read -r deb; do
      check_new "$suite" "$deb"
    done <<<"${of[$r]%$'\n'}"
  done
  for r in $releases_meant; do
    use_release "$r"
    suite=$(suite_of) || exit
    export_previous
    [ "$suite" != "$fleet" ] || keep_previous "$(dpkg-deb -f "${of[$r]%%$'\n'*}" Version)"
    while IFS= read -r deb; do
      reprepro_ includedeb "$suite" "$deb"
      entry="telvaro $(dpkg-deb -f "$deb" Version) $(dpkg-deb -f "$deb" Architecture) $(sha256sum <"$deb" | cut -d' ' -f1)"
      grep -qxF "$entry" "$ledger" 2>/dev/null || echo "$entry" >>"$ledger"
    done <<<"${of[$r]%$'\n'}"
  done
  publish_key
  for r in $releases_meant; do
    use_release "$r"
    reprepro_ list "$(suite_of)" telvaro
  done
}

# What each release's testing suite holds, to its fleet suite: for every release meant, its
# build of one version, all checked first.
promote() {
  local r held one=
  setup
  for r in $releases_meant; do
    use_release "$r"
    held=$(held "$testing")
    [ -n "$held" ] || die "$testing holds no telvaro: nothing to promote"
    [ -z "$one" ] || [ "${held%~deb*}" = "$one" ] ||
      die "the testing suites hold builds of $one and ${held%~deb*}: make repo publishes every release's builds of one version; nothing was promoted"
    one=${held%~deb*}
  done
  for r in $releases_meant; do
    use_release "$r"
    held=$(held "$testing")
    export_previous
    if [ "$(held "$fleet")" = "$held" ]; then
      echo "$me: $fleet holds telvaro $held already" >&2
    else
      keep_previous "$held"
      reprepro_ copy "$fleet" "$testing" telvaro
    fi
  done
  publish_key
  for r in $releases_meant; do
    use_release "$r"
    reprepro_ list "$fleet" telvaro
  done
}

[ $# -ge 1 ] || usage "$synopsis"
command=$1
shift
case "$command" in
  publish)
    [ $# -ge 1 ] || usage "$synopsis"
    publish "$@"
    ;;
  promote)
    [ $# -eq 0 ] || usage "$synopsis"
    promote
    ;;
  check)
    [ $# -eq 0 ] || usage "$synopsis"
    check_key
    ;;
  check-tree)
    [ $# -eq 0 ] || usage "$synopsis"
    check_tree
    ;;
  *) usage "$synopsis" ;;
esac
