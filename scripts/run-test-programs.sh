#!/usr/bin/env bash
# Runs every test program of a build whole, all its tests in one process the
# way a developer runs it, the programs side by side. State one test leaves
# behind (singletons, loggers, install roots) only shows up this way.
#   scripts/run-test-programs.sh <build dir> [parallel programs]
# Each program's output goes to <build dir>/whole-logs/<program>.log; the end
# of the log of every program that fails is printed.
set -uo pipefail

build=${1:?usage: run-test-programs.sh <build dir> [parallel programs]}
jobs=${2:-$(nproc)}
seconds=${QIV_WHOLE_TIMEOUT:-900}

logs="$build/whole-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Programs that drive real-time MIDI through a JACK server lose events when
# the machine is saturated: they run after the others, alone.
quiet_programs=(test_midi_jack)
is_quiet() {
  local name=$1 quiet
  for quiet in "${quiet_programs[@]}"; do [ "$name" = "$quiet" ] && return 0; done
  return 1
}

# The longest programs start first: started late, one of them would run on
# alone after the others are done.
long_programs=(test_swmanager_units test_swmanager_upgrade test_service test_dfu test_midi)
programs=()
alone=()
for program in "${long_programs[@]/#/$build/tests/}" "$build"/tests/test_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=$(basename "$program")
  case " ${programs[*]} ${alone[*]} " in *" $program "*) continue ;; esac
  if is_quiet "$name"; then alone+=("$program"); else programs+=("$program"); fi
done
if [ $((${#programs[@]} + ${#alone[@]})) -eq 0 ]; then
  echo "run-test-programs.sh: no test programs in $build/tests" >&2
  exit 1
fi

# Each program in a network namespace of its own: programs that start the
# service would otherwise share its fixed ports.
own_network=$(cd "$(dirname "$0")" && pwd)/own-network.sh
export logs seconds own_network
# A program's hang watch writes the stacks of its threads, and of the processes
# it started, to its log before its time is up (tests/support/HangWatch.cpp).
export QIV_PROGRAM_TIMEOUT=$seconds
run_one='
  program=$1
  name=$(basename "$program")
  start=$SECONDS
  if timeout --kill-after=10 "$seconds" "$own_network" "$program" >"$logs/$name.log" 2>&1; then
    echo "whole $name: passed ($((SECONDS - start)) s)"
  else
    status=$?
    echo "whole $name: FAILED with status $status ($((SECONDS - start)) s)"
    touch "$logs/$name.failed"
  fi'
if [ ${#programs[@]} -gt 0 ]; then
  printf '%s\0' "${programs[@]}" | xargs -0 -n 1 -P "$jobs" bash -c "$run_one" bash
fi
for program in "${alone[@]}"; do
  bash -c "$run_one" bash "$program"
done

failed=0
for mark in "$logs"/*.failed; do
  [ -e "$mark" ] || continue
  failed=1
  name=$(basename "$mark" .failed)
  echo "---- $name run whole: failed tests and the end of $logs/$name.log ----"
  grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$logs/$name.log"
  # What each failed test printed, up to 60 lines of it: its failures with
  # their messages, which the end of the log doesn't hold.
  awk '/^\[ RUN      \] / { inside = 1; n = 0; buffer = "" }
       inside && n++ < 60 { buffer = buffer $0 "\n" }
       inside && /^\[       OK \] / { inside = 0 }
       inside && /^\[  FAILED  \] / { inside = 0; printf "%s", buffer }' "$logs/$name.log"
  echo "---- end of $logs/$name.log ----"
  tail -n 40 "$logs/$name.log"
done
exit "$failed"
