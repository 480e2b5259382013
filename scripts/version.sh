#!/usr/bin/env bash
# The package's version, read from debian/changelog: the one place it is parsed. make release
# writes it there and into telvaro/package.xml together; debian/changelog is the source of truth
# (every Debian tool reads it, and its entries are what the operator reads), package.xml a copy.
#
#   scripts/version.sh           prints the version
#   scripts/version.sh --check   also fails when telvaro/package.xml names another version
set -euo pipefail
me=version.sh
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

command -v dpkg-parsechangelog >/dev/null || die "dpkg-parsechangelog is missing (scripts/install-deps.sh deb)"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
case "${1:-}" in
  "") ;;
  --check)
    grep -qF "  <version>$version</version>" telvaro/package.xml ||
      die "debian/changelog says $version, telvaro/package.xml $(grep '<version>' telvaro/package.xml | tr -d ' '):" \
        "make release sets both"
    ;;
  *) usage "$0 [--check]" ;;
esac
echo "$version"
