#!/usr/bin/env bash
# Runs the three benchmarks and prints a table; see bench/README.md.
#   bench/run.sh [BUILD_DIR] [--big-pairs N] [--pairs N] [--current-pairs N] [--only update,memory,current] [--json FILE]
# BUILD_DIR defaults to $QG_BENCH_BUILD_DIR, then build/ in the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The project's packages cover what the benchmarks compile (the inflate floor
# needs zlib1g-dev, the bare frame wxWidgets).
"$here/../scripts/setup.sh"

exec python3 "$here/bench.py" "$@"
