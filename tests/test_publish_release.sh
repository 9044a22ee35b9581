#!/usr/bin/env bash
# Publishes fake releases with scripts/publish-release and checks the served
# tree with the real minisign and gzip. Exits 77 (skip) without minisign.
# QGSIGN names the build's signing tool, which publish-release runs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
publish=$repo/scripts/publish-release
qgsign=${QGSIGN:?QGSIGN must name the qgsign of the build}

for tool in minisign zck zck_read_header unzck b2sum zstd; do
    if ! command -v $tool >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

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
# Another size, so a size= left over from an earlier release shows.
printf 'new build' >"$work/game2"

selfauto=quorvanegames/selfauto

# The release directory of a version: the number as the updater writes it
# (std::to_chars), which is how it asks for the release.
dir_of() {
    case $1 in
    007) echo 7 ;;
    1.10) echo 1.1 ;;
    2.0) echo 2 ;;
    1.5000000000) echo 1.5 ;;
    *) echo "$1" ;;
    esac
}

# What the updater will find under OUT: a package that verifies with minisign
# and unpacks to EXECUTABLE, a trusted comment stating VERSION, the file name,
# the package's size in bytes and EXECUTABLE's, and VERSION in qgver.cfg.
check_release() {
    local out=$1 version=$2 executable=$3 what=$4
    local served=$out/$selfauto size comment
    if ! minisign -V -H -p "$work/key.pub" -m "$served/qglatest-linux.gz" >"$work/verify" 2>&1; then
        fail "$what: minisign does not verify the package: $(cat "$work/verify")"
        return
    fi
    size=$(($(wc -c <"$served/qglatest-linux.gz")))
    comment=$(sed -n 's/^Trusted comment: //p' "$work/verify")
    [[ "$comment" =~ ^version=([^ ]*)\ file=([^ ]*)\ size=([^ ]*)\ exe-size=([^ ]*)\ timestamp=[0-9]+$ ]] ||
        fail "$what: unexpected trusted comment '$comment'"
    [ "${BASH_REMATCH[1]-}" = "$version" ] ||
        fail "$what: signed version='${BASH_REMATCH[1]-}', expected $version"
    [ "${BASH_REMATCH[2]-}" = qglatest-linux.gz ] ||
        fail "$what: signed file='${BASH_REMATCH[2]-}', expected qglatest-linux.gz"
    [ "${BASH_REMATCH[3]-}" = "$size" ] ||
        fail "$what: signed size='${BASH_REMATCH[3]-}', the package has $size bytes"
    [ "${BASH_REMATCH[4]-}" = "$(($(wc -c <"$executable")))" ] ||
        fail "$what: signed exe-size='${BASH_REMATCH[4]-}', $executable has $(($(wc -c <"$executable"))) bytes"
    gzip -dc "$served/qglatest-linux.gz" | cmp -s - "$executable" ||
        fail "$what: the package does not unpack to $executable"
    printf '%s\n' "$version" | cmp -s - "$served/qgver.cfg" ||
        fail "$what: qgver.cfg holds '$(cat "$served/qgver.cfg")' instead of $version"
    [ -z "$(find "$served" -name '.*')" ] || fail "$what: staging files were left in the served tree"
    check_chunked "$out" "$version" "$executable" "$what"
    # The release's own directory holds the same four files.
    local f dir=$served/$(dir_of "$version")
    for f in qglatest-linux.gz qglatest-linux.gz.minisig qglatest-linux.zck qglatest-linux.zck.minisig; do
        cmp -s "$dir/$f" "$served/$f" || fail "$what: $dir/$f is not the published $f"
        # A file of its own, so that writing a fixed name in place leaves it be.
        [ "$(stat -c %h "$dir/$f")" = 1 ] || fail "$what: $dir/$f has other names"
    done
}

# The chunked form: a zchunk file with SHA-256 chunk digests and the digests of
# the uncompressed chunks, that unpacks to EXECUTABLE; its signature covers
# exactly its header and states the executable's BLAKE2b-512 and size.
check_chunked() {
    local out=$1 version=$2 executable=$3 what=$4
    local served=$out/$selfauto zck=$out/$selfauto/qglatest-linux.zck info header comment
    if [ ! -f "$zck" ] || [ ! -f "$zck.minisig" ]; then
        fail "$what: the chunked form or its signature is missing"
        return
    fi
    info=$(zck_read_header "$zck")
    header=$(sed -n 's/^Header size: //p' <<<"$info")
    grep -q "^Chunk checksum type: SHA-256$" <<<"$info" || fail "$what: chunk digests are not SHA-256"
    grep -q "Has uncompressed checksums" <<<"$info" || fail "$what: no uncompressed chunk digests"
    unzck -c "$zck" 2>/dev/null | cmp -s - "$executable" ||
        fail "$what: the chunked form does not unpack to $executable"
    head -c "$header" "$zck" >"$work/header"
    if ! minisign -V -H -p "$work/key.pub" -m "$work/header" -x "$zck.minisig" >"$work/verify" 2>&1; then
        fail "$what: minisign does not verify the chunked form's header: $(cat "$work/verify")"
        return
    fi
    comment=$(sed -n 's/^Trusted comment: //p' "$work/verify")
    local expected="version=$version file=qglatest-linux.zck size=$header"
    expected+=" exe-blake2b=$(b2sum -l 512 <"$executable" | cut -d' ' -f1)"
    expected+=" exe-size=$(($(wc -c <"$executable")))"
    expected+=" package-size=$(($(wc -c <"$served/qglatest-linux.gz")))"
    [[ "$comment" =~ ^(.*)\ timestamp=[0-9]+$ ]] && [ "${BASH_REMATCH[1]}" = "$expected" ] ||
        fail "$what: the chunked form's trusted comment is '$comment', expected '$expected timestamp=...'"
    # One byte more or less is not the signed header.
    head -c "$((header - 1))" "$zck" >"$work/header"
    ! minisign -V -H -q -p "$work/key.pub" -m "$work/header" -x "$zck.minisig" 2>/dev/null ||
        fail "$what: the signature also covers a shorter header"
}

