#!/usr/bin/env bash
# Runs one end-to-end suite: run_suite.sh LOCK_FILE COMMAND...
# The updater under test talks to one fixed loopback port, so suites that run
# at the same time each get a network namespace of their own, whose loopback
# has nothing on that port but what the suite itself starts. Where no
# namespace can be made (without root), the suites take turns on the host's
# loopback through the lock file instead.
set -euo pipefail
lock=$1
shift
if unshare --net -- true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec flock "$lock" "$@"
