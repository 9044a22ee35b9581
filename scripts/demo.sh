#!/usr/bin/env bash
# The updater for real: builds it, serves a newer version of a small demo main
# program from a local update server (loopback), and runs the updater in an
# install directory holding the older version. With a display you watch the
# updater's window and then the new demo program's own window (close it to
# end); without one, everything runs under Xvfb and screenshots are saved.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
scripts/build.sh

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/server/quorvanegames/selfauto" "$demo/install"
site="$demo/server/quorvanegames/selfauto"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The release: version 2 of the demo program, signed with the demo's key.
scripts/publish-release --key build/demo-key/minisign.key --pubkey build/demo-key/minisign.pub \
  --version 2 --out "$demo/server" build/demo_main_v2
# Slow the package down to about three seconds so the window can be seen.
size=$(stat -c %s "$site/qglatest-linux.gz")
# The demo program is big enough for a delta update, whose chunks are slowed
# down the same way.
printf '{"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "slow", "rate": %d},
  "/quorvanegames/selfauto/qglatest-linux.zck": {"mode": "slow", "rate": 40000}}\n' \
  $((size / 3 + 1)) >"$demo/server/_rules.json"

# The installed program: version 1.
cp build/demo_main_v1 "$demo/install/quorvanegamesbrowser"
printf 1 >"$demo/install/qgver-client.cfg"

server_url=$(sed -n 's/^#define QG_UPDATE_SERVER "\(.*\)"$/\1/p' build/qg/build_settings.h)
port=${server_url##*:}
python3 tests/fixtures/update_server.py --root "$demo/server" --port "$port" \
  --lifetime 600 >"$demo/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q PORT "$demo/server.out" && break; sleep 0.1; done
if ! grep -q PORT "$demo/server.out"; then
  echo "The local update server could not listen on $server_url (is the port taken?)" >&2
  exit 1
fi
echo "Update server: $server_url serving signed version 2 from $demo/server"

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$demo/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  echo "No display: running under Xvfb on $DISPLAY with openbox"
fi

echo "Install directory: $demo/install (version $(cat "$demo/install/qgver-client.cfg"))"
echo "--- updater output ---"
(cd "$demo/install" && exec "$root/build/qgautoupdate") &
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
  sleep 1.5
  import -window root "$demo/updater-window.png"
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
scripts/publish-release --key build/demo-key/minisign.key --pubkey build/demo-key/minisign.pub \
  --version 3 --out "$demo/server" build/demo_main_v3 >/dev/null
echo '{}' >"$demo/server/_rules.json"
: >"$demo/server/_ranges.log"
echo "--- updater output ---"
(cd "$demo/install" && exec "$root/build/qgautoupdate") >"$demo/updater-3.out" 2>&1 &
updater=$!
pids+=("$updater")
wait "$updater" || true
cat "$demo/updater-3.out"
echo "--- updater exited ---"
package=$(stat -c %s "$site/qglatest-linux.gz")
fetched=$(awk '{ sum += $NF } END { print sum + 0 }' "$demo/server/_ranges.log")
echo "Recorded version: $(cat "$demo/install/qgver-client.cfg")"
echo "Downloaded $fetched bytes in all (version file, signature, index, chunks);" \
  "the whole package is $package bytes, so $((package - fetched)) bytes were not downloaded."

wait_for_main_program
if ((headless)); then
  sleep 1
  import -window root "$demo/main-program-v3-window.png"
  echo "Screenshots: $demo/updater-window.png (the updater at work)"
  echo "             $demo/main-program-window.png (the updated program it started)"
  echo "             $demo/main-program-v3-window.png (version 3, after the delta update)"
else
  echo "Close the demo program's window to end the demo."
  while kill -0 "$main_pid" 2>/dev/null; do sleep 0.5; done
fi
