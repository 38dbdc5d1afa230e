#!/usr/bin/env bash
# Runs the Linux tests of a build folder many times in a row on a busy machine: beside them a
# second build folder is compiled from scratch over and over, and visitors fetch a page through
# `vardune http` and the test relay without pause. A test that passes only on a quiet machine
# fails here. Stops at the first round with a failure (its ctest log is kept) unless told to go on.
#
#   scripts/stress_tests.sh [ROUNDS]     (default 10)
#
#   BUILD_DIR            the build folder whose tests run (default build/, tests built already)
#   STRESS_LOAD_DIR      the folder compiled as load (default build-load/, configured if missing)
#   STRESS_LOAD_JOBS     compiles of the load build at once (default: VARDUNE_JOBS, else 2)
#   STRESS_TEST_JOBS     tests at once (default: VARDUNE_JOBS, else 3)
#   STRESS_KEEP_GOING=1  run every round even after a failure, to find more of them
#   STRESS_LOG_DIR       where the logs go (default: a new folder under /tmp, printed at the start)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
build=${BUILD_DIR:-$root/build}
load_dir=${STRESS_LOAD_DIR:-$root/build-load}
load_jobs=${STRESS_LOAD_JOBS:-${VARDUNE_JOBS:-2}}
test_jobs=${STRESS_TEST_JOBS:-${VARDUNE_JOBS:-3}}
keep_going=${STRESS_KEEP_GOING:-0}
logs=${STRESS_LOG_DIR:-$(mktemp -d /tmp/vardune-stress.XXXXXX)}
mkdir -p "$logs"

for exe in vardune fake_relay hello_http vardune_tests; do
  [ -x "$build/$exe" ] || { echo "stress: $build/$exe is missing; run scripts/setup.sh and scripts/build.sh $build" >&2; exit 2; }
done
echo "stress: $rounds rounds of the tests in $build; logs in $logs"

work=$(mktemp -d)
pids=()
tests_pid=""
cleanup() {
  # Each load, and the round of tests, runs in a process group of its own (set -m below): end
  # the whole group.
  for pid in "${pids[@]}" $tests_pid; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
set -m

# --- Load 1: a parallel build of another folder, from scratch each time, never from the cache.
if [ ! -f "$load_dir/build.ninja" ]; then
  echo "stress: configuring $load_dir"
  cmake -S "$root" -B "$load_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDUNE_UNITY_BUILD=OFF \
    -DVARDUNE_BENCH=OFF >"$logs/load-configure.log" 2>&1
fi
(
  export CCACHE_DISABLE=1
  builds=0
  while :; do
    ninja -C "$load_dir" -t clean >/dev/null 2>&1 || true
    VARDUNE_JOBS=$load_jobs "$root/scripts/build.sh" "$load_dir" vardune >"$logs/load-build.log" 2>&1 || true
    builds=$((builds + 1))
    echo "$builds" >"$logs/load-builds"
  done
) &
pids+=($!)

# --- Load 2: a soak through the program: a web service published through the test relay, and
# visitors fetching it in a loop.
# The first match of REGEX in FILE, the output of a program started in the background, once it
# shows (up to 20 s).
seen_in() {
  local found
  for _ in $(seq 200); do
    found=$(grep -o -m 1 -E "$2" "$1" 2>/dev/null || true)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  echo "stress: $3 did not start:" >&2
  cat "$1" >&2
  return 1
}
token=stress-device-token
"$build/fake_relay" --print-url --quiet --token "$token" >"$work/relay.out" &
pids+=($!)
server=$(seen_in "$work/relay.out" '^[a-z]+://[^ ]+' "the test relay") || exit 2
"$build/hello_http" >"$work/hello.out" &
pids+=($!)
service=$(seen_in "$work/hello.out" '^[0-9]+$' "the web service") || exit 2
(
  export XDG_CONFIG_HOME="$work/config" HOME="$work" VARDUNE_RELEASE_URL=http://127.0.0.1:1
  unset VARDUNE_SERVER VARDUNE_TOKEN
  "$build/vardune" config set server-url "$server" >/dev/null
  "$build/vardune" config set device-token "$token" >/dev/null
  exec "$build/vardune" http "$service" --plain >"$work/vardune.out" 2>&1
) &
soak_vardune=$!
pids+=($soak_vardune)
url=$(seen_in "$work/vardune.out" 'http://127\.0\.0\.1:[0-9]+/' "vardune") || exit 2
for visitor in 1 2 3 4; do
  (
    ok=0 failed=0
    while :; do
      if curl -sS --max-time 20 -o /dev/null "$url" 2>>"$logs/soak-errors.log"; then ok=$((ok + 1)); else failed=$((failed + 1)); fi
      # Renamed into place, so that the counting below never reads a half-written file.
      echo "$ok $failed" >"$logs/part-soak-$visitor" && mv "$logs/part-soak-$visitor" "$logs/soak-$visitor"
    done
  ) &
  pids+=($!)
done

# --- The rounds.
soak_counts() {
  local ok=0 failed=0 a b
  for f in "$logs"/soak-[0-9]*; do
    [ -f "$f" ] || continue
    read -r a b <"$f" || continue
    ok=$((ok + a)) failed=$((failed + b))
  done
  echo "$ok $failed"
}
failed_rounds=0
for round in $(seq "$rounds"); do
  start=$(date +%s)
  # In the background and waited for, so that an interrupt ends the round at once.
  ctest --test-dir "$build" --parallel "$test_jobs" --output-on-failure >"$logs/round-$round.log" 2>&1 &
  tests_pid=$!
  if wait "$tests_pid"; then
    verdict=passed
  else
    verdict=FAILED
    failed_rounds=$((failed_rounds + 1))
  fi
  tests_pid=""
  read -r visits visit_failures < <(soak_counts)
  echo "stress: round $round/$rounds $verdict in $(($(date +%s) - start)) s" \
    "(load builds: $(cat "$logs/load-builds" 2>/dev/null || echo 0), visits: $visits, failed visits: $visit_failures)"
  if [ "$verdict" = FAILED ]; then
    grep -E '^ *[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)' "$logs/round-$round.log" || true
    [ "$keep_going" = 1 ] || break
  fi
done

kill -0 "$soak_vardune" 2>/dev/null || { echo "stress: the soak's vardune ended:" >&2; cat "$work/vardune.out" >&2; failed_rounds=$((failed_rounds + 1)); }
read -r visits visit_failures < <(soak_counts)
if ((visit_failures > 0)); then
  echo "stress: $visit_failures of $((visits + visit_failures)) visits through vardune failed; see $logs/soak-errors.log"
fi
((failed_rounds == 0 && visit_failures == 0))
