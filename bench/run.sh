#!/usr/bin/env bash
# Runs the three benchmarks and prints a table; see bench/README.md.
#   bench/run.sh [BUILD_DIR] [--big-pairs N] [--pairs N] [--current-pairs N] [--only update,memory,current] [--json FILE]
# BUILD_DIR defaults to $QG_BENCH_BUILD_DIR, then build/ in the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# What the benchmarks compile and run besides the build itself; zlib1g-dev is
# only here for the inflate floor.
packages=(python3 xvfb curl gzip minisign gcc g++ pkg-config libwxgtk3.2-dev zlib1g-dev
          libsodium-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

exec python3 "$here/bench.py" "$@"
