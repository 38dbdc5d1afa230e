#!/usr/bin/env bash
# Installs the Debian 12 packages that vardune needs (when missing), then configures and builds
# into ./build. Safe to run again: it installs nothing that is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libyaml-dev libcli11-dev libcurl4-openssl-dev libncurses-dev
  libqrcodegencpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  tmux zbar-tools
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libx11-dev fonts-dejavu-core
  xvfb xauth xdotool trayer x11-utils libgl1-mesa-dri libglx-mesa0 xclip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-}
scripts/build.sh build
