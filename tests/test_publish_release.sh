#!/usr/bin/env bash
# Publishes a fake release with scripts/publish-release and checks the served
# tree with the real minisign and gzip. Exits 77 (skip) without minisign.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
publish=$repo/scripts/publish-release

if ! command -v minisign >/dev/null; then
    echo "SKIP: minisign is not installed"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.sec" >/dev/null

# Not a multiple of anything, with bytes gzip and text tools could mangle.
head -c 70001 /dev/urandom >"$work/game"
printf '\0\r\n\377' >>"$work/game"

out=$work/www
served=$out/quorvanegames/selfauto

# A good release, verified on the way through with --pubkey.
if "$publish" --key "$work/key.sec" --version 1.5 --out "$out" --pubkey "$work/key.pub" \
    "$work/game" >"$work/log" 2>&1; then
    grep -q "$served/qgver.cfg" "$work/log" || fail "the paths written were not printed"
    if minisign -V -H -p "$work/key.pub" -m "$served/qglatest-linux.gz" >"$work/verify" 2>&1; then
        grep -qx "Trusted comment: version=1.5 file=qglatest-linux.gz timestamp=[0-9]*" \
            "$work/verify" || fail "unexpected trusted comment: $(cat "$work/verify")"
    else
        fail "minisign does not verify the package: $(cat "$work/verify")"
    fi
    gzip -dc "$served/qglatest-linux.gz" | cmp -s - "$work/game" ||
        fail "the package does not unpack to the executable"
    # -n: no stored name or time, so republishing the same build is byte-identical.
    [ "$(od -An -tu1 -j3 -N5 "$served/qglatest-linux.gz" | tr -s ' ')" = " 0 0 0 0 0" ] ||
        fail "the gzip header records a name or a time"
    printf '1.5\n' | cmp -s - "$served/qgver.cfg" ||
        fail "qgver.cfg holds '$(cat "$served/qgver.cfg")' instead of 1.5"
    [ -z "$(find "$served" -name '.*')" ] || fail "staging files were left in the served tree"
else
    fail "publishing 1.5 failed: $(cat "$work/log")"
fi

# Refusals must leave an existing release exactly as it was.
cp -r "$out" "$work/before"
refuse() {
    local why=$1
    shift
    if "$publish" "$@" >"$work/log" 2>&1; then
        fail "$why was accepted"
    fi
    diff -r "$work/before" "$out" >/dev/null || fail "$why changed the served tree"
}
for bad in 1.2.3 abc "" 1e3 -1 .5 "1." " 2" "2 "; do
    refuse "version '$bad'" --key "$work/key.sec" --version "$bad" --out "$out" "$work/game"
done
refuse "a missing executable" --key "$work/key.sec" --version 2 --out "$out" "$work/nothing"
refuse "a missing key" --key "$work/nothing" --version 2 --out "$out" "$work/game"
refuse "a signature the public key rejects" --key "$work/other.sec" --version 2 --out "$out" \
    --pubkey "$work/key.pub" "$work/game"
refuse "no output directory" --key "$work/key.sec" --version 2 "$work/game"

# A later release replaces the earlier one completely.
printf 'new build' >"$work/game2"
if "$publish" --key "$work/key.sec" --version 2 --out "$out" "$work/game2" >"$work/log" 2>&1; then
    minisign -V -H -q -p "$work/key.pub" -m "$served/qglatest-linux.gz" ||
        fail "the second release does not verify"
    gzip -dc "$served/qglatest-linux.gz" | cmp -s - "$work/game2" ||
        fail "the second release is not the new executable"
    printf '2\n' | cmp -s - "$served/qgver.cfg" || fail "qgver.cfg was not updated to 2"
else
    fail "publishing 2 failed: $(cat "$work/log")"
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "publish-release: all checks passed"
