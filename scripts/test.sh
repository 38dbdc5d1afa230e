#!/usr/bin/env bash
# Builds and runs every test of the Linux build (through setup.sh), then builds the 64-bit Windows
# build and runs its tests under wine (through windows.sh). VARDUNE_WINDOWS=0 leaves Windows out.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/check_layers.sh
windows=${VARDUNE_WINDOWS:-1}
if [ "$windows" = 1 ]; then
  scripts/packages.sh linux windows
  # The Windows libraries are built from source once per machine, mostly in single-threaded
  # configure steps: let them run beside the Linux leg. At the same priority as its compiles:
  # at a lower one they were starved and the Windows leg waited for them (on 4 cores, cold:
  # 32 min in all at nice 10, 24 min without).
  mkdir -p build-windows
  scripts/mingw-deps.sh >build-windows/mingw-deps.log 2>&1 &
  deps=$!
  trap 'kill "$deps" 2>/dev/null || true' EXIT
fi
scripts/setup.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure --parallel "${VARDUNE_JOBS:-$(nproc)}" --timeout 600
echo "Linux leg: $((SECONDS - start)) s"
if [ "$windows" = 1 ]; then
  start=$SECONDS
  # A failed library build is reported by windows.sh, which builds what is missing again.
  wait "$deps" || { echo "The Windows libraries' build beside the Linux leg failed:" >&2; tail -n 20 build-windows/mingw-deps.log >&2; }
  scripts/windows.sh --test
  echo "Windows leg: $((SECONDS - start)) s"
fi
