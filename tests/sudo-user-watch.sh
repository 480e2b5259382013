#!/usr/bin/env bash
# Watches the typescript of a run on a terminal with nobody at it (sudo-user.sh) until PROMPT
# shows in it. Fails at once, with the terminal's last output, on the first question asked there
# (debconf's, apt's, sudo's: nobody would ever answer it), when the run has ended without the
# prompt, or after LIMIT seconds.
#
#   sudo-user-watch.sh TYPESCRIPT PID PROMPT LIMIT
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
# It speaks for sudo-user.sh's run.
me=sudo-user
[ $# -eq 4 ] || usage "$0 TYPESCRIPT PID PROMPT LIMIT"
typescript=$1 pid=$2 prompt=$3 limit=$4
# debconf's dialog ("Package configuration", over "Configuring tzdata"), its line-by-line
# questions (tzdata's "Geographic area:" first), apt's, and sudo's password.
questions='Package configuration|Geographic area:|\[Y/n\]|\[y/N\]|password for '

fail() {
  tail -c 3000 "$typescript" >&2
  echo >&2
  die "$*; the terminal's last output is above"
}
start=$SECONDS
while :; do
  # Read before the run's state: a run that ended after its last line was written is seen whole.
  ended=0
  kill -0 "$pid" 2>/dev/null || ended=1
  asked=$(grep -aoE -m 1 "$questions" "$typescript" 2>/dev/null | head -n 1) || true
  [ -z "$asked" ] || fail "a question was asked on the terminal (\"$asked\"), and nobody answers it"
  ! grep -aqF -- "$prompt" "$typescript" 2>/dev/null || exit 0
  [ "$ended" -eq 0 ] || fail "the run ended before the prompt"
  [ $((SECONDS - start)) -lt "$limit" ] || fail "no prompt after $limit s"
  sleep 0.5
done
