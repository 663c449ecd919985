#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system as a host runs it on a
# fresh install root under the build folder: the supervisor, which starts the
# service from the root's bin/ folder, together with two simulated units, all
# inside a private network namespace that has nothing but loopback.
# Ctrl-C (or SIGTERM) stops the supervisor (which stops the service), then the units.
set -euo pipefail
cd "$(dirname "$0")"

build=build/release
root="$(pwd)/$build/install-root"
unit_addresses=(127.0.0.2 127.0.0.3)

if [ "${QIV_RUN_IN_NETNS:-}" != 1 ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target qiv_sa_process qiv_sa_supervisor qiv_simunit qiv_ipc_client

  rm -rf "$root"
  mkdir -p "$root/bin" "$root/config" "$root/logs" "$root/queues"
  cp "$build/src/qiv_sa_process" "$root/bin/"
  ./scripts/seed-install-root.sh "$root" "$(IFS=,; echo "${unit_addresses[*]}")"

  export QIV_RUN_IN_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    export QIV_RUN_IN_USERNS=1
    exec unshare -rn "$0" "$@"
  fi
  echo "run.sh: cannot create a private network namespace (unshare -n needs root or user namespaces);" \
       "nothing was started." >&2
  exit 1
fi

# From here on inside the private namespace.
if ! ip link set lo up; then
  echo "run.sh: cannot bring up loopback in the private network namespace; nothing was started." >&2
  exit 1
fi
export QIV_INSTALL_ROOT="$root"
service_log="$root/logs/qiv_runtime_service_0.log"
supervisor_log="$root/logs/qiv_supervisor_0.log"
units_log="$root/logs/simunit.log"

# Everything runs in a session of its own, so that Ctrl-C reaches only this
# script, which then stops the supervisor first and the units after it.
unit_args=()
for i in "${!unit_addresses[@]}"; do
  unit_args+=(--unit "${unit_addresses[$i]}" --name "unit-$((i + 1))")
done
setsid "$build/tools/simunit/qiv_simunit" "${unit_args[@]}" </dev/null >"$units_log" 2>&1 &
units_pid=$!
sleep 0.3
if ! kill -0 "$units_pid" 2>/dev/null; then
  cat "$units_log" >&2
  echo "run.sh: the simulated units did not start." >&2
  exit 1
fi

setsid "$build/src/qiv_sa_supervisor" &
supervisor_pid=$!
enter="nsenter -t $supervisor_pid -n"
if [ "${QIV_RUN_IN_USERNS:-}" = 1 ]; then
  enter="nsenter -t $supervisor_pid -U -n --preserve-credentials"
fi

echo "Install root:    $root"
echo "Simulated units: ${unit_addresses[*]} (port 9020; their log: $units_log)"
echo "Logs:            $supervisor_log and $service_log (a restarted service logs to the next number; Ctrl-C to stop)"
echo "Restart the service by hand, from another terminal:"
echo "  $enter $(pwd)/$build/tools/ipc_client/qiv_ipc_client --port-file $root/queues/zorv_supervisor_file.dat restart-service"
echo
# Each start of the service opens its log under the next number.
service_logs=()
for n in 0 1 2 3 4 5 6 7 8 9; do service_logs+=("$root/logs/qiv_runtime_service_$n.log"); done
setsid tail -s 0.1 -n +1 -F "$supervisor_log" "${service_logs[@]}" 2>/dev/null &
tail_pid=$!

trap 'echo; echo "run.sh: stopping qiv_sa_supervisor (SIGTERM)"; kill -TERM "$supervisor_pid" 2>/dev/null || true' INT TERM

# wait returns early when a trapped signal arrives; go on until the supervisor is reaped.
status=0
while :; do
  set +e
  wait "$supervisor_pid"
  status=$?
  set -e
  kill -0 "$supervisor_pid" 2>/dev/null || break
done
trap - INT TERM

sleep 0.3
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
echo "qiv_sa_supervisor exited with status $status"

kill -TERM "$units_pid" 2>/dev/null || true
wait "$units_pid" 2>/dev/null || true
echo "simulated units stopped"
exit "$status"
