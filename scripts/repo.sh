#!/usr/bin/env bash
# The fleet's signed apt repository, kept with reprepro.
#
#   repo.sh publish DEB...   adds the packages to TELVARO_REPO_SUITE (default bookworm-testing)
#   repo.sh promote          copies telvaro as it is in bookworm-testing to bookworm
#   repo.sh check            only checks the signing key
#
# Settings, from the environment:
#   TELVARO_REPO_KEY   fingerprint of the signing key (40 hex digits); its secret part in GNUPGHOME
#   GNUPGHOME          the keyring holding it, outside this tree
#   TELVARO_REPO_DIR   what is published: dists/, pool/ and telvaro.gpg (default build/repo)
#   TELVARO_REPO_DB    reprepro's database and configuration (default build/repo-db); keep it
#                      with the published tree, as it records what that tree holds
# Nothing is written before the key is found to sign: never an unsigned repository.
set -euo pipefail
cd "$(dirname "$0")/.."

me=repo.sh
tree=$(pwd -P)
out=${TELVARO_REPO_DIR:-build/repo}
db=${TELVARO_REPO_DB:-build/repo-db}
testing=bookworm-testing
fleet=bookworm

usage() { echo "usage: $0 publish DEB... | promote | check" >&2; exit 2; }
fail() { echo "$me: $*" >&2; exit 1; }

key_help="set TELVARO_REPO_KEY to the fingerprint of a signing key and GNUPGHOME to the
keyring that holds its secret part, outside this tree; for instance:
  export GNUPGHOME=\$HOME/.telvaro-repo-gnupg
  gpg --quick-gen-key 'telvaro fleet repository <you@example.org>' ed25519 sign never
  export TELVARO_REPO_KEY=\$(gpg --with-colons --list-secret-keys | sed -n 's/^fpr:*\\([0-9A-F]*\\):\$/\\1/p' | head -n1)"

check_key() {
  [ -n "${TELVARO_REPO_KEY:-}" ] || fail "no signing key: $key_help"
  [ -n "${GNUPGHOME:-}" ] || fail "GNUPGHOME is not set: $key_help"
  # Only a full fingerprint names one key, and only hex digits go into reprepro's configuration.
  key=${TELVARO_REPO_KEY// /}
  key=${key^^}
  [[ $key =~ ^[0-9A-F]{40}$ ]] || fail "TELVARO_REPO_KEY is not a fingerprint of 40 hex digits: $key_help"
  [ -d "$GNUPGHOME" ] || fail "GNUPGHOME=$GNUPGHOME is no directory: $key_help"
  local home
  home=$(cd "$GNUPGHOME" && pwd -P)
  case "$home/" in "$tree"/*) fail "GNUPGHOME=$GNUPGHOME is inside this tree, where a key never goes: $key_help" ;; esac
  # The secret key, able to sign (its capabilities field holds an upper-case S).
  gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null |
    awk -F: -v key="$key" '$1 == "sec" { caps = $12 } $1 == "fpr" && $10 == key && caps ~ /S/ { found = 1 }
                           END { exit !found }' ||
    fail "GNUPGHOME=$GNUPGHOME holds no secret signing key $key: $key_help"
}

reprepro_() {
  reprepro --silent -b "$db" --outdir "$(realpath -m "$out")" "$@"
}

setup() {
  check_key
  # What robots fetch is the published tree alone: the database stays beside it, never in it.
  case "$(realpath -m "$db")/" in "$(realpath -m "$out")"/*)
    fail "TELVARO_REPO_DB=$db is inside TELVARO_REPO_DIR=$out, which is published" ;; esac
  command -v reprepro >/dev/null || fail "reprepro is not installed (scripts/install-deps.sh repo)"
  mkdir -p "$db/conf" "$out"
  sed "s/@KEY@/$key/" apt-repo/distributions.in >"$db/conf/distributions"
}

publish_key() {
  # The public key for the robots' signed-by, as the binary keyring apt reads.
  gpg --batch --export -- "$key" >"$out/telvaro.gpg.new"
  mv "$out/telvaro.gpg.new" "$out/telvaro.gpg"
  echo "$me: signed with $key; robots fetch $out/telvaro.gpg, SHA256:$(sha256sum <"$out/telvaro.gpg" | cut -d' ' -f1)" >&2
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  publish)
    [ $# -ge 1 ] || usage
    suite=${TELVARO_REPO_SUITE:-$testing}
    case "$suite" in "$testing" | "$fleet") ;; *) fail "TELVARO_REPO_SUITE is $testing or $fleet, not $suite" ;; esac
    for deb in "$@"; do
      [ -f "$deb" ] || fail "no package $deb"
    done
    setup
    for deb in "$@"; do
      reprepro_ includedeb "$suite" "$deb"
    done
    publish_key
    reprepro_ list "$suite" telvaro
    ;;
  promote)
    [ $# -eq 0 ] || usage
    setup
    held=$(reprepro_ list "$testing" telvaro)
    [ -n "$held" ] || fail "$testing holds no telvaro: nothing to promote"
    reprepro_ copy "$fleet" "$testing" telvaro
    publish_key
    reprepro_ list "$fleet" telvaro
    ;;
  check)
    [ $# -eq 0 ] || usage
    check_key
    ;;
  *) usage ;;
esac
