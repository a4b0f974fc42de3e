#!/usr/bin/env bash
# The run command: builds what is missing, then starts the host on the simulated Mac beside
# the menu-app stand-in, which hands it the keys of one pairing, and lets a viewer stand-in
# watch the simulated desktop for a few seconds. The stand-ins' lines and the host's log
# lines appear here; it ends with the viewer's numbers and the picture it decoded last.
# Ctrl-C stops everything early.
#   scripts/run.sh [--x11] [vxhost options, such as --port 47801]
# With --x11 the host streams a real X11 desktop instead: an Xvfb server with a terminal on
# it (VX_X11_SESSION_COMMAND, xterm unless set), into which the viewer types a command.
set -euo pipefail
cd "$(dirname "$0")/.."

x11=
if [ "${1:-}" = "--x11" ]; then
  x11=1
  shift
  export VX_PLATFORM=x11
  export VX_X11_SESSION_COMMAND=${VX_X11_SESSION_COMMAND:-xterm -geometry 100x30+40+40}
fi

scripts/setup.sh
dir=${VX_BUILD_DIR:-build/release}
if [ ! -f "$dir/build.ninja" ]; then
  mkdir -p build
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
fi
cmake --build "$dir" -j "$(nproc)" --target vxhost tw_menu_standin tw_viewer_standin

# The stand-ins' pairing: the viewer stand-in connects with the same file.
pairing=${XDG_DATA_HOME:-$HOME/.local/share}/Tidewater/standin-pairing.json
mkdir -p "$(dirname "$pairing")"
port=47801
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  [ "${args[i]}" = "--port" ] && port=${args[i + 1]}
done
picture=${TMPDIR:-/tmp}/tidewater-viewer-$(id -u).png
viewer=("$dir/tests/peers/tw_viewer_standin" --pairing "$pairing" --port "$port" --size 1280x800 --fps 30
        --seconds 5 --move 0.5,0.5 --type "hello" --png "$picture")
desktop="simulated desktop"
if [ -n "$x11" ]; then
  # The terminal starts with the display: the viewer types once it has had a moment.
  viewer=("$dir/tests/peers/tw_viewer_standin" --pairing "$pairing" --port "$port" --size 1280x800 --fps 30
          --seconds 6 --move 0.1,0.1 --act-on-usr1 --type $'echo hello from the viewer\n' --png "$picture")
  desktop="X11 desktop (a terminal on Xvfb)"
fi
echo "== host log: $HOME/Library/Logs/Tidewater/host.log"
echo "== a viewer: ${viewer[*]}"

menuLines=$(mktemp)
"$dir/tests/peers/tw_menu_standin" --pairing "$pairing" > >(tee "$menuLines" | sed -u 's/^/menu: /') &
menu=$!
"$dir/Sources/vxhost/vxhost" "$@" &
host=$!
watcher=
stop() {
  trap - INT TERM
  [ -n "$watcher" ] && kill -TERM "$watcher" 2>/dev/null || true
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  kill -TERM "$menu" 2>/dev/null || true
  wait "$menu" 2>/dev/null || true
  rm -f "$menuLines"
  echo "== stopped"
}
trap 'stop; exit 0' INT TERM

# The viewer comes once the host has its keys and listens; a refused first try is retried.
for _ in $(seq 100); do
  grep -q "keys sent to [1-9]" "$menuLines" && break
  kill -0 "$host" 2>/dev/null || { stop; exit 1; }
  sleep 0.1
done
status=1
for _ in 1 2 3 4 5; do
  sleep 1
  "${viewer[@]}" > >(tee "$menuLines.viewer" | sed -u 's/^/viewer: /') &
  watcher=$!
  if [ -n "$x11" ]; then
    for _ in $(seq 100); do
      grep -q "^first picture" "$menuLines.viewer" 2>/dev/null && break
      kill -0 "$watcher" 2>/dev/null || break
      sleep 0.1
    done
    sleep 1.5
    kill -USR1 "$watcher" 2>/dev/null || true
  fi
  status=0
  wait "$watcher" || status=$?
  watcher=
  grep -q "sent hello" "$menuLines.viewer" && break
done
echo "== the viewer's numbers:"
grep -E "^(helloAck|first picture|frames|fps|latency|round trip|no helloAck)" "$menuLines.viewer" | sed 's/^/   /' || true
if grep -q "^picture: " "$menuLines.viewer"; then
  echo "== the $desktop as the viewer decoded it: $picture"
else
  echo "== no picture (the viewer stand-in ended with status $status)"
fi
rm -f "$menuLines.viewer"
stop
