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

# The leak check must report an OpenSSL object that vardune loses, and nothing of the library's
# own per-thread state (scripts/lsan-suppressions.txt). The library has no frame pointers: only
# the slow unwinder names the function that allocated, as a report with the quick one cannot.
if ! out=$("$dir/openssl_leak" 2>&1); then
  printf '%s\n' "$out" >&2
  echo "FAILED: the leak check reports OpenSSL's own memory as lost (see scripts/lsan-suppressions.txt)" >&2
  status=1
fi
for lost in session:SSL_SESSION_new context:SSL_CTX_new_ex; do
  quick=$("$dir/openssl_leak" "${lost%%:*}" 2>&1) && quick=
  slow=$(ASAN_OPTIONS=fast_unwind_on_malloc=0 "$dir/openssl_leak" "${lost%%:*}" 2>&1) && slow=
  if ! grep -q "^Direct leak" <<<"$quick" || ! grep -q "in ${lost#*:} " <<<"$slow"; then
    printf '%s\n' "$quick" "$slow" >&2
    echo "FAILED: the leak check misses a lost ${lost%%:*} of OpenSSL, or cannot name it: is it suppressed in scripts/lsan-suppressions.txt?" >&2
    status=1
  fi
done

# The desktop window's graphics libraries are loaded and unloaded at run time: what they still
# held when the program ended is lost to the leak check, which then reports it as leaked, from an
# "<unknown module>" (so no suppression can name it), and the program ends with status 1. The
# tests that start the real desktop and wait for it to end run without the leak check.
windowed='^(DesktopWindow|OneDesktop)\.'
ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 600 -E "$windowed" || status=1
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 600 \
  -R "$windowed" || status=1
exit "$status"
