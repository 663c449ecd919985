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

programs=()
for program in "$build"/tests/test_*; do
  [ -f "$program" ] && [ -x "$program" ] && programs+=("$program")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "run-test-programs.sh: no test programs in $build/tests" >&2
  exit 1
fi

export logs seconds
printf '%s\0' "${programs[@]}" | xargs -0 -n 1 -P "$jobs" bash -c '
  program=$1
  name=$(basename "$program")
  start=$SECONDS
  if timeout --kill-after=10 "$seconds" "$program" >"$logs/$name.log" 2>&1; then
    echo "whole $name: passed ($((SECONDS - start)) s)"
  else
    status=$?
    echo "whole $name: FAILED with status $status ($((SECONDS - start)) s)"
    touch "$logs/$name.failed"
  fi' bash

failed=0
for mark in "$logs"/*.failed; do
  [ -e "$mark" ] || continue
  failed=1
  name=$(basename "$mark" .failed)
  echo "---- $name run whole: failed tests and the end of $logs/$name.log ----"
  grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$logs/$name.log"
  tail -n 40 "$logs/$name.log"
done
exit "$failed"
