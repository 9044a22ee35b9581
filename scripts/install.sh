#!/usr/bin/env bash
# Installs the updater into an install directory and a desktop entry that
# starts it there, so a menu start updates that directory and no other.
set -euo pipefail
# Paths are handled byte by byte, whatever the caller's locale.
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
template=$repo/packaging/quorvanegames.desktop.in

usage() {
    cat <<'EOF'
usage: install.sh [--updater FILE] [--icon FILE] [--desktop-dir DIR | --no-desktop-entry] [INSTALL_DIR]

Copies the updater into INSTALL_DIR as qgautoupdate (beside
quorvanegamesbrowser, which its first start downloads if it is not there yet)
and writes a desktop entry whose Path= is INSTALL_DIR and whose Exec= is the
updater there. Each install directory has an entry of its own: for the
default directory quorvanegames.desktop, named "Quorvane Games Browser"; for
any other quorvanegames-NAME-HASH.desktop (NAME from the directory's last
component, HASH from its whole path), named "Quorvane Games Browser
(DIRECTORY)". Installing into the same directory again replaces its entry.

  INSTALL_DIR         default: ${XDG_DATA_HOME:-~/.local/share}/quorvanegames.
                      The user who starts the program must be able to write
                      here, or the updater cannot update.
  --updater FILE      the updater to install; default: build/qgautoupdate.
  --icon FILE         the program's icon, a PNG (48 by 48, say), copied into
                      INSTALL_DIR as quorvanegames.png. The desktop entry and
                      the updater's window show the quorvanegames.png there,
                      when there is one.
  --desktop-dir DIR   where the desktop entry goes. Default:
                      ${XDG_DATA_HOME:-~/.local/share}/applications, or
                      /usr/share/applications when run as root for an
                      INSTALL_DIR outside root's home.
  --no-desktop-entry  install the updater only.
EOF
}

die() {
    echo "install.sh: $*" >&2
    exit 1
}

updater=$repo/build/qgautoupdate
install_dir="" desktop_dir="" write_entry=1 icon=""
while [ $# -gt 0 ]; do
    case "$1" in
    --updater) [ $# -ge 2 ] || die "--updater needs a file"; updater=$2; shift 2 ;;
    --icon) [ $# -ge 2 ] || die "--icon needs a file"; icon=$2; shift 2 ;;
    --desktop-dir) [ $# -ge 2 ] || die "--desktop-dir needs a directory"; desktop_dir=$2; shift 2 ;;
    --no-desktop-entry) write_entry=0; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage >&2; die "unknown option $1" ;;
    *) [ -z "$install_dir" ] || die "only one install directory can be given"
       install_dir=$1; shift ;;
    esac
