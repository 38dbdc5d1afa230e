#!/usr/bin/env bash
# Installs the Debian 12 packages that vardune needs (when missing), then configures ./build and
# builds the program with what the demo needs. Safe to run again: it installs nothing that is
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/packages.sh linux

build_type=${BUILD_TYPE:-RelWithDebInfo}
# A first configure compiles the sources in batches: a clean build is a third faster (from a
# fresh clone on 8 cores: 236 s against 358 s). A build folder that exists keeps its choice
# (-DVARDUNE_UNITY_BUILD=OFF in CMAKE_ARGS for quicker rebuilds of one source).
batches=()
if [ ! -f build/CMakeCache.txt ] && [[ "${CMAKE_ARGS:-}" != *VARDUNE_UNITY_BUILD* ]]; then
  batches=(-DVARDUNE_UNITY_BUILD=ON)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${batches[@]}" ${CMAKE_ARGS:-}
# Only what scripts/demo.sh runs: the program, the fake relay and the demo service. scripts/test.sh
# builds the tests and benchmarks.
scripts/build.sh build vardune fake_relay hello_http
