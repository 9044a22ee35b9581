#!/usr/bin/env bash
# Builds the unit and GUI suites with ThreadSanitizer into build-tsan/ and runs
# them under a private Xvfb. Reports whose stack touches only the toolkit or
# its libraries (not built with TSan) are not this project's; the script fails
# when any report names a frame in src/ or tests/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh --configure-only build-tsan -DQG_TSAN=ON -DQG_BUILD_FUZZERS=OFF
cmake --build build-tsan -j"$(nproc)" --target qg_unit_tests qg_gui_tests

. scripts/private-display.sh
log_dir=$(mktemp -d)

status=0
for suite in qg_unit_tests qg_gui_tests; do
  TSAN_OPTIONS="log_path=$log_dir/$suite second_deadlock_stack=1 halt_on_error=0 exitcode=0" \
    "build-tsan/tests/$suite" --gtest_brief=1 || status=1
done

# A report is this project's when the innermost frame of either access, below
# the sanitizer's own interceptors, is code built into the suite itself (its
# module is the test executable: our sources, and the templates they
# instantiate). Races inside the toolkit's libraries (fontconfig, glib, GTK:
# not built with TSan, so their locks are invisible to it) merely pass
# through our frames further up.
ours=0
for report in "$log_dir"/*; do
  [ -e "$report" ] || continue
  n=$(awk -v root="$PWD/" '
    /^WARNING: ThreadSanitizer/ { if (mine) count++; mine = 0; want = 0 }
    /^  (Read|Write|Previous read|Previous write|Atomic)/ { want = 1; next }
    want && /^    #[0-9]/ {
      if ($0 ~ /libsanitizer|libtsan/) next
      if ($0 ~ /\(qg_(unit|gui)_tests\+0x/ || index($0, root "src/") || index($0, root "tests/")) mine = 1
      want = 0
    }
    END { if (mine) count++; print count + 0 }' "$report")
  if [ "$n" -gt 0 ]; then
    echo "ThreadSanitizer: $n report(s) in this project's code, see $report"
    ours=$((ours + n))
  fi
done
total=$(cat "$log_dir"/* 2>/dev/null | grep -c "^WARNING: ThreadSanitizer" || true)
echo "ThreadSanitizer: $total report(s) in all, $ours in this project's code (logs: $log_dir)"
[ "$ours" -eq 0 ] && [ "$status" -eq 0 ]
