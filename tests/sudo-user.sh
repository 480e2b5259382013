#!/usr/bin/env bash
# CI only, in a clean root (it adds a user): make run as an operator with sudo rights and no
# root, on a terminal with nobody at it. Every install must go through without a question
# (tzdata's "Geographic area:" is the first one asked otherwise), up to the console's prompt. The
# first question fails it at once (sudo-user-watch.sh): nobody would ever answer it.
set -euo pipefail

user=teleop
limit=900
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"
apt_get update -q >/dev/null
apt_get install -q sudo >/dev/null
useradd -m "$user"
echo "$user ALL=(ALL) NOPASSWD:ALL" >/etc/sudoers.d/"$user"
home=/home/$user
git clone -q "$PWD" "$home/telvaro"
chown -R "$user:" "$home/telvaro"
cd "$home/telvaro"

# script gives make a terminal; its input never comes. A port that nothing uses: the private
# master is the run's own.
port=$(free_port)
typescript=$home/typescript
sleep $((limit + 60)) | runuser -u "$user" -- script -qefc "ROS_MASTER_URI=http://localhost:$port make run" "$typescript" >/dev/null 2>&1 &
run=$!
start=$SECONDS
"$here/sudo-user-watch.sh" "$typescript" "$run" kaishi "$limit"
echo "sudo-user: make run as $user, through sudo, reached the prompt in $((SECONDS - start)) s, no question asked" >&2
