#!/usr/bin/env bash
# The run command: builds what is missing, then starts the host on the simulated Mac beside
# the menu-app stand-in, which hands it the keys of one pairing, and lets a viewer stand-in
# watch the simulated desktop for a few seconds. The stand-ins' lines and the host's log
# lines appear here; it ends with the viewer's numbers and the picture it decoded last.
# Ctrl-C stops everything early.
#   scripts/run.sh [vxhost options, such as --port 47801]
set -euo pipefail
cd "$(dirname "$0")/.."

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
  status=0
  wait "$watcher" || status=$?
  watcher=
  grep -q "sent hello" "$menuLines.viewer" && break
done
echo "== the viewer's numbers:"
grep -E "^(helloAck|first picture|frames|fps|latency|round trip|no helloAck)" "$menuLines.viewer" | sed 's/^/   /' || true
if grep -q "^picture: " "$menuLines.viewer"; then
  echo "== the simulated desktop as the viewer decoded it: $picture"
else
  echo "== no picture (the viewer stand-in ended with status $status)"
fi
rm -f "$menuLines.viewer"
stop
