#!/usr/bin/env bash
# Builds every form in this folder with the installed compiler (or $CXX) under AddressSanitizer
# and UBSan, runs it, and compares what happened with the form's first line ("// expect: fine",
# "broken" or "rejected"), as docs/coroutines.md states it. Not part of the tests: run it after a
# compiler upgrade to see which rules still hold. Exit status 0 when every form behaves as
# expected, 1 when one does not (a rule that no longer holds is good news, but the page is stale).
set -uo pipefail
cd "$(dirname "$0")"

cxx=${CXX:-g++}
jobs=${VARDUNE_JOBS:-$(nproc)}
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -pthread)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A UBSan report in a form that should be fine counts as a failure, not as a warning.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Writes "$work/NAME.seen": rejected, fine, or what went wrong when it ran.
observe() {
  local name=$1 status
  if ! "$cxx" "${flags[@]}" "$name.cc" -o "$work/$name" >"$work/$name.build" 2>&1; then
    echo rejected >"$work/$name.seen"
    return
  fi
  # The shell's own note of a killed child ("Illegal instruction") would go between the lines.
  { "$work/$name" >"$work/$name.run" 2>&1; status=$?; } 2>/dev/null
  if ((status == 0)); then
    echo fine
  elif grep -q 'attempting double-free' "$work/$name.run"; then
    echo "broken: double free"
  elif grep -q 'heap-use-after-free' "$work/$name.run"; then
    echo "broken: use after free"
  elif grep -q 'runtime error' "$work/$name.run"; then
    echo "broken: undefined behaviour"
  elif ((status == 128 + 4)); then
    echo "broken: illegal instruction"
  elif ((status > 128)); then
    echo "broken: signal $((status - 128))"
  else
    echo "broken: wrong result (exit status $status)"
  fi >"$work/$name.seen"
}

forms=()
for source in *.cc; do forms+=("${source%.cc}"); done
for name in "${forms[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  observe "$name" &
done
wait

echo "$("$cxx" --version | head -n 1), ${flags[*]}"
printf '%-32s %-10s %s\n' form expected seen
mismatches=0
for name in "${forms[@]}"; do
  expected=$(sed -n '1s|^// expect: ||p' "$name.cc")
  seen=$(cat "$work/$name.seen")
  verdict=""
  if [[ ${seen%%:*} != "$expected" ]]; then
    verdict="  <- not as expected"
    mismatches=$((mismatches + 1))
  fi
  printf '%-32s %-10s %s%s\n' "$name" "$expected" "$seen" "$verdict"
done
if ((mismatches > 0)); then
  echo "$mismatches form(s) did not behave as expected: update docs/coroutines.md"
  exit 1
fi
echo "every form behaves as docs/coroutines.md says"
