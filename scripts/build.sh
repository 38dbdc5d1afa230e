#!/usr/bin/env bash
# Builds a configured build folder with VARDUNE_JOBS jobs (default: one per core): every target,
# or only the ones named.
#
#   scripts/build.sh FOLDER [TARGET...]
#
# A batched build (-DVARDUNE_UNITY_BUILD=ON) that fails is built again source by source, after a
# warning: two sources whose file-local helpers share a name fail only when a new file moves them
# into one batch, and that must cost CI time, not a red run. A real compile error fails both ways.
set -euo pipefail
dir=$1
shift
targets=()
(($#)) && targets=(--target "$@")
jobs=${VARDUNE_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs" "${targets[@]}" && exit 0
grep -q '^VARDUNE_UNITY_BUILD:BOOL=ON$' "$dir/CMakeCache.txt" || exit 1
echo "WARNING: the batched build of $dir failed; building it again source by source." >&2
echo "WARNING: if that passes, two sources above clash in one batch: give one helper another name" >&2
echo "WARNING: or add the source to VARDUNE_UNITY_ALONE in CMakeLists.txt." >&2
cmake "$dir" -DVARDUNE_UNITY_BUILD=OFF >/dev/null
cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
