#!/bin/bash
# Runs one suite of a Windows test binary under wine: wine_suite.sh WINE EXE ARGS...
# Now and then wine ends a process before the program in it has started: a status other than 0,
# nothing written, in a fraction of a second (seen once in some thousands of suite runs; the same
# suite passed on every repeat). A test binary writes its banner before it runs any test, so a run
# that wrote nothing ran no test: it is started again, at most twice, and the log says so. A suite
# that fails after writing anything fails as it is.
# A suite whose every test passed can still end with status 137: wine's server kills a process
# with SIGKILL when its Linux side has not gone within about half a second of its last thread's
# end, which a busy machine misses (once in 20 runs of a suite beside the stress load); the
# program's own status is lost with it. Such a run counts as passed, and the log says so.
# The suite writes to a file that is shown as it grows, until the suite's own process ends: a
# process it leaves behind (a crashed program's debugger, say) holds that file, not ctest's pipe,
# so the suite ends when it does instead of at its time-out.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  : >"$out"
  "$@" >"$out" 2>&1 </dev/null &
  pid=$!
  tail -s 0.1 -n +1 -f --pid="$pid" "$out"
  wait "$pid"
  status=$?
  if [ "$status" -eq 137 ] && grep -qE $'^\\[  PASSED  \\] [0-9]+ tests?\\.\r?$' "$out" &&
    ! grep -qE '^\[  FAILED  \]' "$out"; then
    echo "wine_suite.sh: wine killed the process as it ended (status 137), after all its tests had passed" >&2
    exit 0
  fi
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 3 ]; then exit "$status"; fi
  echo "wine_suite.sh: wine ended with status $status before the test binary wrote anything; starting it again" >&2
done