# A good release, verified on the way through with --pubkey.
out=$work/www
if "$publish" --key "$work/key.sec" --version 1.5 --out "$out" --pubkey "$work/key.pub" \
    "$work/game" >"$work/log" 2>&1; then
    grep -q "$out/$selfauto/qgver.cfg" "$work/log" || fail "the paths written were not printed"
    check_release "$out" 1.5 "$work/game" "first release"
    # -n: no stored name or time, so republishing the same build is byte-identical.
    [ "$(od -An -tu1 -j3 -N5 "$out/$selfauto/qglatest-linux.gz" | tr -s ' ')" = " 0 0 0 0 0" ] ||
        fail "the gzip header records a name or a time"
else
    fail "publishing 1.5 failed: $(cat "$work/log")"
fi

# Refusals must leave an existing release exactly as it was, and say why.
# usage: refuse WHAT OUT ERROR_PATTERN PUBLISH_ARGUMENTS...
refuse() {
    local why=$1 tree=$2 pattern=$3
    shift 3
    rm -rf -- "$work/before"
    cp -a "$tree" "$work/before"
    if "$publish" "$@" >"$work/log" 2>&1; then
        fail "$why was accepted"
    elif ! grep -qE -- "$pattern" "$work/log"; then
        fail "$why was refused without saying /$pattern/: $(cat "$work/log")"
    fi
    diff -r "$work/before" "$tree" >/dev/null || fail "$why changed the served tree"
}

too_large=$(printf '9%.0s' {1..400})
# version | what the refusal must say
bad_versions=(
    "1.2.3|plain decimal"
    "abc|plain decimal"
    "|usage"
    "1e3|plain decimal"
    "-1|plain decimal"
    ".5|plain decimal"
    "1.|plain decimal"
    " 2|plain decimal"
    "2 |plain decimal"
    "$too_large|too large"
    # Each reads back as a neighbouring double, so installs would record a
    # number other than the one offered.
    "2.00000000000000001|gives 2;"
    "9007199254740993|gives 9007199254740992;"
    "0.30000000000000001|gives 0.3;"
)
for row in "${bad_versions[@]}"; do
    IFS='|' read -r bad pattern <<<"$row"
    refuse "version '${bad:0:40}'" "$out" "$pattern" \
        --key "$work/key.sec" --version "$bad" --out "$out" "$work/game"
done
refuse "a missing executable" "$out" "no readable executable" \
    --key "$work/key.sec" --version 2 --out "$out" "$work/nothing"
refuse "a missing key" "$out" "no readable secret key" \
    --key "$work/nothing" --version 2 --out "$out" "$work/game"
refuse "a signature the public key rejects" "$out" "does not verify" \
    --key "$work/other.sec" --version 2 --out "$out" --pubkey "$work/key.pub" "$work/game"
refuse "no output directory" "$out" "usage" --key "$work/key.sec" --version 2 "$work/game"

# A later release replaces the earlier one completely.
if "$publish" --key "$work/key.sec" --version 2 --out "$out" "$work/game2" >"$work/log" 2>&1; then
    check_release "$out" 2 "$work/game2" "second release"
else
    fail "publishing 2 failed: $(cat "$work/log")"
fi

# Versions that do read back exactly, including ones that look like traps.
n=0
for good in 0.1 1.10 007 9007199254740992 0.30000000000000004 1.5000000000; do
    n=$((n + 1))
    if "$publish" --key "$work/key.sec" --version "$good" --out "$work/good$n" \
        "$work/game" >"$work/log" 2>&1; then
        check_release "$work/good$n" "$good" "$work/game" "version $good"
    else
        fail "version $good was refused: $(cat "$work/log")"
    fi
done

# A tree offering PUBLISHED in qgver.cfg: a real release when it is a plain
# number, otherwise a release of 0.25 whose qgver.cfg is then overwritten.
published_tree() {
    local tree=$1 published=$2
    if [[ "$published" =~ ^[0-9.]+$ ]]; then
        "$publish" --key "$work/key.sec" --version "$published" --out "$tree" "$work/game" >/dev/null
    else
        "$publish" --key "$work/key.sec" --version 0.25 --out "$tree" "$work/game" >/dev/null
        printf '%b' "$published" >"$tree/$selfauto/qgver.cfg"
    fi
}