done
if [ $# -gt 0 ]; then
    if [ -n "$install_dir" ] || [ $# -ne 1 ]; then
        die "only one install directory can be given"
    fi
    install_dir=$1
fi

: "${HOME:?HOME is not set}"
# As the base directory rules say: a relative XDG_DATA_HOME is ignored.
case "${XDG_DATA_HOME-}" in
/*) data_home=$XDG_DATA_HOME ;;
*) data_home=$HOME/.local/share ;;
esac
default_dir=$data_home/quorvanegames
[ -n "$install_dir" ] || install_dir=$default_dir

[ -f "$updater" ] && [ -r "$updater" ] ||
    die "no updater at '$updater'; build it first (cmake --build build) or pass --updater"
[ "$write_entry" = 0 ] || [ -r "$template" ] || die "the desktop entry template is missing: $template"
if [ -n "$icon" ]; then
    [ -f "$icon" ] && [ -r "$icon" ] || die "no icon at '$icon'"
    # The window reads PNG only; anything else would show in the menu alone.
    [ "$(head -c 8 -- "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
        die "the icon '$icon' is not a PNG file"
fi

# Absolute, because a desktop entry is not read where this script was run.
case "$install_dir" in
/*) ;;
*) install_dir=$PWD/$install_dir ;;
esac

# A desktop entry is UTF-8 text, one key per line; a directory name that
# cannot be written into one would give an entry that starts elsewhere.
if [ "$write_entry" = 1 ]; then
    if [[ "$install_dir" == *[[:cntrl:]]* ]]; then
        die "the install directory's name contains a control character (a newline or a tab)"
    fi
    # Exec= would need %% for it, but GLib looks for the program named by
    # Exec= before it undoes %%, finds none, and leaves the entry out of
    # every menu.
    if [[ "$install_dir" == *%* ]]; then
        die "the install directory's name contains %, which a desktop entry cannot start reliably"
    fi
    if command -v iconv >/dev/null &&
        ! printf '%s' "$install_dir" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
        die "the install directory's name is not UTF-8, which a desktop entry cannot hold"
    fi
fi

mkdir -p -- "$install_dir"
install_dir=$(CDPATH='' cd -- "$install_dir" && pwd)

# Copied beside its final name and renamed, so an updater that is running
# keeps its own file and a later start finds a complete one.
tmp=$(mktemp "$install_dir/.qgautoupdate.XXXXXX")
trap 'rm -f -- "$tmp"' EXIT
cp -- "$updater" "$tmp"
chmod 0755 "$tmp"
mv -f -- "$tmp" "$install_dir/qgautoupdate"
echo "installed $install_dir/qgautoupdate"

# The same way, so a menu never reads half an icon.
if [ -n "$icon" ]; then
    icon_tmp=$(mktemp "$install_dir/.quorvanegames.png.XXXXXX")
    trap 'rm -f -- "$tmp" "$icon_tmp"' EXIT
    cp -- "$icon" "$icon_tmp"
    chmod 0644 "$icon_tmp"
    mv -f -- "$icon_tmp" "$install_dir/quorvanegames.png"
    echo "installed $install_dir/quorvanegames.png"
fi

# Root installing outside its own files is installing for other users.
system_wide=0
if [ "$(id -u)" -eq 0 ]; then
    case "$install_dir/" in
    "${HOME%/}"/* | "$data_home"/*) ;;
    *) system_wide=1 ;;
    esac
fi
if [ "$system_wide" = 1 ]; then
    echo "note: the users who start it must be able to write to $install_dir, or it cannot" \
        "update; make the directory group-writable for them, or give each user a copy" >&2
fi

if [ "$write_entry" = 0 ]; then
    exit 0
fi

# The Desktop Entry escapes for a string value (control characters were
# refused above): a backslash doubled, and a space at the end written as \s,
# which readers would otherwise trim.
desktop_string() {
    local s=${1//\\/\\\\}
    [[ "$s" != *" " ]] || s="${s% }\\s"
    printf '%s' "$s"
}

# One Exec= argument: double-quoted, with ", `, $ and \ escaped inside the
# quotes, then escaped as any string value, so a literal backslash ends up as
# four.
exec_argument() {
    local s=$1 quoted="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case "$c" in
        '"' | '`' | '$' | '\') quoted+="\\$c" ;;
        *) quoted+=$c ;;
        esac
    done
    desktop_string "\"$quoted\""
}

if [ -z "$desktop_dir" ]; then
    if [ "$system_wide" = 1 ]; then
        desktop_dir=/usr/share/applications
    else
        desktop_dir=$data_home/applications
    fi
fi
mkdir -p -- "$desktop_dir"

# One entry per install directory, so a second install does not take over the
# first one's menu entry; the default directory keeps the plain name.
name="Quorvane Games Browser"
default_abs=$(CDPATH='' cd -- "$default_dir" 2>/dev/null && pwd || printf '%s' "$default_dir")
if [ "$install_dir" = "$default_abs" ]; then
    entry_name=quorvanegames.desktop
else
    # A desktop file ID allows letters, digits, "-", "_" and "." only.
    label=$(basename -- "$install_dir" | tr -c 'A-Za-z0-9_.\n-' '_' | cut -c1-40)
    hash=$(printf '%s' "$install_dir" | sha256sum | cut -c1-8)
    entry_name=quorvanegames-$label-$hash.desktop
    case "$install_dir/" in
    "${HOME%/}"/*) shown="~${install_dir#"${HOME%/}"}" ;;
    *) shown=$install_dir ;;
    esac
    name="$name ($shown)"
fi

updater_path=$install_dir/qgautoupdate
name_line=$(desktop_string "$name")
exec_line=$(exec_argument "$updater_path")
tryexec_line=$(desktop_string "$updater_path")
path_line=$(desktop_string "$install_dir")
# The install's own icon, given now or by an earlier install; without one the
# menu shows its generic icon, as the window does.
icon_line=""
[ ! -f "$install_dir/quorvanegames.png" ] || icon_line=$(desktop_string "$install_dir/quorvanegames.png")

entry_tmp=$(mktemp "$desktop_dir/.$entry_name.XXXXXX")
trap 'rm -f -- "$tmp" "${icon_tmp-}" "$entry_tmp"' EXIT
while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
    Exec=@EXEC@) line="Exec=$exec_line" ;;
    TryExec=@TRYEXEC@) line="TryExec=$tryexec_line" ;;
    Path=@PATH@) line="Path=$path_line" ;;
    Name=@NAME@) line="Name=$name_line" ;;
    Icon=@ICON@)
        [ -n "$icon_line" ] || continue
        line="Icon=$icon_line"
        ;;
    *@*@*) die "unknown placeholder in $template: $line" ;;
    esac
    printf '%s\n' "$line"
done <"$template" >"$entry_tmp"
chmod 0644 "$entry_tmp"
mv -f -- "$entry_tmp" "$desktop_dir/$entry_name"
echo "wrote $desktop_dir/$entry_name"

