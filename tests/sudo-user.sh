#!/usr/bin/env bash
# CI only, in a clean root (it adds a user): make run as an operator with sudo rights and no
# root, on a terminal with nobody at it. Every install must go through without a question
# (tzdata's "Geographic area:" is the first one asked otherwise), up to the console's prompt.
set -euo pipefail

user=teleop
limit=900
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
apt_get update -q >/dev/null
apt_get install -q sudo >/dev/null
useradd -m "$user"
echo "$user ALL=(ALL) NOPASSWD:ALL" >/etc/sudoers.d/"$user"
home=/home/$user
git clone -q "$PWD" "$home/telvaro"
chown -R "$user:" "$home/telvaro"
cd "$home/telvaro"

# script gives make a terminal; its input never comes. A port that nothing listens on (the root
# has no Python yet to ask for a free one): the private master is the run's own.
port=$((20000 + RANDOM % 30000))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((20000 + RANDOM % 30000)); done
typescript=$home/typescript
sleep $((limit + 60)) | runuser -u "$user" -- script -qefc "ROS_MASTER_URI=http://localhost:$port make run" "$typescript" >/dev/null 2>&1 &
start=$SECONDS
until grep -q kaishi "$typescript" 2>/dev/null; do
  if [ $((SECONDS - start)) -ge "$limit" ]; then
    echo "sudo-user: no prompt after $limit s; the terminal's last output:" >&2
    tail -c 3000 "$typescript" >&2
    exit 1
  fi
  sleep 1
done
if grep -q "Geographic area" "$typescript"; then
  echo "sudo-user: an install asked a question" >&2
  exit 1
fi
echo "sudo-user: make run as $user, through sudo, reached the prompt in $((SECONDS - start)) s, no question asked" >&2
