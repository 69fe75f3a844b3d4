#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine (as root), then configures and
# builds Corvella Desktop.
#   scripts/setup.sh              release build in build/
#   scripts/setup.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   scripts/setup.sh --tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-declarative-dev libqt6opengl6-dev
  libtorrent-rasterbar-dev libmpv-dev libssl-dev libgl-dev
  xvfb xauth ffmpeg libx11-dev libxtst-dev openbox mold gdb)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages need root (apt-get install)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

build=build
flags=()
case "${1:-}" in
  --sanitize) build=build-asan; flags=(-DCVD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCVD_BUILD_BENCH=OFF) ;;
  --tsan) build=build-tsan; flags=(-DCVD_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCVD_BUILD_BENCH=OFF) ;;
  "") ;;
  *) echo "setup: unknown option $1" >&2; exit 2 ;;
esac

# CVD_TEST_AREAS (for example "engine;player") builds only those test folders.
cmake -S . -B "$build" -G Ninja "${flags[@]}" -DCVD_TEST_AREAS="${CVD_TEST_AREAS:-all}"
cmake --build "$build" -j "$(nproc)"
