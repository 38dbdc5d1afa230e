#!/usr/bin/env bash
# Builds vardune for 64-bit Windows into build-windows/ (build-windows/vardune.exe), installing
# Debian's mingw-w64 compiler and wine when they are missing and building the libraries that
# Debian does not package for Windows once per machine (scripts/mingw-deps.sh).
#
#   scripts/windows.sh          build build-windows/vardune.exe
#   scripts/windows.sh --test   build, then run every test under wine (needs build/ from
#                               scripts/setup.sh for the end-to-end test against the native relay)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/packages.sh windows

prefix=$(scripts/mingw-deps.sh | tail -n 1)
native=()
[ -x build/fake_relay ] && native=(-DVARDUNE_NATIVE_BUILD_DIR="$root/build")
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVARDUNE_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${native[@]}" ${CMAKE_ARGS:-}
if [ "${1:-}" = --test ]; then scripts/build.sh build-windows; else scripts/build.sh build-windows vardune; fi
echo "Built $root/build-windows/vardune.exe"

[ "${1:-}" = --test ] || exit 0

# A wine prefix of the build's own, made by the first wine command of a fresh build; then one
# wineserver kept up for the whole run (after the first command's own has gone: a persistent one
# cannot start beside it, nor in a prefix not made yet), so that each test does not pay for
# starting wine afresh. A second command starts wine's background services under it. The
# server's and the services' output goes nowhere: they outlive the command that starts them, and
# ctest would wait on any pipe they hold (the test listing did, until its time-out).
export WINEPREFIX="$root/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine draws the desktop window's tests on an X server: a private one (with Mesa's OpenGL) for
# the whole run, started before wine's own desktop process, which keeps the display it met.
xvfb=""
if [ -z "${DISPLAY:-}" ]; then
  rm -f build-windows/xvfb.display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>build-windows/xvfb.display >/dev/null 2>&1 </dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s build-windows/xvfb.display ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 build-windows/xvfb.display)"
fi
wine cmd /c exit >/dev/null 2>&1 </dev/null
wineserver -w
wineserver -p >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true; [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true' EXIT
wine cmd /c exit >/dev/null 2>&1 </dev/null
# The desktop process too: wine starts it for the first program that needs one (the clipboard,
# a console), handing it that program's standard error, and it outlives the program; started
# here, it holds no test's output file or ctest pipe.
wine explorer.exe /desktop >/dev/null 2>&1 </dev/null &
status=0
ctest --test-dir build-windows --output-on-failure --parallel "${VARDUNE_WINE_JOBS:-${VARDUNE_JOBS:-$(nproc)}}" --timeout 600 || status=$?
# Each suite is one ctest test, so a test that skipped itself inside a suite that passed is not
# shown by ctest: list them with their reasons.
awk '{sub(/\r$/, "")}
     /^\[ RUN      \] /{name=$4; reason=""; skipping=0; next}
     / Skipped$/{skipping=1; next}
     skipping && /^\[  SKIPPED \] /{print "  " name ": " reason; skipping=0; next}
     skipping && NF{reason = reason (reason == "" ? "" : " ") $0}' \
  build-windows/Testing/Temporary/LastTest.log | sort -u >build-windows/skipped.txt || true
if [ -s build-windows/skipped.txt ]; then
  echo "Tests skipped under wine, with their reasons:"
  cat build-windows/skipped.txt
fi
exit "$status"
