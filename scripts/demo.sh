#!/usr/bin/env bash
# The console without a robot: a private master on this machine, and a real localiser recording
# replayed in a loop on amcl_pose. Never joins an existing graph, so no robot sees the replay.
#
#   demo.sh CONSOLE [ARG...]
#
# with-master.sh runs this again with --replay inside the master's lifetime: the replay starts
# once the master answers and is stopped when the console ends, before the master is.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$here/scripts/lib.sh"

if [ "${1:-}" = --replay ]; then
  shift
  [ $# -gt 0 ] || usage "$me CONSOLE [ARG...]"
  bag=$here/telvaro/data/amcl_pose-volksbot.bag
  log_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-demo.XXXXXX")
  # The recording opens with one pose and 10 s of standing still: the replay starts past that
  # pause. Its own session keeps the operator's Ctrl-C away from it; it is stopped below.
  ROS_LOG_DIR=$log_dir setsid rosbag play --quiet --loop --start 10.5 "$bag" </dev/null >"$log_dir/replay.log" 2>&1 &
  replay_pid=$!
  replaying=1
  stop_replay() {
    # A replay in a loop ends only when stopped: one that has ended by itself has failed.
    kill -INT "$replay_pid" 2>/dev/null || replaying=0
    # rosbag is a wrapper around the player, which it hands the interrupt on to. Stopped by force,
    # the player goes with it (its own session is its group), or it would replay on unseen and keep
    # the master in use.
    for _ in $(seq 150); do kill -0 -- "-$replay_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$replay_pid" 2>/dev/null || true
    wait "$replay_pid" 2>/dev/null || true
  }
  # The terminal closed: the operator has gone, and what the replay wrote as it was stopped
  # under them is nobody's to read. Nothing is said: there is no terminal to say it on. The
  # hang-up comes twice (from the operator's shell, then from the kernel once that shell has
  # gone): the second must not cut this short.
  # shellcheck disable=SC2329  # run by the HUP trap below
  hung_up() {
    trap '' HUP
    trap - EXIT
    stop_replay
    rm -rf "$log_dir"
    exit 129
  }
  trap 'kill -INT "$replay_pid" 2>/dev/null || true' EXIT
  trap hung_up HUP
  trap true INT
  status=0
  "$@" || status=$?
  stop_replay
  trap - EXIT
  if [ "$status" -eq 0 ] && [ "$replaying" -eq 1 ]; then
    rm -rf "$log_dir"
  else
    echo "demo: the replay's log is in $log_dir" >&2
  fi
  exit "$status"
fi

[ $# -gt 0 ] || usage "$me CONSOLE [ARG...]"
# 11311, ROS's own, unless something listens there (a connection there that ended moments ago
# holds no master off: rosmaster reuses the address); else a free one.
port=11311
! port_in_use "$port" --listening || port=$(free_port)
export ROS_MASTER_URI=http://127.0.0.1:$port ROS_IP=127.0.0.1
unset ROS_HOSTNAME

echo "demo: replaying amcl_pose-volksbot.bag on /amcl_pose; in a second terminal:" >&2
echo "  ROS_MASTER_URI=$ROS_MASTER_URI rostopic echo /mode_change" >&2
echo "Ctrl-C ends the console and the replay; the master stops then, or once the last node using it (that rostopic echo) has gone." >&2
exec "$here/scripts/with-master.sh" "$0" --replay "$@"
