#!/usr/bin/env bash
# Sets up, builds into build-test/ and runs every test (extra arguments go to
# ctest). Starts its own Xvfb for the tests that open windows; needs no
# display, no terminal and no network beyond loopback. --configure-only stops
# after configuring build-test/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The demo's programs too: the delta benchmark updates one build of them to
# another (bench/README.md).
if [ "${1:-}" = --configure-only ]; then
  exec scripts/build.sh --configure-only build-test -DQG_BUILD_DEMO=ON
fi
scripts/build.sh build-test -DQG_BUILD_DEMO=ON

# A private display for the GUI suite; the end-to-end tests start their own.
. scripts/private-display.sh

cd build-test
ctest --output-on-failure -j2 "$@"
