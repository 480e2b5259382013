#!/usr/bin/env bash
# with-master.sh's watcher of a private master that other nodes still use when its command ends:
# it stops the master once no registered node's port takes connections any more, then removes
# the master's log directory. Started by with-master.sh in a session of its own; never by hand.
#
#   with-master-watcher.sh PYTHON URI MASTER_PID LOG_DIR
set -u

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
[ $# -eq 4 ] || usage "$0 PYTHON URI MASTER_PID LOG_DIR   (run by with-master.sh)"
python=$1 uri=$2 master_pid=$3 log_dir=$4
# Whatever it says, the master is stopped after it; its log stays when it had to be killed.
"$python" "$(dirname "$0")/ros-master.py" wait-unused "$uri"
if stop_process "$master_pid"; then
  rm -rf "$log_dir"
fi
