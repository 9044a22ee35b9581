#!/usr/bin/env bash
# Sets up, builds and runs every test. Starts its own Xvfb for the tests that
# open windows; needs no display, no terminal and no network beyond loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

# A private display for the GUI suite; the end-to-end tests start their own.
. scripts/private-display.sh

cd build
ctest --output-on-failure -j2 "$@"
