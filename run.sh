#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on a
# fresh install root under the build folder. Stop it with Ctrl-C or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target qiv_sa_process

root="$(pwd)/$build/install-root"
rm -rf "$root"
mkdir -p "$root/config" "$root/logs" "$root/queues"
export QIV_INSTALL_ROOT="$root"
./scripts/seed-install-root.sh "$root"

echo "Install root: $root"
echo "Service log: $root/logs/qiv_runtime_service_0.log (Ctrl-C to stop)"
tail -s 0.1 -n +1 -F "$root/logs/qiv_runtime_service_0.log" 2>/dev/null &
tail_pid=$!
trap 'kill $tail_pid 2>/dev/null || true' EXIT

setsid "$build/src/qiv_sa_process" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
sleep 0.5
echo "qiv_sa_process exited"
