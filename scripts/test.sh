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
# A test that fails is run once more before it counts as failed, and both
# runs stay in the output: the end-to-end suites start X servers, window
# managers and network namespaces side by side on a 2-core machine, and one
# of them has failed about once in eight full runs without anything of the
# updater's to show for it (an X display that never came up). A real fault
# fails both runs.
ctest --output-on-failure -j2 --repeat until-pass:2 "$@"
