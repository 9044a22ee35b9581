#!/usr/bin/env bash
# Configures and builds into build/ for the demo and the tests (extra arguments
# go to CMake). The updater only accepts signed packages, so this makes a
# throwaway key pair for the demo's releases in build/demo-key/ the first
# time; a deployer builds with their own key instead (see README).
set -euo pipefail
cd "$(dirname "$0")/.."

key_dir=build/demo-key
if [ ! -f "$key_dir/minisign.pub" ]; then
  mkdir -p "$key_dir"
  minisign -G -W -p "$key_dir/minisign.pub" -s "$key_dir/minisign.key" >/dev/null
fi
pubkey=$(sed -n 2p "$key_dir/minisign.pub")

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQG_UPDATE_PUBKEY="$pubkey" "$@" >/dev/null
cmake --build build -j"$(nproc)"
