#!/usr/bin/env bash
# Runs a test program in a network namespace of its own with only loopback,
# where the system allows it, else as it is. Tests that run side by side then
# never meet on a port: a service under test has the bridge ports (40001 up),
# its service port and the discovery port to itself, and a client's leftover
# connector can't reach a bridge another test's service made.
# Where it can, it also gives the program a /dev/shm and System V IPC of its
# own: libjack keeps its machine-wide server registry, its metadata database
# and the sockets its clients take their notices on there, the sockets named
# after the client alone, so JACK tests side by side would otherwise meet too.
#   scripts/own-network.sh program [args...]
if unshare -n -m -i true 2>/dev/null; then
  exec unshare -n -m -i bash -c \
    'ip link set lo up && mount -t tmpfs -o mode=1777,size=512m qivshm /dev/shm && exec "$@"' bash "$@"
fi
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
exec "$@"
