#!/usr/bin/env bash
# The package's version, read from debian/changelog: the one place it is parsed. make release
# writes it there and into telvaro/package.xml together; debian/changelog is the source of truth
# (every Debian tool reads it, and its entries are what the operator reads), package.xml a copy.
#
#   scripts/version.sh           prints the version
#   scripts/version.sh --check   also fails when telvaro/package.xml names another version
set -euo pipefail
cd "$(dirname "$0")/.."

command -v dpkg-parsechangelog >/dev/null ||
  { echo "version.sh: dpkg-parsechangelog is missing (scripts/install-deps.sh deb)" >&2; exit 1; }
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
case "${1:-}" in
  "") ;;
  --check)
    grep -qF "  <version>$version</version>" telvaro/package.xml || {
      echo "version.sh: debian/changelog says $version, telvaro/package.xml $(grep '<version>' telvaro/package.xml | tr -d ' '):" \
        "make release sets both" >&2
      exit 1
    }
    ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
echo "$version"
