#!/usr/bin/env bash
# Installs a stand-in updater with scripts/install.sh into a throwaway HOME and
# checks the desktop entry it writes: the Path= and Exec= lines as written,
# desktop-file-validate where it is installed, and, where GLib's gio is
# installed, that launching the entry starts the updater in its install
# directory.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
install_sh=$repo/scripts/install.sh

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

home="$work/home dir"
mkdir -p "$home"

# Every case here is a per-user install or names its desktop directory, so
# an entry appearing in the system's menu is a fault (and this test's to undo).
system_entries() { find /usr/share/applications -maxdepth 1 -name 'quorvanegames*.desktop' 2>/dev/null | sort; }
system_entries_before=$(system_entries)

# Records where and as what it was started.
cat >"$work/updater" <<'EOF'
#!/bin/sh
printf '%s\n%s\n' "$PWD" "$0" >"$QG_TEST_RECORD"
EOF
cp "$work/updater" "$work/updater2"
echo "# a later build" >>"$work/updater2"

validate=$(command -v desktop-file-validate || true)
[ -n "$validate" ] || echo "note: desktop-file-validate is not installed; entries are not validated"
launch=""
if command -v gio >/dev/null && gio help launch >/dev/null 2>&1; then
    launch=gio
else
    echo "note: gio launch is not available; entries are not launched"
fi

# Runs install.sh as a user whose HOME is $home, from there.
# usage: run_install XDG_DATA_HOME ARGUMENTS... (an empty XDG_DATA_HOME unsets it)
run_install() {
    local xdg=$1
    shift
    if [ -n "$xdg" ]; then
        (cd "$home" && env HOME="$home" XDG_DATA_HOME="$xdg" bash "$install_sh" "$@")
    else
        (cd "$home" && env -u XDG_DATA_HOME HOME="$home" bash "$install_sh" "$@")
    fi
}

# The escapes are written out by hand, not computed: a literal backslash is
# four in Exec= (quoting, then string escaping) and two in Path=; ", ` and $
# are backslashed inside Exec='s quotes; a trailing space is \s in Path=.
odd_dir="$home/odd \\back \$dollar \"quote\" \`tick\` 'single' end "
odd_path="$home/odd \\\\back \$dollar \"quote\" \`tick\` 'single' end\\s"
odd_exec="\"$home/odd \\\\\\\\back \\\\\$dollar \\\\\"quote\\\\\" \\\\\`tick\\\\\` 'single' end /qgautoupdate\""

