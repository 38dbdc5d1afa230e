#!/usr/bin/env bash
# Builds a configured build folder with VARDUNE_JOBS jobs (default: one per core): every target,
# or only the ones named.
#
#   scripts/build.sh FOLDER [TARGET...]
#
# A batched build (-DVARDUNE_UNITY_BUILD=ON) that fails is built again source by source, after a
# warning: two sources whose file-local helpers share a name fail only when a new file moves them
# into one batch, and that must cost CI time, not a red run. A real compile error fails both ways;
# a build that failed only on warnings made errors (VARDUNE_WERROR=ON, as in CI) fails at once.
set -euo pipefail
dir=$1
shift
targets=()
(($#)) && targets=(--target "$@")
jobs=${VARDUNE_JOBS:-$(nproc)}
output=$(mktemp)
trap 'rm -f "$output"' EXIT
cmake --build "$dir" --parallel "$jobs" "${targets[@]}" 2>&1 | tee "$output" && exit 0
grep -q '^VARDUNE_UNITY_BUILD:BOOL=ON$' "$dir/CMakeCache.txt" || exit 1
# Warnings are no clash of two sources: building again source by source would only cost time.
if grep -q ' error: ' "$output" && ! grep ' error: ' "$output" | grep -qv '\[-Werror='; then
  echo "The build of $dir failed on compiler warnings, which are errors here (VARDUNE_WERROR=ON)." >&2
  echo "Mend them; silence a false positive of the compiler around the one function, with the reason." >&2
  exit 1
fi
echo "WARNING: the batched build of $dir failed; building it again source by source." >&2
echo "WARNING: if that passes, two sources above clash in one batch: give one helper another name" >&2
echo "WARNING: or add the source to VARDUNE_UNITY_ALONE in CMakeLists.txt." >&2
cmake "$dir" -DVARDUNE_UNITY_BUILD=OFF >/dev/null
cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
