#!/usr/bin/env bash
# The console without a robot: a private master on this machine, and a real localiser recording
# replayed in a loop on amcl_pose. Never joins an existing graph, so no robot sees the replay.
set -euo pipefail

console=$1
here=$(cd "$(dirname "$0")/.." && pwd)
bag=$here/telvaro/data/amcl_pose-volksbot.bag

port_is_free() {
  /usr/bin/python3 -c 'import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
port=11311
port_is_free "$port" || port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://127.0.0.1:$port ROS_IP=127.0.0.1
unset ROS_HOSTNAME

log_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-demo.XXXXXX")
replay_pid=
cleanup() {
  [ -z "$replay_pid" ] || kill -INT "$replay_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap true INT
# The recording opens with one pose and 10 s of standing still: the replay starts past that pause.
# Its own session keeps the operator's Ctrl-C away from it; cleanup stops it.
# shellcheck disable=SC2016  # the inner shell expands it
ROS_LOG_DIR=$log_dir setsid bash -c 'for _ in $(seq 100); do rostopic list >/dev/null 2>&1 && break; sleep 0.1; done
  exec rosbag play --quiet --loop --start 10.5 "$0"' "$bag" </dev/null >"$log_dir/replay.log" 2>&1 &
replay_pid=$!
echo "demo: replaying $(basename "$bag") on /amcl_pose; in a second terminal:" >&2
echo "  ROS_MASTER_URI=$ROS_MASTER_URI rostopic echo /mode_change" >&2
echo "Ctrl-C ends the console, the replay and the master." >&2
status=0
"$here/scripts/with-master.sh" "$console" || status=$?
exit "$status"
