#!/usr/bin/env bash
# Builds vardune and its tests with AddressSanitizer and UBSan into build-sanitize/ and runs every
# Linux test there. Not part of CI, which has no room for it: a clean build and run takes 40 min
# on 2 cores (README). Run it after work on lifetimes, coroutines or the data path; a heap
# fault that an ordinary build survives stops the test that meets it, with the report.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-sanitize
jobs=${VARDUNE_JOBS:-$(nproc)}

scripts/packages.sh linux
# Without debug information and in batches, as in CI: a report names functions, not lines.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDUNE_SANITIZE=ON -DVARDUNE_DEBUG_INFO=OFF \
  -DVARDUNE_UNITY_BUILD=ON -DVARDUNE_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
scripts/build.sh "$dir"

# A UBSan finding stops the test as an AddressSanitizer one does, instead of scrolling past.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0
status=0
ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 600 -E '^DesktopWindow\.' || status=1
# The desktop window's graphics libraries are loaded and unloaded at run time: what they still
# held when the program ended is lost to the leak check, which then reports it as leaked.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 600 \
  -R '^DesktopWindow\.' || status=1
exit "$status"
