#!/usr/bin/env bash
# Installs the Debian 12 packages that vardune needs (when missing), then configures ./build and
# builds the program with what the demo needs. Safe to run again: it installs nothing that is
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/packages.sh linux

build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-}
# Only what scripts/demo.sh runs: the program, the fake relay and the demo service. scripts/test.sh
# builds the tests and benchmarks.
scripts/build.sh build vardune fake_relay hello_http
