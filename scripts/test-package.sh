#!/usr/bin/env bash
# Installs the amd64 package the way an operator does (apt-get install ./telvaro_*.deb, which
# also pulls in its Depends), then runs the console from it: the whole end-to-end suite against
# the installed telvaro, and the package's own tests (contents, rosrun, roslaunch). A package that
# was not installed before is removed again afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$1
python=/usr/bin/python3
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)

was_installed=$(dpkg-query -W -f='${db:Status-Status}' telvaro 2>/dev/null || true)
if [ "$was_installed" != installed ]; then
  trap '"${apt[@]}" remove telvaro >/dev/null' EXIT
fi
"${apt[@]}" install --reinstall "./$deb" >/dev/null

TELVARO_COMMAND=telvaro "$python" -m pytest -p no:cacheprovider -q telvaro/test
"$python" -m pytest -p no:cacheprovider -v telvaro/test/package
