#!/usr/bin/env bash
# Configures and builds a build directory of the demo's or the tests' own:
#   scripts/build.sh [--configure-only] DIR [CMAKE_ARGS...]
# The updater only accepts signed packages, so DIR gets a throwaway key pair of
# its own in DIR/key/ the first time. build/ is the deployer's, configured with
# their server and key (see README), and is refused here: building the demo
# into it would give it the throwaway key, and every real release would then be
# refused by the installed updater.
set -euo pipefail
cd "$(dirname "$0")/.."

configure_only=0
if [ "${1:-}" = --configure-only ]; then
  configure_only=1
  shift
fi
dir=${1:?usage: scripts/build.sh [--configure-only] DIR [CMAKE_ARGS...]}
shift
if [ "$(realpath -m "$dir")" = "$(realpath -m build)" ]; then
  echo "scripts/build.sh: build/ is the deployer's build directory; use another one" >&2
  exit 2
fi

key_dir=$dir/key
if [ ! -f "$key_dir/minisign.pub" ]; then
  mkdir -p "$key_dir"
  minisign -G -W -p "$key_dir/minisign.pub" -s "$key_dir/minisign.key" >/dev/null
fi
pubkey=$(sed -n 2p "$key_dir/minisign.pub")

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQG_UPDATE_PUBKEY="$pubkey" "$@" >/dev/null
if ((configure_only)); then
  exit 0
fi
cmake --build "$dir" -j"$(nproc)"
