#!/usr/bin/env bash
# Builds and runs every test of the Linux build (through setup.sh), then builds the 64-bit Windows
# build and runs its tests under wine (through windows.sh). VARDUNE_WINDOWS=0 leaves Windows out.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/check_layers.sh
scripts/setup.sh
ctest --test-dir build --output-on-failure --parallel "${VARDUNE_JOBS:-$(nproc)}" --timeout 600
echo "Linux leg: $((SECONDS - start)) s"
if [ "${VARDUNE_WINDOWS:-1}" = 1 ]; then
  start=$SECONDS
  scripts/windows.sh --test
  echo "Windows leg: $((SECONDS - start)) s"
fi
