#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with: only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  nlohmann-json3-dev libutf8proc-dev
  libspng-dev libpng-dev libtiff-dev
  libx265-dev libswscale-dev libavcodec-dev libavutil-dev
  openssh-client iproute2 procps
  xvfb libxcb-shm0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxcb-xkb-dev
  libxcb-randr0-dev libxkbcommon-x11-dev libxkbcommon-dev
  x11-apps x11-utils x11-xkb-utils xterm openbox xclip
  # What the X11 streaming benchmark measures the host against.
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Another process may hold the dpkg lock on a busy machine: wait and retry.
apt() {
  for attempt in $(seq 1 30); do
    if "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=60 "$@"; then return 0; fi
    echo "apt-get $1 failed (attempt $attempt), retrying" >&2
    sleep 10
  done
  return 1
}
echo "Installing: ${missing[*]}"
apt update -q
apt install -y -q --no-install-recommends "${missing[@]}"
