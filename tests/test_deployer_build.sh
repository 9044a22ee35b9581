#!/usr/bin/env bash
# A deployer's build/ is theirs: configured for their server and key by the
# README's command. The README's two commands, scripts/demo.sh and
# scripts/test.sh, must leave it exactly as it was. In a copy of the source
# tree, configures build/ as a deployer would, runs the configure step of both
# scripts (--configure-only: everything they do before building and running),
# and compares build/ before and after, byte for byte and stamp for stamp. Also
# that only the demo's build has the demo's programs among its targets.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The sources without any build directory of the checkout's.
src=$work/src
mkdir -p "$src"
for entry in "$repo"/* "$repo"/.[!.]*; do
    case "$(basename "$entry")" in
    build | build-* | .git) continue ;;
    esac
    cp -a -- "$entry" "$src/"
done

# The deployer's key and build, as README step 2 has them (the key's password
# does not matter here: only its public half is built in).
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
deployer_key=$(sed -n 2p "$work/release.pub")
(cd "$src" && cmake -S . -B build -DQG_BUILD_TESTS=OFF \
    -DQG_UPDATE_SERVER=https://updates.example.org \
    -DQG_UPDATE_PUBKEY="$deployer_key" >"$work/deployer.log" 2>&1) ||
    { cat "$work/deployer.log" >&2; exit 1; }

# Every file's path, type, size, mode, modification time and content hash.
snapshot() {
    (cd "$src/build" && find . -printf '%p %y %s %m %T@\n' | sort &&
        find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
snapshot >"$work/before"

for script in demo.sh test.sh; do
    if ! bash "$src/scripts/$script" --configure-only >"$work/$script.log" 2>&1; then
        fail "scripts/$script --configure-only failed: $(cat "$work/$script.log")"
    fi
done
# They did configure: each into a build directory of its own.
for dir in build-demo build-test; do
    [ -f "$src/$dir/CMakeCache.txt" ] || fail "nothing was configured in $dir/"
    if grep -q "^QG_UPDATE_PUBKEY:STRING=$deployer_key\$" "$src/$dir/CMakeCache.txt" 2>/dev/null; then
        fail "$dir/ was given the deployer's key"
    fi
done

snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
    fail "the README's commands changed the deployer's build/:"
    head -n 40 "$work/diff" >&2
fi
grep -q "^QG_UPDATE_PUBKEY:STRING=$deployer_key\$" "$src/build/CMakeCache.txt" ||
    fail "build/ no longer holds the deployer's key"
grep -q "^QG_UPDATE_SERVER:STRING=https://updates.example.org\$" "$src/build/CMakeCache.txt" ||
    fail "build/ no longer holds the deployer's server"

# The demo's stand-in programs are the demo's: a deployer's build has no
# target for them (asked only now: asking may touch build/).
targets() { cmake --build "$src/$1" --target help 2>/dev/null | grep -o 'demo_main_v[0-9]*' | sort -u | tr '\n' ' '; }
[ -z "$(targets build)" ] || fail "build/ builds the demo's programs: $(targets build)"
[ "$(targets build-demo)" = "demo_main_v1 demo_main_v2 demo_main_v3 " ] ||
    fail "build-demo/ lacks the demo's programs: '$(targets build-demo)'"

# And build.sh refuses build/ outright.
if (cd "$src" && bash scripts/build.sh --configure-only build >"$work/refuse.log" 2>&1); then
    fail "scripts/build.sh accepted build/"
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "deployer build: left as it was"
