#!/usr/bin/env bash
# Checks that the modules under src/ form layers: a module includes only modules on floors below
# its own, never one on its floor or above, so no include runs back up and no two modules depend
# on each other. Prints every include that breaks this and fails; silent when all is well.
#
#   scripts/check_layers.sh [SOURCE-FOLDER]     (default: src)
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

# The floors, bottom up; modules on one floor are peers and include none of each other. This is
# the one place the order is written (the README's layout table follows it).
floors=(
  "base"
  "platform"
  "spec"
  "config access shape signals tls serve api"
  "mux"
  "tcp"
  "router"
  "tunnel"
  "format manifest update auth"
  "service connect command"
  "tui headless cli gui"
  "main"
)

table=$(for i in "${!floors[@]}"; do for m in ${floors[$i]}; do echo "$m $i"; done; done)
status=0
for dir in "$src"/*/; do
  m=$(basename "$dir")
  grep -qx "$m [0-9]*" <<<"$table" || { echo "$src/$m: module not on any floor of scripts/check_layers.sh"; status=1; }
done
grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$src" --include='*.h' --include='*.cc' |
  awk -v src="$src" -v table="$table" '
    BEGIN { n = split(table, rows, "\n"); for (i = 1; i <= n; i++) { split(rows[i], f, " "); floor[f[1]] = f[2] } }
    {
      file = $0; sub(/:.*/, "", file)
      from = substr(file, length(src) + 2); sub(/\/.*/, "", from)
      to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
      if (from == to || !(to in floor) || !(from in floor)) next
      if (floor[to] >= floor[from]) {
        line = $0; sub(/^[^:]*:[0-9]*:[[:space:]]*/, "", line)
        where = (floor[to] == floor[from]) ? "a peer on its own floor" : "a module above it"
        printf "%s: %s includes %s, %s: %s\n", substr($0, 1, index($0, ":" ) - 1) ":" $2, from, to, where, line
        bad = 1
      }
    }
    END { exit bad }' FS=: || status=1

# Folders on top of their own module: only the one source named wires them in, so the rest of the
# module holds none of their code. The desktop's test probe stays out of the pages and the window.
tops=(
  "gui/probe gui/run_ui.cc"
)
for rule in "${tops[@]}"; do
  read -r folder entry <<<"$rule"
  found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$folder/" "$src" --include='*.h' --include='*.cc' |
    grep -vE "^$src/($folder/|$entry:)" || true)
  if [ -n "$found" ]; then
    sed "s|\$| ($folder is wired in by $src/$entry only)|" <<<"$found"
    status=1
  fi
done
exit "$status"
