#!/usr/bin/env bash
# Sets up, builds and runs every test. Starts its own Xvfb for the tests that
# open windows; needs no display, no terminal and no network beyond loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

# A private display for the GUI suite; the end-to-end tests start their own.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")"

cd build
ctest --output-on-failure -j2 "$@"
