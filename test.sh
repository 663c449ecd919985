#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test inside a private network
# namespace that has nothing but loopback: every test alone in its own process,
# then every test program whole (all its tests in one process, the programs
# side by side). Last it runs each fuzzer briefly.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=${QIV_JOBS:-$(nproc)}
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

fuzz_build=build/fuzz
if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIV_SANITIZE=ON -DQIV_BUILD_FUZZERS=ON -DQIV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$fuzz_build" -j "$jobs"
fi

# Runs a command in a namespace with only loopback; refuses to run outside one.
in_private_net() {
  local inner='ip link set lo up && exec "$@"'
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c "$inner" bash "$@"
  elif unshare -rn true 2>/dev/null; then
    unshare -rn bash -c "$inner" bash "$@"
  else
    echo "test.sh: cannot create a private network namespace (unshare -n); refusing to run the tests outside one." >&2
    exit 1
  fi
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
# Leaks inside libraries we call (each with its reason in the file).
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan-suppressions.txt"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
in_private_net ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
in_private_net scripts/run-test-programs.sh "$build" "$jobs"

# Optional ThreadSanitizer pass over the whole suite (QIV_TSAN=1).
if [ "${QIV_TSAN:-0}" = 1 ]; then
  tsan_build=build/tsan
  cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIV_TSAN=ON >/dev/null
  cmake --build "$tsan_build" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    in_private_net ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 300
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    in_private_net scripts/run-test-programs.sh "$tsan_build" "$jobs"
fi

# One fuzzer: its corpus copied to a scratch directory, its log shown only if it fails.
fuzz_one() {
  local fuzzer=$1 name work seconds
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work"/
  seconds=${QIV_FUZZ_SECONDS:-15}
  # The reply factories take every frame a unit sends: they get the longest run.
  [ "$name" = fuzz_reply_factory ] && seconds=${QIV_FUZZ_SECONDS:-30}
  echo "fuzzing $name for ${seconds}s"
  if ! in_private_net "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    { echo "--- fuzzer $name failed:"; tail -n 60 "$work.log"; } >&2
    return 1
  fi
  rm -rf "$work" "$work.log"
}

# The fuzzers run side by side, $jobs at a time: each one's time is wall time.
if [ -d "$fuzz_build" ]; then
  fuzz_failed=0
  running=0
  reap_one() { wait -n || fuzz_failed=1; running=$((running - 1)); }
  for fuzzer in "$fuzz_build"/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    fuzz_one "$fuzzer" &
    running=$((running + 1))
    [ "$running" -lt "$jobs" ] || reap_one
  done
  while [ "$running" -gt 0 ]; do reap_one; done
  [ "$fuzz_failed" = 0 ] || { echo "test.sh: a fuzzer failed"; exit 1; }
fi
echo "test.sh: all tests passed"