# XDG_DATA_HOME | install directory argument | --desktop-dir | install directory made | Path= | Exec= | where the entry goes
cases=(
    "|||$home/.local/share/quorvanegames|$home/.local/share/quorvanegames|\"$home/.local/share/quorvanegames/qgautoupdate\"|$home/.local/share/applications"
    "|$home/Games/Quorvane Games||$home/Games/Quorvane Games|$home/Games/Quorvane Games|\"$home/Games/Quorvane Games/qgautoupdate\"|$home/.local/share/applications"
    "|$odd_dir||$odd_dir|$odd_path|$odd_exec|$home/.local/share/applications"
    "|relative dir||$home/relative dir|$home/relative dir|\"$home/relative dir/qgautoupdate\"|$home/.local/share/applications"
    "|$home/g2|$work/menu dir|$home/g2|$home/g2|\"$home/g2/qgautoupdate\"|$work/menu dir"
    "$work/xdg data|||$work/xdg data/quorvanegames|$work/xdg data/quorvanegames|\"$work/xdg data/quorvanegames/qgautoupdate\"|$work/xdg data/applications"
    "relative/xdg|||$home/.local/share/quorvanegames|$home/.local/share/quorvanegames|\"$home/.local/share/quorvanegames/qgautoupdate\"|$home/.local/share/applications"
)
n=0
for row in "${cases[@]}"; do
    IFS='|' read -r xdg dir_arg desktop_arg dir path_line exec_line entry_dir <<<"$row"
    n=$((n + 1))
    what="case $n (${dir_arg:-default directory})"
    args=(--updater "$work/updater")
    [ -z "$desktop_arg" ] || args+=(--desktop-dir "$desktop_arg")
    [ -z "$dir_arg" ] || args+=("$dir_arg")
    rm -rf -- "$home/.local/share/applications" "$work/menu dir" "$work/xdg data/applications"
    if ! run_install "$xdg" "${args[@]}" >"$work/log" 2>&1; then
        fail "$what: install.sh failed: $(cat "$work/log")"
        continue
    fi
    [ -x "$dir/qgautoupdate" ] && cmp -s "$dir/qgautoupdate" "$work/updater" ||
        fail "$what: no executable copy of the updater at $dir/qgautoupdate"
    entries=$(find "$entry_dir" -maxdepth 1 -name '*.desktop')
    if [ "$(grep -c . <<<"$entries")" != 1 ] || [ ! -f "$entries" ]; then
        fail "$what: not one desktop entry in $entry_dir: $(cat "$work/log")"
        continue
    fi
    entry=$entries
    # The default directory's entry has the plain name; any other's says
    # which directory it starts.
    case "$xdg" in
    /*) data_home=$xdg ;;
    *) data_home=$home/.local/share ;;
    esac
    if [ "$dir" = "$data_home/quorvanegames" ]; then
        [ "$(basename "$entry")" = quorvanegames.desktop ] || fail "$what: the entry is $entry"
        grep -qx "Name=Quorvane Games Browser" "$entry" || fail "$what: $(grep '^Name=' "$entry")"
    else
        [[ "$(basename "$entry")" =~ ^quorvanegames-[A-Za-z0-9_.-]+-[0-9a-f]{8}\.desktop$ ]] ||
            fail "$what: the entry's name is $(basename "$entry")"
        grep -q '^Name=Quorvane Games Browser ([~/].*)$' "$entry" ||
            fail "$what: the entry's Name does not name its directory: $(grep '^Name=' "$entry")"
    fi
    [ "$(grep -c '^Path=' "$entry")" = 1 ] && grep -qxF "Path=$path_line" "$entry" ||
        fail "$what: expected the line Path=$path_line, got: $(grep '^Path=' "$entry")"
    [ "$(grep -c '^Exec=' "$entry")" = 1 ] && grep -qxF "Exec=$exec_line" "$entry" ||
        fail "$what: expected the line Exec=$exec_line, got: $(grep '^Exec=' "$entry")"
    ! grep -q '@[A-Z]*@' "$entry" || fail "$what: a placeholder was left: $(grep '@' "$entry")"
    [ -z "$(find "$dir" "$entry_dir" -maxdepth 1 -name '.*' ! -name . -print)" ] ||
        fail "$what: temporary files were left beside the updater or the entry"
    if [ -n "$validate" ] && ! "$validate" "$entry" >"$work/validate" 2>&1; then
        fail "$what: desktop-file-validate refuses the entry: $(cat "$work/validate")"
    fi
    if [ -n "$launch" ]; then
        record=$work/record
        rm -f -- "$record"
        (cd / && env HOME="$home" QG_TEST_RECORD="$record" gio launch "$entry") >"$work/launch" 2>&1 ||
            fail "$what: gio cannot launch the entry: $(cat "$work/launch")"
        for _ in $(seq 50); do
            [ ! -s "$record" ] || break
            sleep 0.1
        done
        if [ -s "$record" ]; then
            printf '%s\n%s\n' "$dir" "$dir/qgautoupdate" | cmp -s - "$record" ||
                fail "$what: launched as '$(sed -n 2p "$record")' in '$(sed -n 1p "$record")'"
        else
            fail "$what: launching the entry did not start the updater"
        fi
    fi
done

# Installing again replaces the updater by a rename: a running updater keeps
# the file it was started from, and no one sees a half-copied one.
dir="$home/Games/Quorvane Games"
before=$(stat -c %i "$dir/qgautoupdate")
if run_install "" --updater "$work/updater2" "$dir" >"$work/log" 2>&1; then
    cmp -s "$dir/qgautoupdate" "$work/updater2" || fail "a second install did not replace the updater"
    [ "$(stat -c %i "$dir/qgautoupdate")" != "$before" ] ||
        fail "a second install wrote into the old updater's file instead of replacing it"
else
    fail "a second install failed: $(cat "$work/log")"
fi

# Outside the user's home and as root the directory is system-wide: its users
# must be told they need to be able to write to it.
if run_install "" --updater "$work/updater" --desktop-dir "$work/system menu" \
    "$work/opt/quorvanegames" >"$work/log" 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        grep -q "group-writable" "$work/log" || fail "a system-wide install does not say who must write to it"
    else
        ! grep -q "group-writable" "$work/log" || fail "a user's own install warns about other users"
    fi
else
    fail "installing outside HOME failed: $(cat "$work/log")"
fi

# Names a desktop entry cannot start from, and a missing updater: refused
# before anything is installed.
# install directory | --updater | what the refusal must say
refusals=(
    "$home/new"$'\n'"line|$work/updater|control character"
    "$home/tab"$'\t'"name|$work/updater|control character"
    "$home/100% games|$work/updater|contains %"
    "$home/"$'\xff'"latin|$work/updater|not UTF-8"
    "$home/no updater|$work/nothing|no updater"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r -d '' dir updater pattern <<<"$row" || true
    pattern=${pattern%$'\n'}
    rm -rf -- "$home/.local/share/applications"
    if run_install "" --updater "$updater" "$dir" >"$work/log" 2>&1; then
        fail "installing into '$dir' with '$updater' was accepted"
    elif ! grep -q -- "$pattern" "$work/log"; then
        fail "installing into '$dir' was refused without saying '$pattern': $(cat "$work/log")"
    fi
    [ ! -e "$dir" ] || fail "a refused install created '$dir'"
    [ ! -e "$home/.local/share/applications" ] || fail "a refused install wrote a desktop entry"
done

# A relative name is checked as the absolute one it stands for.
mkdir -p "$home/50% off"
if (cd "$home/50% off" && env -u XDG_DATA_HOME HOME="$home" bash "$install_sh" \
    --updater "$work/updater" games) >"$work/log" 2>&1; then
    fail "a relative install directory under a name with % was accepted"
fi
[ ! -e "$home/50% off/games" ] || fail "a refused install created '$home/50% off/games'"

# Two install directories, even with the same last name, each keep an entry
# of their own, and installing into one again replaces only its own.
menu="$work/two installs"
for dir in "$home/Games/qg" "$home/Beta/qg" "$home/Games/qg" ""; do
    run_install "" --updater "$work/updater" --desktop-dir "$menu" ${dir:+"$dir"} >"$work/log" 2>&1 ||
        fail "installing into '${dir:-the default directory}' failed: $(cat "$work/log")"
done
for dir in "$home/Games/qg" "$home/Beta/qg" "$home/.local/share/quorvanegames"; do
    found=$(grep -lxF "Path=$dir" "$menu"/*.desktop 2>/dev/null || true)
    [ "$(grep -c . <<<"$found")" = 1 ] || fail "not one entry for $dir in the menu: '$found'"
done
[ "$(find "$menu" -name '*.desktop' | wc -l)" = 3 ] ||
    fail "three install directories, but the entries are: $(ls "$menu")"
[ "$(sed -n 's/^Name=//p' "$menu"/*.desktop | sort -u | wc -l)" = 3 ] ||
    fail "entries of different install directories share a Name: $(grep -h '^Name=' "$menu"/*.desktop)"
grep -qxF "Name=Quorvane Games Browser (~/Games/qg)" "$menu"/*.desktop ||
    fail "no entry is named after ~/Games/qg: $(grep -h '^Name=' "$menu"/*.desktop)"

# The program's icon: copied in by --icon, named by the entry, and named again
# by a later install that is given none; an install without one names none.
printf '\x89PNG\r\n\x1a\nan icon' >"$work/icon.png"
printf 'GIF89a' >"$work/icon.gif"
icon_menu="$work/icon menu"
# install directory | --icon | the icon the install directory must then hold
icon_cases=(
    "$home/with icon|$work/icon.png|$work/icon.png"
    "$home/with icon||$work/icon.png"
    "$home/without icon||"
)
for row in "${icon_cases[@]}"; do
    IFS='|' read -r dir icon_arg held <<<"$row"
    what="install into $dir${icon_arg:+ with --icon}"
    args=(--updater "$work/updater" --desktop-dir "$icon_menu")
    [ -z "$icon_arg" ] || args+=(--icon "$icon_arg")
    if ! run_install "" "${args[@]}" "$dir" >"$work/log" 2>&1; then
        fail "$what: install.sh failed: $(cat "$work/log")"
        continue
    fi
    entry=$(grep -lxF "Path=$dir" "$icon_menu"/*.desktop)
    if [ -n "$held" ]; then
        cmp -s "$dir/quorvanegames.png" "$held" || fail "$what: quorvanegames.png is not the icon"
        [ "$(grep -c '^Icon=' "$entry")" = 1 ] && grep -qxF "Icon=$dir/quorvanegames.png" "$entry" ||
            fail "$what: expected the line Icon=$dir/quorvanegames.png, got: $(grep '^Icon=' "$entry")"
    else
        [ ! -e "$dir/quorvanegames.png" ] || fail "$what: an icon appeared"
        ! grep -q '^Icon' "$entry" || fail "$what: the entry names an icon: $(grep '^Icon' "$entry")"
    fi
    [ -z "$(find "$dir" -maxdepth 1 -name '.*' ! -name . -print)" ] ||
        fail "$what: temporary files were left beside the icon"
    if [ -n "$validate" ] && ! "$validate" "$entry" >"$work/validate" 2>&1; then
        fail "$what: desktop-file-validate refuses the entry: $(cat "$work/validate")"
    fi
done
if run_install "" --updater "$work/updater" --no-desktop-entry --icon "$work/icon.gif" \
    "$home/gif icon" >"$work/log" 2>&1; then
    fail "an icon that is not a PNG was installed"
elif [ -e "$home/gif icon/qgautoupdate" ]; then
    fail "an icon that is not a PNG was refused only after the updater was installed"
fi

if [ "$(system_entries)" != "$system_entries_before" ]; then
    fail "a per-user install wrote into /usr/share/applications: $(system_entries)"
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "install.sh: all checks passed"
