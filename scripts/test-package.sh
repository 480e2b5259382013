#!/usr/bin/env bash
# Installs a built package the way an operator does (apt-get install ./telvaro_*.deb, which also
# pulls in its Depends), then runs the console from it: the whole end-to-end suite against the
# installed telvaro, and the package's own tests (contents, manual page, rosrun, roslaunch).
# The robot's arm64 package goes in through multiarch, and its console runs under the emulator.
# Afterwards telvaro is as it was on this machine: removed again if it was not installed, or the
# package that was installed (repacked before the test) put back.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 1 ] || { echo "usage: test-package.sh PACKAGE.deb" >&2; exit 2; }
deb=$1
case "$deb" in /*) ;; *) deb=./$deb ;; esac
python=/usr/bin/python3
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
install_deps=scripts/install-deps.sh

arch=$(dpkg-deb -f "$deb" Architecture)
case "$arch" in
  "$(dpkg --print-architecture)") emulator="" ;;
  arm64) emulator="qemu-aarch64-static -L /" ;;
  *) echo "test-package.sh: no emulator for $arch packages" >&2; exit 2 ;;
esac

# The packages of both architectures are named telvaro and replace each other: one test at a time.
exec 9<"$(dirname "$deb")"
flock -w 3600 9 || { echo "test-package.sh: another package test still runs" >&2; exit 1; }

previous=$(dpkg-query -W -f='${db:Status-Status} ${Version} ${Architecture}' telvaro 2>/dev/null || true)
saved=$(mktemp -d)
restore() {
  if [ "${previous%% *}" = installed ]; then
    "$install_deps" file "$saved"/telvaro_*.deb
  else
    "$install_deps" remove telvaro
  fi
  rm -rf "$saved"
  echo "telvaro on this machine: ${previous:-not installed}" >&2
}
if [ "${previous%% *}" = installed ]; then
  (cd "$saved" && "${sudo[@]}" dpkg-repack telvaro >/dev/null) || { rm -rf "$saved"; exit 1; }
fi
trap restore EXIT

"$install_deps" file "$deb"
installed=$(dpkg-query -W -f='${Version} ${Architecture}' telvaro)
[ "$installed" = "$(dpkg-deb -f "$deb" Version) $arch" ] || {
  echo "test-package.sh: installed telvaro is $installed, not $deb" >&2; exit 1; }
file /usr/lib/telvaro/telvaro

# On PATH, as an operator starts it; or the installed binary under the emulator. rosrun and the
# package tests take the emulator as a prefix (TELVARO_EMULATOR).
if [ -z "$emulator" ]; then
  console=telvaro
else
  console="$emulator /usr/lib/telvaro/telvaro"
fi
status=0
TELVARO_COMMAND=$console "$python" -m pytest -p no:cacheprovider -q telvaro/test || status=$?
TELVARO_EMULATOR=$emulator "$python" -m pytest -p no:cacheprovider -v telvaro/test/package || status=$?
exit $status
