#!/usr/bin/env bash
# Runs a command against the ROS master it is meant for. When ROS_MASTER_URI is unset or names
# this machine and no master answers there, a private master is started for the command's
# lifetime. A master on another host is never replaced: that is the robot's, and waiting for it
# is the client library's job (this says once why it does not answer). A master started for a
# loopback ROS_MASTER_URI, with neither ROS_IP nor ROS_HOSTNAME set, keeps the graph on this
# machine: the master and the command get ROS_IP=127.0.0.1, so that they bind loopback
# (telvaro/doc/reliability.md says what still does not).
#
# A private master that other nodes still use when the command ends (a second console started
# on it, a rostopic echo) is handed over to a watcher of its own, which stops it once no
# registered node's port takes connections any more (a console stopped by Ctrl-Z still does; a
# node whose address does not resolve, as in a root without /etc/hosts, is kept as in use):
# the other console keeps its graph, this terminal is free, and nothing is left once the last
# node has gone.
#
#   with-master.sh COMMAND [ARG...]
#   with-master.sh --check [ARG...]   only checks the master's URI, for a command with these ARGs
#
# The master is the one the console takes, by the console's own rule, and a URI that the console
# refuses is refused here first, with the console's words, before anything starts: the last
# __master:= among the ARGs that is not empty, else ROS_MASTER_URI (unset: http://localhost:11311),
# of the form http://HOST:PORT, HOST a name or an IPv4 address.
#
# Everything said here goes to stderr; stdout is the command's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"
[ $# -gt 0 ] || usage "$me COMMAND [ARG...]   or: $me --check [ARG...]"

uri=${ROS_MASTER_URI-http://localhost:11311} given_as=ROS_MASTER_URI=
for arg in "${@:2}"; do
  case $arg in __master:=?*) uri=${arg#__master:=} given_as=__master:= ;; esac
done
if ! [[ $uri =~ ^http://([A-Za-z0-9._-]+):([0-9]{1,5})/?$ ]] ||
   [ "${BASH_REMATCH[2]}" -lt 1 ] || [ "${BASH_REMATCH[2]}" -gt 65535 ]; then
  echo "telvaro: $given_as$uri is not of the form http://HOST:PORT (for instance http://localhost:11311," \
       "or http://robot.local:11311); nothing was contacted" >&2
  exit 2
fi
host=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]}
export ROS_MASTER_URI=$uri
[ "$1" != --check ] || exit 0

# Debian's rosgraph is /usr/bin/python3's; a distribution of the robot's own may have it for
# another Python only.
for python in /usr/bin/python3 python3 python; do
  "$python" -c 'import rosgraph' 2>/dev/null && break
done
ros_master() { "$python" "$telvaro_libexec/ros-master.py" "$@"; }

is_this_machine() {
  case "$1" in localhost|127.*|::1|"$(hostname)"|"$(hostname -f 2>/dev/null)") return 0 ;; esac
  hostname -I 2>/dev/null | tr ' ' '\n' | grep -qxF "$1"
}

# One start at a time on this machine: two at once would both find no master, and both start one
# on the same port. The lock is this script itself, held until the master answers.
exec 8<"$0"
flock -w 60 8 || die "another start still holds $0 after 60 s"

if ! is_this_machine "$host"; then
  exec 8<&-
  ros_master up "$ROS_MASTER_URI" ||
    echo "waiting for the ROS master at $ROS_MASTER_URI: $(ros_master why "$ROS_MASTER_URI")" >&2
  exec "$@"
fi
if ros_master up "$ROS_MASTER_URI"; then
  exec 8<&-
  exec "$@"
fi

# Something else on the master's port would make the private master fail to start (address in
# use): say what it is, now, and start nothing.
if [[ $(ros_master why "$ROS_MASTER_URI") = *"answers, but not as a ROS master" ]]; then
  holder=$(ros_master holder "$ROS_MASTER_URI") || holder="something"
  die "port $port is held by $holder, which does not answer as a ROS master, so none can start there;" \
      "stop it, or name a free port in ROS_MASTER_URI (for instance http://localhost:11312); nothing was started"
fi

case "$host" in
  localhost|127.*)
    [ -n "${ROS_IP:-}" ] || [ -n "${ROS_HOSTNAME:-}" ] || export ROS_IP=127.0.0.1 ;;
esac
# rosgraph binds loopback alone for a loopback address of its own (ROS_HOSTNAME before ROS_IP),
# as make demo gives it, and as above.
where=
case "${ROS_HOSTNAME:-${ROS_IP:-}}" in localhost|127.*) where=" on loopback only" ;; esac
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-master.XXXXXX" 2>/dev/null) ||
  die "TMPDIR=${TMPDIR:-/tmp} is not writable, and the private ROS master needs a log directory there;" \
      "set TMPDIR to a writable directory"

master_pid=
status=0
# shellcheck disable=SC2329  # run by the EXIT trap below
finish() {
  if [ -z "$master_pid" ] || ! kill -0 "$master_pid" 2>/dev/null; then
    echo "the private ROS master had ended; its log is in $log_dir" >&2
    return
  fi
  local users asked=0
  users=$(ros_master nodes "$ROS_MASTER_URI") || asked=$?
  if [ "$asked" -eq 0 ]; then
    # In a session of its own, away from the terminal's signals and its hangup.
    nohup setsid "$telvaro_libexec/with-master-watcher.sh" "$python" "$ROS_MASTER_URI" "$master_pid" "$log_dir" \
      </dev/null >>"$log_dir/watcher.log" 2>&1 &
    echo "the private ROS master (pid $master_pid) is still used by $(echo "$users" | paste -sd ',' | sed 's/,/, /g');" \
         "left running, it stops once no node uses it" >&2
  elif [ "$asked" -eq 3 ]; then
    # It did not answer within the console's own bound either: a master that hangs, whom no node
    # can use, and that takes no TERM (one stopped by SIGSTOP never does).
    stop_process "$master_pid" 0 || true
    echo "the private ROS master (pid $master_pid) did not answer within 1.5 s: killed it; its log is in $log_dir" >&2
  elif stop_process "$master_pid" && [ "$status" -eq 0 ]; then
    rm -rf "$log_dir"
    echo "stopped the private ROS master" >&2
  else
    echo "stopped the private ROS master; its log is in $log_dir" >&2
  fi
}

# Its own session, so that the operator's Ctrl-C reaches the command, not the master.
ROS_LOG_DIR=$log_dir setsid rosmaster --core -p "$port" </dev/null >"$log_dir/master.log" 2>&1 8<&- &
master_pid=$!
trap finish EXIT
trap true INT
# The terminal closed: a hang-up from the operator's shell, then one from the kernel once that
# shell has gone. The second must not cut finish short, which would leave the master running.
trap 'trap "" HUP; exit 129' HUP
# Until it answers, or has ended (it failed: the port taken since, say).
for _ in $(seq 100); do
  ros_master up "$ROS_MASTER_URI" && break
  kill -0 "$master_pid" 2>/dev/null || break
  sleep 0.1
done
if ! ros_master up "$ROS_MASTER_URI"; then
  reason=$(grep -m 1 -o "Address already in use" "$log_dir/master.log" 2>/dev/null) || reason="see $log_dir/master.log"
  status=1
  die "could not start a ROS master on port $port ($reason)"
fi
exec 8<&-
echo "no ROS master answered at $ROS_MASTER_URI; started a private one$where (pid $master_pid), stopped when this ends" >&2

"$@" || status=$?
exit "$status"
