#!/usr/bin/env bash
# Builds one target of the standalone build (or all of it) in a build directory, as make run and
# make build do. CMake configures only where the directory has not been configured yet (the
# generated makefiles run it again themselves when a CMakeLists.txt changes). One build at a
# time per directory: a second one waits for the first, and says so. Every line of the build
# goes to stderr, so that stdout stays the console's when make run is redirected.
#
#   build.sh BUILD_DIR TARGET|all [CMAKE_OPTION...]
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -ge 2 ] || usage "$me BUILD_DIR TARGET|all [CMAKE_OPTION...]"
dir=$1 target=$2
shift 2
cd "$(dirname "$0")/.."

mkdir -p "$dir"
exec 9<"$dir"
if ! flock -n 9; then
  echo "$me: waiting for another build in $dir to finish" >&2
  flock -w 1800 9 || die "the other build in $dir still runs after 30 minutes"
fi

if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$dir/Makefile" ]; then
  # catkin's configure step writes its scratch files there, and ends in a Python traceback if it
  # can't. A configured build does not need it.
  probe=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-build.XXXXXX" 2>/dev/null) ||
    die "TMPDIR=${TMPDIR:-/tmp} is not writable, and CMake's first configure of $dir needs it;" \
        "set TMPDIR to a writable directory"
  rmdir "$probe"
  cmake -S telvaro -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
fi
cmake --build "$dir" --target "$target" -- --no-print-directory >&2
