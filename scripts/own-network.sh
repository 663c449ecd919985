#!/usr/bin/env bash
# Runs a test program in a network namespace of its own with only loopback,
# where the system allows it, else as it is. Tests that run side by side then
# never meet on a port: a service under test has the bridge ports (40001 up),
# its service port and the discovery port to itself, and a client's leftover
# connector can't reach a bridge another test's service made.
#   scripts/own-network.sh program [args...]
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
exec "$@"
