#!/usr/bin/env bash
# The package's version, read from debian/changelog: the one place it is parsed. make release
# writes it there and into telvaro/package.xml together; debian/changelog is the source of truth
# (every Debian tool reads it, and its entries are what the operator reads), package.xml a copy.
#
#   scripts/version.sh                     prints the version
#   scripts/version.sh --check             also fails when telvaro/package.xml names another version
#   scripts/version.sh --build [CODENAME]  prints the version of its build for a release (default
#                                          this machine's), as build-deb.sh gives it
#
# One source, a build for each release: the build's version is the release's number after a
# tilde, as Debian versions one upstream version built for several releases (0.2.0~deb12u1,
# 0.2.0~deb13u1). Each sorts before the version itself and the next one (0.2.1~deb12u1), and a
# robot that moves from Debian 12 to 13 is offered the 13 build of the same version. build-deb.sh
# adds the build's entry (dch --local) in its copy of the tree; it is never committed.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

command -v dpkg-parsechangelog >/dev/null || die "dpkg-parsechangelog is missing (scripts/install-deps.sh deb)"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
case "${1:-}" in
  "") [ $# -le 1 ] || usage "$0 [--check | --build [CODENAME]]" ;;
  --check)
    # A build's copy has its entry on top: the version it was made from is package.xml's.
    source_version=${version%~deb[0-9]*u[0-9]*}
    grep -qF "  <version>$source_version</version>" telvaro/package.xml ||
      die "debian/changelog says $source_version, telvaro/package.xml $(grep '<version>' telvaro/package.xml | tr -d ' '):" \
        "make release sets both"
    ;;
  --build)
    [ $# -le 2 ] || usage "$0 --build [CODENAME]"
    version=$version~deb$(release_number "${2:-$(this_release)}")u1
    ;;
  *) usage "$0 [--check | --build [CODENAME]]" ;;
esac
echo "$version"
