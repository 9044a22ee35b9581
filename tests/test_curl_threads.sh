#!/usr/bin/env bash
# Runs a command with the curl thread shim preloaded and checks its report:
#   test_curl_threads.sh SHIM [--expect "KEY VALUE"]... COMMAND [ARGS...]
# The command must succeed and call libcurl's transfer functions at least
# once (a shim that records nothing, or a run that never reached libcurl,
# proves nothing), and every expected line ("threads 1", "calls 4") must be
# in the report. A command given a --gtest_filter must run exactly one case,
# and that case must pass: each case is one run of the update procedure, and
# the shim counts a process.
set -euo pipefail

shim=${1:?usage: test_curl_threads.sh SHIM [--expect \"KEY VALUE\"]... COMMAND [ARGS...]}
shift
# The processes it is preloaded into may change directory.
shim=$(realpath -e -- "$shim")
expected=()
while [ "${1:-}" = --expect ]; do
    expected+=("$2")
    shift 2
done
[ $# -gt 0 ] || { echo "test_curl_threads.sh: no command" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
report=$work/threads

QG_CURL_THREADS_FILE=$report LD_PRELOAD="$shim${LD_PRELOAD:+:$LD_PRELOAD}" \
    "$@" >"$work/output" 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if [ "$status" -ne 0 ]; then
    fail "the command exited with status $status"
fi
for arg in "$@"; do
    case $arg in
    --gtest_filter=*)
        grep -q '^\[==========\] 1 test from 1 test suite ran\.' "$work/output" ||
            fail "${arg#--gtest_filter=} does not pick exactly one test case"
        grep -q '^\[  PASSED  \] 1 test\.$' "$work/output" ||
            fail "${arg#--gtest_filter=} did not pass"
        ;;
    esac
done

if [ ! -s "$report" ]; then
    fail "no report: nothing called libcurl's transfer functions under the shim"
else
    # A child that called libcurl too would have written its own.
    grep -qx "pid $pid" "$report" || fail "the report is not the command's (pid $pid)"
    calls=$(sed -n 's/^calls //p' "$report")
    [ "${calls:-0}" -ge 1 ] || fail "the shim recorded no call"
    for line in "${expected[@]}"; do
        grep -qx -- "$line" "$report" || fail "expected \"$line\" in the report"
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "--- report ($report)"
    cat "$report" 2>/dev/null || true
    echo "--- output of $*"
    cat "$work/output"
    exit 1
fi
cat "$report"
