#!/usr/bin/env bash
# Runs a command while N busy loops (default: one per CPU) compete for the CPUs
# at normal priority, as on a shared CI machine; stops exactly the loops it
# started and returns the command's exit status; a signal to it goes on to the
# command, whose end it waits for.
#   scripts/under-load.sh [-n N] -- ./test.sh
set -u

usage() { echo "usage: under-load.sh [-n N] -- command [args...]" >&2; exit 2; }

n=$(nproc)
if [ "${1:-}" = "-n" ]; then
  [ $# -ge 2 ] || usage
  n=$2
  shift 2
  case "$n" in '' | *[!0-9]*) echo "under-load.sh: -n takes a number of loops, not '$n'" >&2; exit 2 ;; esac
fi
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || usage

pids=()
stop_loops() {
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  pids=()
}

# A signal to this script goes on to the command, whose end is waited for.
# One that comes before the command runs is kept for it, or ends the script
# before the command is started.
cmd=
pending=
pending_status=0
signalled=0
on_signal() {
  stop_loops
  if [ -z "$cmd" ]; then
    pending=$1
    pending_status=$2
    return
  fi
  signalled=1
  kill -s "$1" "$cmd" 2>/dev/null
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

for _ in $(seq "$n"); do
  [ -z "$pending" ] || break
  sh -c 'while :; do :; done' &
  pids+=($!)
done
if [ -n "$pending" ]; then
  stop_loops
  exit "$pending_status"
fi
echo "under-load.sh: $n busy loops beside: $*" >&2

# In the background so that a signal to this script is handled at once.
# Bash starts a background command with SIGINT and SIGQUIT ignored; the
# subshell gives them back their defaults before it becomes the command.
( trap - INT QUIT; exec "$@" ) <&0 &
cmd=$!
if [ -n "$pending" ]; then
  signalled=1
  kill -s "$pending" "$cmd" 2>/dev/null
fi
while :; do
  wait "$cmd"
  rc=$?
  # A wait cut short by a signal: the command may still run.
  [ "$signalled" = 1 ] || break
  signalled=0
done
stop_loops
echo "under-load.sh: command exited with status $rc" >&2
exit "$rc"
