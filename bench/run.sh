#!/usr/bin/env bash
# Runs the benchmarks and prints a table; see bench/README.md.
#   bench/run.sh [BUILD_DIR] [--big-pairs N] [--pairs N] [--current-pairs N] [--shaped-pairs N]
#                [--delta-pairs N] [--cache-pairs N] [--trace-runs N]
#                [--only update,memory,current,shaped,https,delta,cache] [--json FILE]
#                (and more: bench/bench.py --help)
# BUILD_DIR defaults to $QG_BENCH_BUILD_DIR, then build-test/ (the test command's build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The project's packages cover what the benchmarks compile (the inflate floor
# needs zlib1g-dev, the bare frame wxWidgets).
"$here/../scripts/setup.sh"

# Two tools the update benchmark uses when they are there, and leaves out
# (saying so) when they are not.
if ! command -v igzip >/dev/null; then
  echo "hint: no igzip: the ISA-L inflate floor is left out (apt-get install isal)" >&2
fi
if ! command -v strace >/dev/null; then
  echo "hint: no strace: the breakdown of an update is left out (apt-get install strace)" >&2
fi

exec python3 "$here/bench.py" "$@"