# The new version against the one already published, read as the updater
# reads qgver.cfg: blanks skipped, the leading number taken, the rest ignored.
# published qgver.cfg (printf %b) | new version | --force? | accept/refuse | what the refusal must say
ordering=(
    "1.9|1.10||refuse|1\.10 is the number 1\.1\) is not greater than 1\.9,"
    "2|2||refuse|not greater than 2,"
    "2|1.5||refuse|not greater than 2,"
    "2|2.0||refuse|2\.0 is the number 2\) is not greater than 2,"
    "  \t2.5\n|2.5||refuse|not greater than 2\.5,"
    "3 # next: 4\n|2||refuse|not greater than 3,"
    "1e1\n|9||refuse|not greater than 10,"
    "2|10||accept|"
    "1.9|1.91||accept|"
    "3 # next: 4\n|4||accept|"
    "1e\n|0.5||accept|"
    "<html>not found</html>\n|1||accept|"
    "|1||accept|"
    "2|2|--force|refuse|release directory .*/2 already exists and is never rewritten"
    "2|1.5|--force|accept|"
    "2|2.00000000000000001|--force|refuse|gives 2;"
)
n=0
for row in "${ordering[@]}"; do
    IFS='|' read -r published new force expect pattern <<<"$row"
    n=$((n + 1))
    tree=$work/order$n
    what="version $new ${force:+$force }over '$published'"
    if ! published_tree "$tree" "$published"; then
        fail "$what: could not publish the earlier release"
        continue
    fi
    args=(--key "$work/key.sec" --version "$new" --out "$tree" ${force:+"$force"} "$work/game2")
    if [ "$expect" = refuse ]; then
        refuse "$what" "$tree" "$pattern" "${args[@]}"
        # The numeric trap must be explained, and the way out named.
        if [ -z "$force" ]; then
            grep -q "compared as numbers, not as text: 1.10 is 1.1 and older than 1.9" "$work/log" ||
                fail "$what: the refusal does not explain how versions compare: $(cat "$work/log")"
            grep -q -- "--force" "$work/log" || fail "$what: the refusal does not mention --force"
        fi
    elif "$publish" "${args[@]}" >"$work/log" 2>&1; then
        check_release "$tree" "$new" "$work/game2" "$what"
    else
        fail "$what was refused: $(cat "$work/log")"
    fi
done

# Release directories are named as the updater writes the version, which for
# some numbers is scientific notation: std::to_chars picks the shorter form.
# version | directory
names=("0.0001|1e-04" "0.001|0.001" "100000|1e+05" "1200000|1200000" "100000000000000000000|1e+20")
for row in "${names[@]}"; do
    IFS='|' read -r number name <<<"$row"
    tree=$work/name-$number
    if "$publish" --key "$work/key.sec" --version "$number" --out "$tree" "$work/game" >"$work/log" 2>&1; then
        [ -f "$tree/$selfauto/$name/qglatest-linux.gz.minisig" ] ||
            fail "version $number: no release directory $name, only: $(ls "$tree/$selfauto")"
    else
        fail "version $number was refused: $(cat "$work/log")"
    fi
done

# A fingerprint of every file under a directory: content, inode and time, so a
# rewrite in place shows as well as a replacement.
fingerprint() {
    (cd "$1" && find . -type f -printf '%p %i %T@ ' -exec sha256sum {} \; | sort)
}

# Publishing keeps the newest --keep release directories and never touches
# the files of those it keeps.
tree=$work/keep
for v in 1 2 3 4 5; do
    before=""
    [ "$v" = 1 ] || before=$(fingerprint "$tree/$selfauto/$((v - 1))")
    if ! "$publish" --key "$work/key.sec" --version "$v" --out "$tree" "$work/game" >"$work/log" 2>&1; then
        fail "publishing $v with the default --keep failed: $(cat "$work/log")"
        continue
    fi
    [ "$v" = 1 ] || [ "$(fingerprint "$tree/$selfauto/$((v - 1))")" = "$before" ] ||
        fail "publishing $v changed the files of release $((v - 1))"
