#!/usr/bin/env bash
# Runs a command against the ROS master it is meant for. When ROS_MASTER_URI is unset or names
# this machine and no master answers there, a private master is started for the command's
# lifetime. A master on another host is never replaced: that is the robot's, and waiting for it
# is the client library's job. A master started for a loopback ROS_MASTER_URI, with neither
# ROS_IP nor ROS_HOSTNAME set, keeps the graph on this machine: the master and the command get
# ROS_IP=127.0.0.1, so that they bind loopback (telvaro/doc/reliability.md says what still does
# not).
# Everything said here goes to stderr; stdout is the command's.
set -euo pipefail

export ROS_MASTER_URI="${ROS_MASTER_URI:-http://localhost:11311}"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

master_answers() {
  "$python" - "$ROS_MASTER_URI" <<'PY' 2>/dev/null
import sys, xmlrpc.client
try:
    code = xmlrpc.client.ServerProxy(sys.argv[1]).getPid("/telvaro_probe")[0]
except Exception:
    sys.exit(1)
sys.exit(0 if code == 1 else 1)
PY
}

host_and_port=$("$python" -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.hostname or "", p.port or 11311)' "$ROS_MASTER_URI")
host=${host_and_port% *}
port=${host_and_port#* }

is_this_machine() {
  case "$1" in localhost|127.*|::1|"$(hostname)"|"$(hostname -f 2>/dev/null)") return 0 ;; esac
  hostname -I 2>/dev/null | tr ' ' '\n' | grep -qxF "$1"
}

master_pid=
stop_master() {
  if [ -n "$master_pid" ]; then
    kill -TERM "$master_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$master_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master_pid" 2>/dev/null || true
    echo "stopped the private ROS master" >&2
  fi
}

if is_this_machine "$host" && ! master_answers; then
  where=
  case "$host" in
    localhost|127.*)
      if [ -z "${ROS_IP:-}" ] && [ -z "${ROS_HOSTNAME:-}" ]; then
        export ROS_IP=127.0.0.1
        where=" on loopback only"
      fi ;;
  esac
  log_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-master.XXXXXX")
  # Its own session, so that the operator's Ctrl-C reaches the console, not the master.
  ROS_LOG_DIR=$log_dir setsid rosmaster --core -p "$port" </dev/null >"$log_dir/master.log" 2>&1 &
  master_pid=$!
  trap stop_master EXIT
  trap true INT
  for _ in $(seq 100); do master_answers && break; sleep 0.1; done
  if ! master_answers; then
    echo "could not start a ROS master on port $port (see $log_dir/master.log)" >&2
    exit 1
  fi
  echo "no ROS master answered at $ROS_MASTER_URI; started a private one$where (pid $master_pid), stopped when this ends" >&2
fi

status=0
"$@" || status=$?
exit "$status"
