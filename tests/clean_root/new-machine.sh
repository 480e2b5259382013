#!/usr/bin/env bash
# In a clean root where nothing was ever installed. Each check's output (stdout and stderr) comes
# after "== NAME", its exit status as "-- NAME exit N".
#   lists, dpkg: apt_get while the system's apt holds the lists lock (update) or dpkg's frontend
#     lock (install), held by a hook that sleeps; bound: the same, with a wait of 3 s at most.
#   clean-roots: two clean-root.sh at once, where mmdebstrap and slirp4netns are not installed.
#   deps-1, deps-2: two make deps at once.
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
check() {
  local name=$1 status=0
  shift
  echo "== $name"
  "$@" 2>&1 || status=$?
  echo "-- $name exit $status"
}
holding() {
  # The system's apt-get, holding its locks while its hook sleeps: once it holds them, returns.
  rm -f /tmp/held
  apt-get -q -o "$1::=touch /tmp/held; sleep $2" "${@:3}" >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 600); do [ -e /tmp/held ] && return; sleep 0.1; done
  echo "the hook never ran" >&2
}
holding APT::Update::Pre-Invoke 5 update
check lists apt_get -q update
wait "$holder"
holding APT::Update::Pre-Invoke 60 update
check bound env TELVARO_APT_WAIT=3 bash -c '. scripts/lib.sh && apt_get -q update'
kill "$holder"
holding DPkg::Pre-Invoke 5 install -y make
check dpkg apt_get -q install make
wait "$holder"
together() {
  local name=$1 a b status_a=0 status_b=0
  shift
  command -v mmdebstrap >/dev/null && echo "mmdebstrap is installed" >&2
  "$@" >/tmp/a.out 2>&1 & a=$!
  "$@" >/tmp/b.out 2>&1 & b=$!
  wait "$a" || status_a=$?
  wait "$b" || status_b=$?
  echo "== $name-1"; cat /tmp/a.out; echo "-- $name-1 exit $status_a"
  echo "== $name-2"; cat /tmp/b.out; echo "-- $name-2 exit $status_b"
}
together clean-root scripts/clean-root.sh true
together deps make deps
