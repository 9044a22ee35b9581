# Sourced by the scripts that run windows without a display of the user's: starts
# a private Xvfb, exports DISPLAY, and stops it when the sourcing script exits.
# -noreset: every GUI test case is a process of its own, and an X server that
# resets when its last client leaves drops the connection of one that arrives
# as the case before it ends ("Unable to initialize GTK+").
display_dir=$(mktemp -d)
mkfifo "$display_dir/number"
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$display_dir/number" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$display_dir"' EXIT
# Xvfb writes its number once it accepts connections, however long a busy
# machine makes that take; if it exits first, the read ends empty.
display_number=
read -r display_number <"$display_dir/number" || true
if [ -z "$display_number" ]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display_number"
