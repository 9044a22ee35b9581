#!/usr/bin/env bash
# The updater for real: builds it into build-demo/ (its own build, server and
# throwaway key; build/ is left alone), serves a small demo main program from a
# local update server (loopback) through a relay that slows the link down, and
# runs the updater in an empty install directory. With a display you watch the
# updater's window and then the demo program's own window (close it to go on);
# without one, everything runs under Xvfb and screenshots are saved in
# build-demo/demo/. The checkout is left as it was.
#   --configure-only  stops after configuring build-demo/
#   --update-docs     runs under Xvfb whatever the display, and also renews
#                     docs/updater-window.png, the README's picture
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

configure_only=0
update_docs=0
for arg in "$@"; do
  case "$arg" in
  --configure-only) configure_only=1 ;;
  --update-docs) update_docs=1 ;;
  *) echo "usage: scripts/demo.sh [--configure-only] [--update-docs]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
# The demo build talks to the port the relay below listens on.
server_url=http://127.0.0.1:8765
build_args=(build-demo -DQG_BUILD_TESTS=OFF -DQG_BUILD_DEMO=ON -DQG_UPDATE_SERVER="$server_url")
if ((configure_only)); then
  exec scripts/build.sh --configure-only "${build_args[@]}"
fi
scripts/build.sh "${build_args[@]}"

build="$root/build-demo"
# What publish-release signs with.
export QGSIGN=$build/qgsign
key="$build/key"
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/server/quorvanegames/selfauto" "$demo/install"
site="$demo/server/quorvanegames/selfauto"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits for "PORT <n>" in FILE, which the server and the relay print once they
# listen, and prints n.
listening_port() {
  for _ in $(seq 50); do
    grep -q '^PORT ' "$1" && break
    sleep 0.1
  done
  sed -n 's/^PORT //p' "$1"
}

# The release: version 2 of the demo program, signed with the demo's key.
scripts/publish-release --key "$key/minisign.key" --pubkey "$key/minisign.pub" \
  --version 2 --out "$demo/server" "$build/demo_main_v2"

python3 tests/fixtures/update_server.py --root "$demo/server" --port 0 \
  --lifetime 600 >"$demo/server.out" 2>&1 &
pids+=($!)
origin=$(listening_port "$demo/server.out")
[ -n "$origin" ] || { echo "The local update server did not start: $(cat "$demo/server.out")" >&2; exit 1; }
# The link the updater sees: slow enough that the whole package takes about
# three seconds, so the window and its progress bar can be watched.
size=$(stat -c %s "$site/qglatest-linux.gz")
rate_mbit=$(awk -v bytes="$size" 'BEGIN { printf "%.3f", bytes * 8 / 3 / 1e6 }')
python3 bench/shaped_relay.py --listen "${server_url##*:}" --to "$origin" --rate-mbit "$rate_mbit" \
  --rtt-ms 20 --lifetime 600 >"$demo/relay.out" 2>&1 &
pids+=($!)
if [ -z "$(listening_port "$demo/relay.out")" ]; then
  echo "The relay could not listen on $server_url (is the port taken?)" >&2
  exit 1
fi
echo "Update server: $server_url serving signed version 2 from $demo/server," \
  "through a relay at $rate_mbit Mbit/s"

headless=0
# The README's picture always comes from the same private display.
if [ -z "${DISPLAY:-}" ] || ((update_docs)); then
  headless=1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$demo/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  echo "Running under Xvfb on $DISPLAY with openbox"
fi

# Nothing is installed yet, so there is nothing for a delta update to reuse:
# the updater downloads the whole package.
echo "Install directory: $demo/install (empty: the updater installs version 2 there)"
echo "--- updater output ---"
(cd "$demo/install" && exec "$build/qgautoupdate") &
updater=$!
pids+=("$updater")

window_pid() {
  xdotool search --name "$1" getwindowpid 2>/dev/null | head -n1 || true
}

# Sets main_pid to the demo program the updater started, once its window is
# up; stops the demo if it never shows.
wait_for_main_program() {
  main_pid=""
  for _ in $(seq 100); do
    main_pid=$(window_pid "Quorvane Games Browser \\(demo\\)")
    [ -n "$main_pid" ] && break
    sleep 0.1
  done
  if [ -z "$main_pid" ]; then
    echo "The demo main program did not show its window." >&2
    exit 1
  fi
  pids+=("$main_pid")
}

if ((headless)); then
  # Two seconds into the download: the bar is half-way, and the rate and the
  # time left have a second of download behind them.
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --name '^Quorvane Games$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.05
  done
  sleep 2
  # import waits for ever on a window that has gone meanwhile.
  if [ -n "$window" ] && timeout 5 import -frame -window "$window" "$demo/updater-window.png" 2>/dev/null; then
    if ((update_docs)); then
      cp "$demo/updater-window.png" docs/updater-window.png
    fi
  else
    echo "The updater's window was gone before the screenshot." >&2
  fi
fi
wait "$updater" || true
echo "--- updater exited ---"

echo "Recorded version: $(cat "$demo/install/qgver-client.cfg")"
echo "Install directory now holds: $(ls "$demo/install" | tr '\n' ' ')"
wait_for_main_program
if ((headless)); then
  sleep 1
  import -window root "$demo/main-program-window.png"
  kill "$main_pid" 2>/dev/null || true
else
  echo "Close the demo program's window to go on to version 3."
  while kill -0 "$main_pid" 2>/dev/null; do sleep 0.5; done
fi

# Version 3: the install now holds version 2, and most of version 3's chunks
# are already in it. The updater fetches only the others.
echo
echo "=== Publishing version 3: the updater downloads only what changed ==="
scripts/publish-release --key "$key/minisign.key" --pubkey "$key/minisign.pub" \
  --version 3 --out "$demo/server" "$build/demo_main_v3" >/dev/null
: >"$demo/server/_ranges.log"
echo "--- updater output ---"
(cd "$demo/install" && exec "$build/qgautoupdate") >"$demo/updater-3.out" 2>&1 &
updater=$!
pids+=("$updater")
wait "$updater" || true
cat "$demo/updater-3.out"
echo "--- updater exited ---"
package=$(stat -c %s "$site/qglatest-linux.gz")
fetched=$(awk '{ sum += $NF } END { print sum + 0 }' "$demo/server/_ranges.log")
echo "Recorded version: $(cat "$demo/install/qgver-client.cfg")"
# The binary patch from version 2 when there is one, otherwise the chunks the
# installed program lacks: either way only what changed.
how="a binary patch from version 2 and its signature"
if ! grep -q "from-2.zst " "$demo/server/_ranges.log"; then
  how="the chunked form's signature, index and missing chunks"
fi
echo "Downloaded $fetched bytes in all (the version file, $how);" \
  "the whole package is $package bytes, so $((package - fetched)) bytes were not downloaded."

wait_for_main_program
if ((headless)); then
  sleep 1
  import -window root "$demo/main-program-v3-window.png"
  if ((update_docs)); then
    echo "Screenshots: $demo/updater-window.png (the updater at work, also docs/updater-window.png)"
  else
    echo "Screenshots: $demo/updater-window.png (the updater at work)"
  fi
  echo "             $demo/main-program-window.png (the updated program it started)"
  echo "             $demo/main-program-v3-window.png (version 3, after the delta update)"
else
  echo "Close the demo program's window to end the demo."
  while kill -0 "$main_pid" 2>/dev/null; do sleep 0.5; done
fi