done
kept=$(cd "$tree/$selfauto" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
[ "$kept" = "3 4 5 " ] || fail "the default --keep left release directories '$kept', expected '3 4 5 '"
# The newest published, not the greatest number: a --force release of a lower
# number is the one the server offers now.
"$publish" --key "$work/key.sec" --version 0.5 --force --keep 2 --out "$tree" "$work/game" >/dev/null
kept=$(cd "$tree/$selfauto" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
[ "$kept" = "0.5 5 " ] || fail "--keep 2 after 5 and 0.5 left '$kept', expected '0.5 5 '"
"$publish" --key "$work/key.sec" --version 0.75 --force --keep 2 --out "$tree" "$work/game" >/dev/null
kept=$(cd "$tree/$selfauto" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
[ "$kept" = "0.5 0.75 " ] || fail "--keep 2 after 5, 0.5 and 0.75 left '$kept', expected '0.5 0.75 '"
check_release "$tree" 0.75 "$work/game" "a --force release of a lower number"

# Each earlier release kept gets a patch to the new program: one that zstd
# applies to that release's program, signed with what it applies to and makes.
tree=$work/patches
head -c 300000 /dev/urandom >"$work/p1"
{ head -c 100000 "$work/p1"; printf 'a few changed bytes'; tail -c +100001 "$work/p1"; } >"$work/p2"
{ head -c 250000 "$work/p2"; printf 'more'; tail -c +250001 "$work/p2"; } >"$work/p3"
for v in 1 2 3; do
    "$publish" --key "$work/key.sec" --pubkey "$work/key.pub" --keep 2 --version "$v" \
        --out "$tree" "$work/p$v" >"$work/log" 2>&1 || fail "publishing patches $v failed: $(cat "$work/log")"
done
served=$tree/$selfauto
patched=$(cd "$served/3" && ls from-* 2>/dev/null | tr '\n' ' ')
# --keep 2: release 3 and one earlier one, 2; 1 is pruned and gets no patch.
[ "$patched" = "from-2.zst from-2.zst.minisig " ] ||
    fail "release 3 with --keep 2 holds the patches '$patched', expected only from 2"
[ -z "$(ls "$served" | grep '^from-')" ] || fail "a patch was published under a fixed name"
patch=$served/3/from-2.zst
if minisign -V -H -p "$work/key.pub" -m "$patch" >"$work/verify" 2>&1; then
    comment=$(sed -n 's/^Trusted comment: //p' "$work/verify")
    expected="version=3 file=from-2.zst size=$(($(wc -c <"$patch"))) src-blake2b=$(b2sum -l 512 <"$work/p2" | cut -d' ' -f1) src-size=$(($(wc -c <"$work/p2"))) exe-blake2b=$(b2sum -l 512 <"$work/p3" | cut -d' ' -f1) exe-size=$(($(wc -c <"$work/p3")))"
    [[ "$comment" == "$expected timestamp="* ]] ||
        fail "the patch's trusted comment is '$comment', expected '$expected timestamp=...'"
else
    fail "minisign does not verify the patch: $(cat "$work/verify")"
fi
zstd -qd --long=19 --patch-from="$work/p2" -c "$patch" 2>/dev/null | cmp -s - "$work/p3" ||
    fail "the patch from 2 does not make the program of 3"
[ "$(($(wc -c <"$patch")))" -lt 2000 ] || fail "the patch from 2 is $(wc -c <"$patch") bytes for a 4-byte change"
for bad in 0 -1 x ""; do
    refuse "--keep '$bad'" "$tree" "--keep must be a whole number" \
        --key "$work/key.sec" --version 9 --keep "$bad" --out "$tree" "$work/game"
done

# --- A password-protected key --------------------------------------------
# Made here, with a password that careless quoting would split or expand.
password='correct horse $battery* "staple"'
printf '%s\n%s\n' "$password" "$password" |
    minisign -G -p "$work/locked.pub" -s "$work/locked.sec" >/dev/null 2>&1
printf '%s\n' "$password" >"$work/password"
chmod 600 "$work/password"
# With no controlling terminal, as a release script under cron or CI runs:
# a prompt there fails instead of waiting.
printf '#!/bin/sh\nexec setsid -w "%s" "$@"\n' "$publish" >"$work/publish-no-tty"
chmod +x "$work/publish-no-tty"

# Both signatures of the release under OUT verify with the protected key's
# public half.
check_locked_release() {
    local out=$1 what=$2 served=$1/$selfauto header
    minisign -V -H -q -p "$work/locked.pub" -m "$served/qglatest-linux.gz" >/dev/null 2>&1 ||
        fail "$what: the package's signature does not verify"
    header=$(zck_read_header "$served/qglatest-linux.zck" 2>/dev/null | sed -n 's/^Header size: //p')
    head -c "${header:-0}" "$served/qglatest-linux.zck" >"$work/locked-header" 2>/dev/null
    minisign -V -q -p "$work/locked.pub" -m "$work/locked-header" \
        -x "$served/qglatest-linux.zck.minisig" >/dev/null 2>&1 ||
        fail "$what: the chunked form's signature does not verify"
}

# By hand, on a terminal: one prompt for all the signatures.
cat >"$work/on-a-terminal.py" <<'PY'
import os, pty, select, signal, sys, time
publish, password, key, out, game = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(publish, [publish, "--key", key, "--version", "1", "--out", out, game])
seen, prompts, deadline = b"", 0, time.monotonic() + 90
while time.monotonic() < deadline:
    if not select.select([fd], [], [], 1)[0]:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:  # the child has closed the terminal
        break
    if not data:
        break
    seen += data
    while prompts < seen.count(b"Password"):
        prompts += 1
        os.write(fd, password.encode() + b"\n")
# A signer still waiting for its password by then never gets one: it and
# what it runs under go, and the case fails now rather than at the timeout.
done, status = os.waitpid(pid, os.WNOHANG)
if not done and time.monotonic() >= deadline:
    os.killpg(pid, signal.SIGKILL)
if not done:
    status = os.waitpid(pid, 0)[1]
print(seen.decode(errors="replace"))
if prompts != 1 or status != 0:
    sys.exit(f"{prompts} password prompts, exit status {status}")
PY
if python3 "$work/on-a-terminal.py" "$publish" "$password" "$work/locked.sec" "$work/locked-tty" \
    "$work/game" >"$work/log" 2>&1 </dev/null; then
    check_locked_release "$work/locked-tty" "on a terminal"
else
    fail "publishing on a terminal: $(cat "$work/log")"
fi

# From a script: a file, an inherited descriptor, a pipe.
if "$work/publish-no-tty" --key "$work/locked.sec" --password-file "$work/password" --version 1 \
    --out "$work/locked-file" "$work/game" >"$work/log" 2>&1 </dev/null; then
    check_locked_release "$work/locked-file" "--password-file FILE"
else
    fail "--password-file FILE: $(cat "$work/log")"
fi
if "$work/publish-no-tty" --key "$work/locked.sec" --password-file /dev/fd/3 --version 1 \
    --out "$work/locked-fd" "$work/game" >"$work/log" 2>&1 </dev/null 3<"$work/password"; then
    check_locked_release "$work/locked-fd" "--password-file /dev/fd/3"
else
    fail "--password-file /dev/fd/3: $(cat "$work/log")"
fi
if "$work/publish-no-tty" --key "$work/locked.sec" --password-file /dev/stdin --version 1 \
    --out "$work/locked-pipe" "$work/game" <"$work/password" >"$work/log" 2>&1; then
    check_locked_release "$work/locked-pipe" "--password-file /dev/stdin"
else
    fail "--password-file /dev/stdin: $(cat "$work/log")"
fi

# Every way minisign can fail ends with a message naming the step, and
# publishes nothing.
printf 'wrong\n' >"$work/wrong-password"
mkdir -p "$work/locked-none/$selfauto" # an existing server tree
real_publish=$publish
publish=$work/publish-no-tty
refuse "a protected key without a terminal or password file" "$work/locked-none" \
    "^publish-release: .*protected by a password.*--password-file" \
    --key "$work/locked.sec" --version 1 --out "$work/locked-none" "$work/game"
refuse "a wrong password" "$work/locked-none" \
    "^publish-release: signing the release failed .*wrong password for the secret key" \
    --key "$work/locked.sec" --password-file "$work/wrong-password" --version 1 \
    --out "$work/locked-none" "$work/game"
# The signer failing after it wrote every signature.
mkdir -p "$work/shim"
printf '#!/bin/sh\n"%s" "$@" || exit\necho "qgsign: simulated failure" >&2\nexit 1\n' \
    "$qgsign" >"$work/shim/qgsign"
chmod +x "$work/shim/qgsign"
QGSIGN=$work/shim/qgsign refuse "a failing signer" "$work/locked-none" \
    "^publish-release: signing the release failed .*simulated failure" \
    --key "$work/locked.sec" --password-file "$work/password" --version 1 \
    --out "$work/locked-none" "$work/game"
publish=$real_publish
[ -z "$(ls -A "$work/locked-none/$selfauto")" ] ||
    fail "a failed publish left files: $(ls -A "$work/locked-none/$selfauto")"

# --- A release that carries an updater -----------------------------------
# A stand-in updater, a program with debugging information as a build makes
# one: without a display it answers --version, and --build-info with
# "server SERVER", "ca CA" and a "key ID" line for each KEY (SERVER "-" for
# an updater that predates --build-info), as the installed updater's trial
# and publish-release run it.
#   stand_in NAME SERVER CA KEY...
stand_in() {
    local name=$1 server=$2 ca=$3 info k
    shift 3
    info="qgautoupdate 9.9\\nserver $server\\nca $ca\\n"
    for k in "$@"; do info+="key $k\\n"; done
    [ "$server" != - ] || info=""
    cat >"$work/$name.c" <<EOF
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv)
{
    const char* info = "$info";
    if (getenv("DISPLAY") || argc != 2)
        return 3;
    if (strcmp(argv[1], "--version") == 0)
        return puts("qgautoupdate 9.9") < 0;
    if (strcmp(argv[1], "--build-info") == 0 && *info)
        return fputs(info, stdout) < 0;
    return 3;
}
EOF
    cc -g -O0 -o "$work/$name" "$work/$name.c"
}
key_id=$(sed -n '1s/.* //p' "$work/key.pub")
other_id=$(sed -n '1s/.* //p' "$work/other.pub")
server=https://updates.example.test
stand_in updater "$server" "system store" "$key_id"
cp -p "$work/updater" "$work/updater.before"
# What installs get is the updater without its debugging information.
strip --strip-all -o "$work/updater.stripped" "$work/updater"
tree=$work/with-updater
if DISPLAY=:99 "$publish" --key "$work/key.sec" --version 3 --out "$tree" --pubkey "$work/key.pub" \
    --server "$server/" --updater "$work/updater" "$work/game" >"$work/log" 2>&1; then
    served=$tree/$selfauto
    updater_hash=$(b2sum -l 512 <"$work/updater.stripped" | cut -d' ' -f1)
    updater_size=$(($(wc -c <"$work/updater.stripped")))
    [ "$updater_size" -lt "$(($(wc -c <"$work/updater")))" ] || fail "--updater: the stand-in has nothing to strip"
    cmp -s "$work/updater" "$work/updater.before" || fail "--updater: the deployer's updater was changed"
    for f in qgautoupdate-linux.gz qgautoupdate-linux.gz.minisig qgautoupdate-linux.build-info; do
        cmp -s "$served/3/$f" "$served/$f" || fail "--updater: $f is not in the release directory and under its fixed name"
    done
    env -u DISPLAY "$work/updater.stripped" --build-info | cmp -s - "$served/qgautoupdate-linux.build-info" ||
        fail "--updater: qgautoupdate-linux.build-info is not what the updater says it was built for"
    gzip -dc "$served/qgautoupdate-linux.gz" | cmp -s - "$work/updater.stripped" ||
        fail "--updater: the updater's package does not unpack to it, stripped"
    if minisign -V -H -p "$work/key.pub" -m "$served/qgautoupdate-linux.gz" >"$work/verify" 2>&1; then
        comment=$(sed -n 's/^Trusted comment: //p' "$work/verify")
        expected="version=3 file=qgautoupdate-linux.gz size=$(($(wc -c <"$served/qgautoupdate-linux.gz"))) exe-blake2b=$updater_hash exe-size=$updater_size timestamp="
        [[ "$comment" == "$expected"[0-9]* ]] || fail "--updater: its trusted comment is '$comment'"
    else
        fail "--updater: minisign does not verify the updater's package: $(cat "$work/verify")"
    fi
    # Both signatures an install may take name the updater.
    for signed in "qglatest-linux.gz:qglatest-linux.gz" "qglatest-linux.zck:header"; do
        file=${signed%%:*}
        if [ "$file" = qglatest-linux.zck ]; then
            head -c "$(zck_read_header "$served/$file" | sed -n 's/^Header size: //p')" \
                "$served/$file" >"$work/header"
            data=$work/header
        else
            data=$served/$file
        fi
        minisign -V -H -p "$work/key.pub" -m "$data" -x "$served/$file.minisig" >"$work/verify" 2>&1 ||
            fail "--updater: $file.minisig does not verify"
        grep -q "^Trusted comment: .* updater-blake2b=$updater_hash updater-size=$updater_size timestamp=[0-9]*\$" \
            "$work/verify" || fail "--updater: $file.minisig does not name the updater: $(cat "$work/verify")"
    done
else
    fail "publishing with --updater failed: $(cat "$work/log")"
fi

# An updater that would not start is refused before anything is published.
cp "$work/updater" "$work/updater-not-executable"
chmod 644 "$work/updater-not-executable"
printf '#!/bin/sh\nexit 1\n' >"$work/updater-fails"
printf '#!/bin/sh\necho "quorvanegamesbrowser 2"\n' >"$work/updater-other"
printf '#!/bin/sh\nsleep 60\n' >"$work/updater-hangs"
head -c 5000 /dev/urandom >"$work/updater-garbage"
chmod 755 "$work/updater-fails" "$work/updater-other" "$work/updater-hangs" "$work/updater-garbage"
# updater file | what the refusal must say
bad_updaters=(
    "updater-missing|no readable updater"
    "updater-not-executable|is not executable"
    "updater-fails|does not run here .*status 1"
    "updater-other|does not run here"
    "updater-hangs|does not run here .*status 124"
    "updater-garbage|does not run here"
)
for row in "${bad_updaters[@]}"; do
    IFS='|' read -r file pattern <<<"$row"
    refuse "--updater $file" "$tree" "^publish-release: .*$pattern" \
        --key "$work/key.sec" --version 4 --out "$tree" --updater "$work/$file" "$work/game"
done

# An updater that cannot reach the server, or cannot check the next release,
# would strand every install that takes it: it must talk to the server the
# published one talks to (the first one, to --server), through the same CA,
# and trust the key of the next release.
stand_in other-server https://old.example.test "system store" "$key_id"
stand_in other-ca "$server" "sha256 $(printf 'a%.0s' {1..64})" "$key_id"
stand_in other-key "$server" "system store" "$other_id"
stand_in both-keys "$server" "system store" "$key_id" "$other_id"
stand_in no-build-info - - "$key_id"
"$publish" --key "$work/key.sec" --version 3 --out "$work/first" "$work/game" >/dev/null
cp -a "$work/first" "$work/predates"
gzip -9 -n -c "$work/no-build-info" >"$work/predates/$selfauto/qgautoupdate-linux.gz"
# tree (with-updater: the release above; first: releases but no updater yet;
# predates: an updater without --build-info) | updater | more arguments |
# accept/refuse | what the refusal must say
targets=(
    "with-updater|updater||accept|"
    "with-updater|other-server||refuse|built for the server https://old.example.test; the updater installs run now talks to $server"
    "with-updater|other-server|--force|accept|"
    "with-updater|other-ca||refuse|CA 'sha256 a+'; the updater installs run now uses 'system store'"
    "with-updater|other-key||refuse|trusts the keys $other_id but not the key $key_id that signs this release"
    "with-updater|other-key|--next-key $work/other.pub|accept|"
    "with-updater|both-keys|--next-key $work/other.pub|accept|"
    "with-updater|updater|--next-key $work/other.pub|refuse|but not the next key $other_id \(--next-key\)"
    "with-updater|updater|--server https://old.example.test|refuse|built for the server $server, not https://old.example.test \(--server\)"
    "with-updater|no-build-info||refuse|does not say what it was built for"
    "first|updater||refuse|no updater was published .* before.*pass --server URL"
    "first|updater|--server $server|accept|"
    "first|other-server|--server $server|refuse|built for the server https://old.example.test, not $server"
    "predates|updater||refuse|no record of what the updater published in .* was built for.*pass --server URL"
    "predates|updater|--server $server|accept|"
)
# The updater of each kept release that carried one gets a patch to the new
# updater, named by its digest, that zstd applies to it, signed with what it
# applies to and makes; none from the same updater.
tree=$work/updater-patches
"$publish" --key "$work/key.sec" --version 1 --out "$tree" --server "$server" \
    --updater "$work/updater" "$work/game" >/dev/null
"$publish" --key "$work/key.sec" --version 2 --out "$tree" --updater "$work/updater" "$work/game" >/dev/null
if "$publish" --key "$work/key.sec" --pubkey "$work/key.pub" --version 3 --out "$tree" \
    --updater "$work/both-keys" "$work/game" >"$work/log" 2>&1; then
    strip --strip-all -o "$work/both-keys.stripped" "$work/both-keys"
    from_hash=$(b2sum -l 512 <"$work/updater.stripped" | cut -d' ' -f1)
    name=qgautoupdate-from-${from_hash:0:32}.zst
    patch=$tree/$selfauto/3/$name
    found=$(cd "$tree/$selfauto/3" && ls qgautoupdate-from-* 2>/dev/null | tr '\n' ' ')
    [ "$found" = "$name $name.minisig " ] ||
        fail "updater patches: release 3 holds '$found', expected one patch from the updater of 1 and 2, $name"
    zstd -qd --long=31 --patch-from="$work/updater.stripped" -c "$patch" 2>/dev/null |
        cmp -s - "$work/both-keys.stripped" || fail "updater patches: $name does not make the new updater"
    if minisign -V -H -p "$work/key.pub" -m "$patch" >"$work/verify" 2>&1; then
        comment=$(sed -n 's/^Trusted comment: //p' "$work/verify")
        expected="version=3 file=$name size=$(($(wc -c <"$patch"))) src-blake2b=$from_hash src-size=$(($(wc -c <"$work/updater.stripped"))) exe-blake2b=$(b2sum -l 512 <"$work/both-keys.stripped" | cut -d' ' -f1) exe-size=$(($(wc -c <"$work/both-keys.stripped")))"
        [[ "$comment" == "$expected timestamp="* ]] ||
            fail "updater patches: the trusted comment is '$comment', expected '$expected timestamp=...'"
    else
        fail "updater patches: minisign does not verify $name: $(cat "$work/verify")"
    fi
else
    fail "updater patches: publishing 3 failed: $(cat "$work/log")"
fi
[ -z "$(ls "$tree/$selfauto/2" | grep '^qgautoupdate-from-')" ] ||
    fail "updater patches: release 2, with the updater of 1, got a patch from it"

n=0
for row in "${targets[@]}"; do
    IFS='|' read -r base file more expect pattern <<<"$row"
    n=$((n + 1))
    what="--updater $file ${more:+$more }over the tree $base"
    tree=$work/$base
    # shellcheck disable=SC2206 # the arguments are words
    args=(--key "$work/key.sec" --version 4 --updater "$work/$file" $more "$work/game")
    if [ "$expect" = refuse ]; then
        refuse "$what" "$tree" "^publish-release: .*$pattern" --out "$tree" "${args[@]}"
        grep -q "nothing was published" "$work/log" ||
            fail "$what: the refusal does not say that nothing was published: $(cat "$work/log")"
    else
        rm -rf -- "$work/target$n"
        cp -a "$tree" "$work/target$n"
        if "$publish" --out "$work/target$n" "${args[@]}" >"$work/log" 2>&1; then
            [ -f "$work/target$n/$selfauto/4/qgautoupdate-linux.gz" ] ||
                fail "$what: the updater was not published"
        else
            fail "$what was refused: $(cat "$work/log")"
        fi
    fi
done

# --- qgsign, the signer ----------------------------------------------------
# It signs every file or none, and refuses a key that would make signatures
# nobody can check: a key file with one bit of its secret part flipped (the
# checksum of a key without a password is zero, so only the key's own public
# half can tell).
printf 'a' >"$work/sign-a"
printf 'b' >"$work/sign-b"
python3 - "$work/key.sec" "$work/flipped.sec" <<'EOF'
import base64, sys
lines = open(sys.argv[1]).read().split("\n")
key = bytearray(base64.b64decode(lines[1]))
key[54 + 8 + 5] ^= 0x10  # a byte of the seed, past the id
lines[1] = base64.b64encode(bytes(key)).decode()
open(sys.argv[2], "w").write("\n".join(lines))
EOF
# key | files to sign | what it must say
signer_refusals=(
    "key.sec|sign-a missing sign-b|cannot read .*/missing"
    "flipped.sec|sign-a sign-b|is not a minisign secret key"
    "missing.sec|sign-a|cannot read the secret key"
)
for row in "${signer_refusals[@]}"; do
    IFS='|' read -r key_file files pattern <<<"$row"
    rm -f "$work"/*.sig
    args=()
    for f in $files; do args+=("$work/$f" "$work/$f.sig" "file=$f"); done
    if "$qgsign" --key "$work/$key_file" -- "${args[@]}" >"$work/log" 2>&1; then
        fail "qgsign signed with $key_file: $files"
    elif ! grep -qE "^qgsign: .*$pattern" "$work/log"; then
        fail "qgsign with $key_file: $files did not say /$pattern/: $(cat "$work/log")"
    fi
    [ -z "$(ls "$work"/*.sig 2>/dev/null)" ] || fail "qgsign with $key_file: $files wrote $(ls "$work"/*.sig)"
done
"$qgsign" --key "$work/key.sec" -- "$work/sign-a" "$work/sign-a.sig" "file=a" 2>"$work/log" &&
    minisign -V -q -p "$work/key.pub" -m "$work/sign-a" -x "$work/sign-a.sig" ||
    fail "qgsign: the intact key's signature does not verify: $(cat "$work/log")"

# --- A release spread over days -------------------------------------------
# Every signature an install may fetch first (package, chunked form, patch)
# and the updater's own states the same start and duration, in seconds.
# signatures_state TREE VERSION WORDS WHAT: each signature of VERSION in TREE
# verifies and its trusted comment holds WORDS right before its timestamp.
signatures_state() {
    local tree=$1 version=$2 words=$3 what=$4 served=$1/$selfauto/$2 f data n=0
    for f in "$served"/*.minisig; do
        n=$((n + 1))
        data=${f%.minisig}
        if [ "${data##*/}" = qglatest-linux.zck ]; then
            head -c "$(zck_read_header "$data" | sed -n 's/^Header size: //p')" "$data" >"$work/header"
            data=$work/header
        fi
        if ! minisign -V -H -p "$work/key.pub" -m "$data" -x "$f" >"$work/verify" 2>&1; then
            fail "$what: ${f##*/} does not verify: $(cat "$work/verify")"
            continue
        fi
        grep -q "^Trusted comment: version=$version .*${words}timestamp=[0-9]*\$" "$work/verify" ||
            fail "$what: ${f##*/} does not state '$words': $(grep Trusted "$work/verify")"
    done
    [ "$n" -ge 4 ] || fail "$what: $n signatures in $served, expected the package's, the chunked form's, the patches' and the updater's"
}
tree=$work/rollout
"$publish" --key "$work/key.sec" --version 1 --out "$tree" "$work/game" >"$work/log" 2>&1 ||
    fail "publishing 1 for the rollout failed: $(cat "$work/log")"
