#!/usr/bin/env bash
# Runs a command while N busy loops (default: one per CPU) compete for the CPUs
# at normal priority, as on a shared CI machine; stops exactly the loops it
# started and returns the command's exit status.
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
trap 'stop_loops; exit 130' INT
trap 'stop_loops; exit 143' TERM

for _ in $(seq "$n"); do
  sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "under-load.sh: $n busy loops beside: $*" >&2

# In the background so that a signal to this script stops the loops at once.
"$@" <&0 &
cmd=$!
wait "$cmd"
rc=$?
stop_loops
echo "under-load.sh: command exited with status $rc" >&2
exit "$rc"
