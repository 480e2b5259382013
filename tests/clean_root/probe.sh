#!/usr/bin/env bash
# In a clean root: tries each HOST:PORT, one line for each ("HOST:PORT reached" or "HOST:PORT
# refused"), then says whether apt reaches the mirror ("apt: the mirror answered").
for target; do
  if (exec 3<>"/dev/tcp/${target%:*}/${target##*:}") 2>/dev/null; then
    echo "$target reached"
  else
    echo "$target refused"
  fi
done
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
apt_get update -q >/dev/null && echo "apt: the mirror answered"