before=$(date +%s)
if DISPLAY= "$publish" --key "$work/key.sec" --version 2 --out "$tree" --rollout 10d \
    --server "$server" --updater "$work/updater" "$work/game2" >"$work/log" 2>&1; then
    start=$(sed -n 's/.*rollout-start=\([0-9]*\).*/\1/p' "$tree/$selfauto/2/qglatest-linux.gz.minisig")
    # The publication time, as the signatures' own timestamps are.
    [ -n "$start" ] && [ "$start" -ge "$before" ] && [ "$start" -le "$(date +%s)" ] ||
        fail "--rollout: the start '$start' is not the publication time"
    signatures_state "$tree" 2 "rollout-start=$start rollout-duration=864000 " "--rollout 10d"
else
    fail "publishing with --rollout 10d failed: $(cat "$work/log")"
fi
# Published ahead of its day: a start in seconds or as a date.
n=0
for row in "1900000000|1900000000" "2030-03-01 09:00 UTC|1898586000"; do
    IFS='|' read -r when seconds <<<"$row"
    n=$((n + 1))
    if DISPLAY= "$publish" --key "$work/key.sec" --version "$((n + 2))" --out "$tree" --rollout 36h \
        --rollout-start "$when" --updater "$work/updater" "$work/game" >"$work/log" 2>&1; then
        signatures_state "$tree" "$((n + 2))" "rollout-start=$seconds rollout-duration=129600 " \
            "--rollout-start '$when'"
    else
        fail "publishing with --rollout-start '$when' failed: $(cat "$work/log")"
    fi
done
# duration | start | what the refusal must say
bad_rollouts=(
    "366d||longer than a year"
    "8761h||longer than a year"
    "0d||whole days or hours"
    "10|| whole days or hours"
    "1.5d||whole days or hours"
    "2w||whole days or hours"
    "10d|tomorrowish|seconds since the epoch or a date"
    "|1900000000|--rollout-start needs --rollout"
)
for row in "${bad_rollouts[@]}"; do
    IFS='|' read -r duration when pattern <<<"$row"
    args=()
    [ -z "$duration" ] || args+=(--rollout "$duration")
    [ -z "$when" ] || args+=(--rollout-start "$when")
    refuse "--rollout '$duration' --rollout-start '$when'" "$tree" "^publish-release: .*$pattern" \
        --key "$work/key.sec" --version 9 --out "$tree" "${args[@]}" "$work/game"
done
# 365 days is a year, and allowed.
"$publish" --key "$work/key.sec" --version 9 --out "$tree" --rollout 365d "$work/game" >"$work/log" 2>&1 &&
    grep -q "rollout-duration=31536000 " "$tree/$selfauto/9/qglatest-linux.gz.minisig" ||
    fail "--rollout 365d: $(cat "$work/log")"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "publish-release: all checks passed"
