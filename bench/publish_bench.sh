#!/usr/bin/env bash
# What publishing a release costs with a password-protected key: minisign run
# for each signature (the old way, which derives the key again every time)
# against qgsign, which derives it once, in the same run. See bench/README.md.
#   bench/publish_bench.sh [BUILD_DIR] [--pairs N] [--size BYTES]
# BUILD_DIR (default $QG_BENCH_BUILD_DIR, then build-test/) holds qgsign.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

build=${QG_BENCH_BUILD_DIR:-$repo/build-test} pairs=2 size=1500000
while [ $# -gt 0 ]; do
    case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    -*) echo "usage: bench/publish_bench.sh [BUILD_DIR] [--pairs N] [--size BYTES]" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
qgsign=$(realpath "$build/qgsign")
[ -x "$qgsign" ] || { echo "no qgsign in $build: build the target qgsign" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# A throwaway protected key, made as the README's step 1 makes one from a
# script.
password="bench password, thrown away"
printf '%s\n%s\n' "$password" "$password" |
    minisign -G -p "$work/key.pub" -s "$work/key.sec" >/dev/null 2>&1
printf '%s\n' "$password" >"$work/password"

# The old signer: minisign for each signature, as publish-release ran it,
# behind qgsign's command line.
cat >"$work/minisign-per-file" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
key="" password_file="" comment=""
while [ $# -gt 0 ]; do
    case "$1" in
    --key) key=$2; shift 2 ;;
    --password-file) password_file=$2; shift 2 ;;
    --untrusted-comment) comment=$2; shift 2 ;;
    --) shift; break ;;
    esac
done
IFS= read -r password <"$password_file"
while [ $# -ge 3 ]; do
    minisign -S -s "$key" -m "$1" -x "$2" -c "$comment" -t "$3" <<<"$password" >/dev/null
    shift 3
done
EOF
chmod +x "$work/minisign-per-file"

# Three builds of a program: random bytes (so gzip and zstd work as on code)
# with a few bytes changed between them.
head -c "$size" /dev/urandom >"$work/p1"
{ head -c $((size / 3)) "$work/p1"; printf 'changed'; tail -c +$((size / 3 + 8)) "$work/p1"; } >"$work/p2"
{ head -c $((size / 2)) "$work/p2"; printf 'again'; tail -c +$((size / 2 + 6)) "$work/p2"; } >"$work/p3"

# Releases 1 and 2 are there already, so release 3 gets two patches: four
# signatures in all (package, chunked form, two patches).
publish() {
    "$repo/scripts/publish-release" --key "$work/key.sec" --password-file "$work/password" \
        --pubkey "$work/key.pub" "$@" >/dev/null
}
publish --signer "$qgsign" --version 1 --out "$work/base" "$work/p1"
publish --signer "$qgsign" --version 2 --out "$work/base" "$work/p2"

# One timed publish of release 3 into a fresh copy of the tree: wall and CPU
# seconds (user+sys of everything it ran).
TIMEFORMAT='%R %U %S'
timed() {
    local name=$1 signer=$2 n=$3 t
    rm -rf "$work/run"
    cp -a "$work/base" "$work/run"
    sync
    t=$({ time publish --signer "$signer" --version 3 --out "$work/run" "$work/p3" 2>/dev/null; } 2>&1)
    read -r wall user sys <<<"$t"
    echo "$name $n $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
}

echo "publishing a $size-byte program with a protected key, 4 signatures, $pairs pairs"
results=()
for n in $(seq "$pairs"); do
    results+=("$(timed old "$work/minisign-per-file" "$n")")
    results+=("$(timed new "$qgsign" "$n")")
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin]
def column(who, i):
    return [float(r[i]) for r in rows if r[0] == who]
print("%-28s %10s %10s" % ("", "wall s", "cpu s"))
for who, label in (("old", "minisign for each signature"), ("new", "qgsign, one derivation")):
    wall, cpu = column(who, 2), column(who, 3)
    print("%-28s %10.2f %10.2f   (wall %s)" % (label, statistics.median(wall), statistics.median(cpu),
                                          " ".join("%.2f" % w for w in wall)))
ratio = lambda i: statistics.median(column("new", i)) / statistics.median(column("old", i))
print("new/old: wall %.3f, cpu %.3f" % (ratio(2), ratio(3)))
print("goal: the new publish within 5 s: %s (median %.2f s wall)" % (
    "met" if statistics.median(column("new", 2)) <= 5 else "MISSED", statistics.median(column("new", 2))))
'
