#!/usr/bin/env bash
# Runs a libFuzzer target; ctest calls it, and it serves for longer runs by hand.
#
#   run.sh fuzz FUZZER SEEDS WORKDIR SECONDS [libFuzzer options...]
#       Fuzzes for SECONDS on a fresh copy of the SEEDS directory in
#       WORKDIR/corpus; a crashing input is saved in WORKDIR/artifacts/.
#   run.sh replay FUZZER DIR|FILE...
#       Runs every file given or found in the directories once, without fuzzing.
#
# By hand, e.g. ten minutes on both cores:
#   tests/fuzz/run.sh fuzz build/tests/fuzz/fuzz_signature tests/fuzz/corpus/fuzz_signature \
#       /tmp/fuzz-signature 600 -fork=2
# A new corpus entry worth keeping goes to tests/fuzz/corpus/<target>/; an
# input that found a bug goes to tests/fuzz/regressions/<target>/.

set -euo pipefail

# UBSan stops at the first error (the code is built with
# -fno-sanitize-recover); the stack says where.
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

limits=(-timeout=10 -rss_limit_mb=2048)

case "${1:-}" in
fuzz)
    [ $# -ge 5 ] || { echo "usage: $0 fuzz FUZZER SEEDS WORKDIR SECONDS [options...]" >&2; exit 2; }
    fuzzer=$2 seeds=$3 work=$4 seconds=$5
    shift 5
    rm -rf "$work/corpus" "$work/artifacts"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -R "$seeds/." "$work/corpus/"
    exec "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$@" "$work/corpus"
    ;;
replay)
    [ $# -ge 3 ] || { echo "usage: $0 replay FUZZER DIR|FILE..." >&2; exit 2; }
    fuzzer=$2
    shift 2
    inputs=()
    for path in "$@"; do
        # A target without regressions has no directory for them.
        [ -e "$path" ] || continue
        while IFS= read -r -d '' file; do
            inputs+=("$file")
        done < <(find "$path" -type f ! -name '.*' -print0 | sort -z)
    done
    if [ ${#inputs[@]} -eq 0 ]; then
        echo "no inputs in: $*" >&2
        exit 1
    fi
    exec "$fuzzer" "${limits[@]}" "${inputs[@]}"
    ;;
*)
    echo "usage: $0 fuzz|replay ..." >&2
    exit 2
    ;;
esac
