#!/usr/bin/env bash
# Installs the Debian 12 packages of the named builds that are missing, in one apt-get run (as root,
# otherwise through sudo). Safe to run again: it installs nothing that is already there.
#
#   scripts/packages.sh linux            the Linux build, its tests and the demo
#   scripts/packages.sh windows          the Windows build and its tests under wine
#   scripts/packages.sh linux windows    both, as scripts/test.sh needs them
set -euo pipefail

linux=(
  g++ cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libyaml-dev libcli11-dev libcurl4-openssl-dev libncurses-dev
  libqrcodegencpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  tmux zbar-tools
  zenity  # the desktop's folder dialog (Browse on the new-tunnel page)
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libx11-dev fonts-dejavu-core
  xvfb xauth xdotool trayer x11-utils libgl1-mesa-dri libglx-mesa0 xclip
  xdg-utils libglib2.0-bin
)
windows=(
  g++-mingw-w64-x86-64-posix wine wine64 make perl cmake ninja-build ccache libgtest-dev libgmock-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libcli11-dev ncurses-bin libstb-dev
  xvfb libgl1-mesa-dri
)

wanted=()
for build in "$@"; do
  case $build in
    linux) wanted+=("${linux[@]}") ;;
    windows) wanted+=("${windows[@]}") ;;
    *) echo "packages.sh: unknown build '$build' (linux, windows)" >&2; exit 2 ;;
  esac
done
missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
