#!/usr/bin/env bash
# The run command: builds what is missing, then starts the host on the simulated Mac beside
# the menu-app stand-in, which hands it the keys of one pairing. The stand-in's lines (what
# the host reports) and the host's log lines appear here; Ctrl-C stops both.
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
echo "== host log: $HOME/Library/Logs/Tidewater/host.log"
echo "== a viewer: $dir/tests/peers/tw_viewer_standin --pairing $pairing"

"$dir/tests/peers/tw_menu_standin" --pairing "$pairing" > >(sed -u 's/^/menu: /') &
menu=$!
"$dir/Sources/vxhost/vxhost" "$@" &
host=$!
stop() {
  trap - INT TERM
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  kill -TERM "$menu" 2>/dev/null || true
  wait "$menu" 2>/dev/null || true
  echo "== stopped"
}
trap 'stop; exit 0' INT TERM
wait "$host" || true
stop
