# shellcheck shell=bash
# The shell that the project's scripts share; sourced, never run:  . "$(dirname "$0")/lib.sh"
# Needs bash; its functions print to stderr only what they say themselves.

telvaro_lib=$(realpath "${BASH_SOURCE[0]}")

# apt_get ARG...   apt-get ARG..., as every apt call of the project runs it.
#
# As root, or else through sudo (which drops DEBIAN_FRONTEND from the caller's environment, so it
# is set behind sudo): -y and no debconf question, a new machine's tzdata included. Never fails
# on a lock, waiting instead, up to TELVARO_APT_WAIT seconds in all (default 1200: the largest
# install of the project, make deps on a new machine, takes minutes), and saying on stderr what it
# waits for:
#   - another apt_get of this machine (or of this root): the project's own calls take turns on a
#     lock file of their own (flock), so two make targets or CI's two lanes never race apt;
#   - any other apt or dpkg (the system's upgrades, an operator's apt-get): apt-get is run again
#     while it fails on one of dpkg's locks (lock-frontend, lock) or apt's (lists/lock, which
#     update takes, and archives/lock). apt takes every one of them before it changes or
#     downloads anything, so a run that failed on a lock did nothing. apt's own
#     DPkg::Lock::Timeout would wait for dpkg's two alone, and silently.
# apt-get's stdout is its own; its stderr comes once it has ended (a failure on a lock is said
# as a wait instead). Exit status: apt-get's, or 100 when the wait ran out.
apt_get() {
  if [ "$(id -u)" -ne 0 ]; then
    # shellcheck disable=SC2016  # expanded by the shell behind sudo
    sudo env DEBIAN_FRONTEND=noninteractive TELVARO_APT_WAIT="${TELVARO_APT_WAIT:-1200}" \
      bash -c '. "$0" && apt_get "$@"' "$telvaro_lib" "$@"
    return
  fi
  local limit=${TELVARO_APT_WAIT:-1200} start=$SECONDS lock=/run/lock/telvaro-apt.lock
  local fd err status held said='' said_at=0
  mkdir -p "${lock%/*}"
  exec {fd}>>"$lock"
  if ! flock -n "$fd"; then
    echo "apt-get: waiting for another apt-get of this project to end (it holds $lock)" >&2
    if ! flock -w "$limit" "$fd"; then
      echo "apt-get: gave up after $limit s: another apt-get of this project still holds $lock" >&2
      exec {fd}>&-
      return 100
    fi
  fi
  err=$(mktemp)
  while :; do
    status=0
    # The lock's descriptor stays here: a daemon that a package's postinst starts would hold it.
    DEBIAN_FRONTEND=noninteractive apt-get -y "$@" 2>"$err" {fd}>&- || status=$?
    # "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 2855 (apt-get)"
    held=$(sed -n 's/^E: Could not get lock \([^ ]*[^ .]\)\.\{0,1\} It is held by \(.*\)$/\1, held by \2/p
                   t done
                   s/^E: Could not get lock \([^ ]*[^ .]\).*$/\1/p
                   : done' "$err" | head -n 1)
    { [ "$status" -ne 0 ] && [ -n "$held" ]; } || break
    if [ $((SECONDS - start)) -ge "$limit" ]; then
      echo "apt-get: gave up after $limit s waiting for $held" >&2
      status=100
      held=
      break
    fi
    # Once for each holder, and once a minute while it holds on.
    if [ "$held" != "$said" ] || [ $((SECONDS - said_at)) -ge 60 ]; then
      echo "apt-get: waiting for $held ($((SECONDS - start)) s so far, $limit s at most)" >&2
      said=$held said_at=$SECONDS
    fi
    sleep 2
  done
  [ -n "$held" ] || cat "$err" >&2
  rm -f "$err"
  exec {fd}>&-
  return "$status"
}
