#!/usr/bin/env bash
# Runs a command while N busy loops (default: one per CPU) compete for the CPUs
# at normal priority, as on a shared CI machine; stops exactly the loops it
# started and returns the command's exit status.
#   scripts/under-load.sh [-n N] -- ./test.sh
#
# Signals. The command runs in a process group of its own, so that a signal
# reaches it exactly once, through this script. SIGINT, SIGTERM, SIGHUP or
# SIGQUIT that reaches the script (Ctrl-C or Ctrl-\ on the terminal, which
# signal the terminal's foreground group: this script and its loops; a kill
# to the script's group; a kill to the script alone) stops the loops and goes
# on once to the command's process group (the command and the children it
# keeps in its group, as a terminal would have reached them), followed by
# SIGCONT so that a stopped command hears it; the script then waits for the
# command's end. Ctrl-Z (SIGTSTP) stops the command's group, the loops and the
# script; when the script is continued (fg, bg, SIGCONT) it continues them.
# A signal ignored when the script starts (as bash does for `cmd &` in a
# script) stays ignored, and so is not passed on. The command's group never
# outlives the script: however the script ends (SIGKILL to its caller's group
# included, which the command's group does not get), whatever is left of that
# group is killed with SIGKILL.
#
# The terminal. The command's group is not the terminal's foreground group.
# Its standard input is passed on, except a terminal (or a closed one), which
# is replaced by /dev/null. A command that opens the terminal itself and reads
# it, or changes its modes, is stopped by SIGTTIN or SIGTTOU as any background
# job would be (so is one that writes to it under `stty tostop`); Ctrl-C still
# ends it. Run a command that needs the terminal directly, not under this
# script.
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
  # A loop stopped by Ctrl-Z ends only once it is continued.
  kill "${pids[@]}" 2>/dev/null
  kill -s CONT "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  pids=()
}

# A signal to this script goes on to the command's process group, whose end
# is waited for. One that comes before the command runs is kept for it, or
# ends the script before the command is started.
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
  kill -s "$1" -- "-$cmd" 2>/dev/null
  kill -s CONT -- "-$cmd" 2>/dev/null
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
trap 'on_signal QUIT 131' QUIT

# Ctrl-Z: the command's group and the loops stop with the script, and go on
# when it is continued.
on_stop() {
  signalled=1
  [ -z "$cmd" ] || kill -s TSTP -- "-$cmd" 2>/dev/null
  [ ${#pids[@]} -eq 0 ] || kill -s STOP "${pids[@]}" 2>/dev/null
  kill -s STOP $$
  [ ${#pids[@]} -eq 0 ] || kill -s CONT "${pids[@]}" 2>/dev/null
  [ -z "$cmd" ] || kill -s CONT -- "-$cmd" 2>/dev/null
}
trap on_stop TSTP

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

# A kill to the caller's process group (SIGKILL included) does not reach the
# command's group. A watcher in that group, which ignores the signals passed
# on to it, reads a pipe whose only writer is this script: at its end (this
# script gone, however it ended) it kills what is left of the group, itself
# included; being in the group, it also keeps the group's id from being
# reused until then. The command is started only once the watcher ignores
# those signals, so that one passed on early cannot end the watcher and leave
# the command. The watcher is no child of the command, which might wait for
# all its children. The pipe: `<(:)` (whose process ends at once) opened for
# reading and writing, then its two ends opened apart through /proc.
exec {alive}<> <(:)
wait "$!" 2>/dev/null
exec {watch}<"/proc/self/fd/$alive" {alive_w}>"/proc/self/fd/$alive" {alive}<&-

# In the background so that a signal to this script is handled at once, and
# in a process group of its own (job control on for this one start only), so
# that the terminal's signals reach it only through this script. With job
# control on, bash leaves SIGINT and SIGQUIT at their defaults for it.
if [ -t 0 ] || ! { exec 3<&0; } 2>/dev/null; then exec 3</dev/null; fi
set -m
(
  trap - INT QUIT TSTP
  exec {alive_w}>&-
  (
    trap '' INT TERM HUP QUIT TSTP
    { read -r -u "$watch" _; kill -s KILL 0; } </dev/null >/dev/null 2>&1 &
  )
  exec {watch}<&-
  exec "$@"
) <&3 3<&- &
cmd=$!
set +m
exec 3<&- {watch}<&-
if [ -n "$pending" ]; then
  signalled=1
  kill -s "$pending" -- "-$cmd" 2>/dev/null
  kill -s CONT -- "-$cmd" 2>/dev/null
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
