#!/usr/bin/env bash
# What a person sees of vardune.exe on a console: wine runs it in a tmux pane (wine then gives
# the program a real console, drawn on the pane), and the pane's text is checked: the error
# line, the online banner with its QR code, and the dashboard with TERM=xterm (its status
# colours too), also after the console is resized, against the test relay and a local web
# service that run natively.
#
#   console_under_wine.sh VARDUNE_EXE NATIVE_BUILD_DIR
set -euo pipefail
exe=$(realpath "$1")
native=$2
source "$(dirname "$0")/native_services.sh"
socket="vardune-console-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; cleanup' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the pane:" >&2
  cat "$work/pane" >&2 2>/dev/null || true
  exit 1
}

# Runs a command line in a fresh pane of 100 x 40 cells; the pane stays after it ends. Once in
# a full run under load, tmux's own server ended as it started ("server exited unexpectedly",
# before any pane ran): that start is tried once more, and said so.
run_in_pane() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  tmux -L "$socket" new-session -d -x 100 -y 40 "$1; echo '[ended]'; sleep 600" && return
  echo "tmux did not start its server; trying once more" >&2
  sleep 1
  tmux -L "$socket" new-session -d -x 100 -y 40 "$1; echo '[ended]'; sleep 600"
}

# Waits up to 60 s (wine's start-up included) until the pane shows `text`; the pane's text is
# then in $work/pane.
wait_for_pane() {
  for _ in $(seq 600); do
    tmux -L "$socket" capture-pane -p >"$work/pane" 2>/dev/null || true
    grep -qF -- "$1" "$work/pane" && return 0
    sleep 0.1
  done
  fail "the pane never showed \"$1\" ($2)"
}

# Text the console shows when it got a character in pieces, or an escape sequence as text.
no_mangled_text() {
  ! grep -q $'\xEF\xBF\xBD' "$work/pane" || fail "$1: a character arrived in pieces (U+FFFD on the console)"
  ! grep -q '\[[0-9;]*m' "$work/pane" || fail "$1: an escape sequence shows as text"
}

token=console-device-token
start_relay_and_service "$token"
# Settings in a scratch %APPDATA%.
scratch_appdata
clean_env="env -u VARDUNE_SERVER -u VARDUNE_TOKEN -u NO_COLOR -u CLICOLOR -u CLICOLOR_FORCE"

# The final error line on standard error: the red cross and the sentence, in colour.
run_in_pane "$clean_env TERM=xterm wine cmd /c \"set APPDATA=$appdata&& $exe_win ls\""
wait_for_pane "[ended]" "ls without a server"
grep -qF "✗ No server configured" "$work/pane" || fail "ls: no \"✗ No server configured\" line"
no_mangled_text "ls"

# The online banner: the check mark, and the QR code's half blocks.
run_in_pane "$clean_env VARDUNE_SERVER=$server VARDUNE_TOKEN=$token wine $exe http $port --plain"
wait_for_pane "✓ Tunnel" "the online banner"
wait_for_pane "▀" "the QR code"
no_mangled_text "http --plain"
tmux -L "$socket" send-keys C-c
wait_for_pane "[ended]" "http --plain after Ctrl+C"

# The foreground colour (its SGR number, or "default") in effect where $2 first shows on the
# first line of the pane captured with its colours ($work/styled) that holds $1.
colour_at() {
  local line prefix p fg=default
  line=$(grep -F -m 1 -- "$1" "$work/styled") || { echo "missing"; return; }
  prefix=${line%%"$2"*}
  while [[ $prefix =~ $'\e'\[([0-9\;]*)m ]]; do
    prefix=${prefix#*"${BASH_REMATCH[0]}"}
    IFS=';' read -ra params <<<"${BASH_REMATCH[1]:-0}"
    for p in "${params[@]}"; do
      case $p in 0 | '' | 39) fg=default ;; 3[0-7] | 9[0-7]) fg=$p ;; esac
    done
  done
  echo "$fg"
}

# A visitor's request to the tunnel at $1 for the path $2, spoken with bash's own TCP client.
visit() {
  local hostport=${1#http://}
  hostport=${hostport%/}
  exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}"
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$2" "$hostport" >&3
  timeout 20 cat <&3 >/dev/null || true
  exec 3>&-
}

# The dashboard, with TERM=xterm as Git Bash and SSH sessions set it: borders and the
# separator dots as themselves, never as Latin-1 letters; q ends it.
run_in_pane "$clean_env TERM=xterm VARDUNE_SERVER=$server VARDUNE_TOKEN=$token wine $exe http $port"
wait_for_pane "─" "the dashboard's borders"
wait_for_pane " · " "the dashboard's separator dots"
grep -qF "╭" "$work/pane" || fail "dashboard: no rounded corner"
! grep -q 'â\|Â' "$work/pane" || fail "dashboard: UTF-8 drawn as Latin-1 letters"
! grep -qF "is unknown" "$work/pane" || fail "dashboard: refused the terminal type"
no_mangled_text "dashboard"
# Each status class in a colour of its own, as the console shows it: the console's bright
# green, cyan, yellow and red (its terminal library turns the basic colours' numbers into the
# console's, whose red and blue are the other way round; bold makes them bright).
wait_for_pane "Public " "the public URL"
public=$(grep -o 'Public *http://127\.0\.0\.1:[0-9]*' "$work/pane" | grep -o 'http://.*')
for status in 204 301 404 503; do visit "$public" "/status/$status"; done
wait_for_pane "/status/503" "the requests' rows"
tmux -L "$socket" capture-pane -p -e >"$work/styled"
seen=""
for status in 204 301 404 503; do seen+="$(colour_at "/status/$status" "$status") "; done
seen+="$(colour_at "Public " "http://")"
[ "$seen" = "92 96 93 91 96" ] ||
  fail "dashboard: the status classes 2xx 3xx 4xx 5xx and the public URL have the colours \"$seen\", not \"92 96 93 91 96\""
tmux -L "$socket" send-keys q
wait_for_pane "[ended]" "the dashboard after q"

# A resize: the dashboard draws all of itself again at the new size. Wine's console keeps the
# size of the terminal it started in, whatever tmux does afterwards, so a helper on the same
# console resizes the console after tmux has resized the pane, as the window of a Windows
# console does when a person drags it.
resizer="$(dirname "$exe")/console_resizer.exe"
[ -f "$resizer" ] || fail "no $resizer: build the test helpers first"
request_win=$(windows_path "$work/resize")
run_in_pane "$clean_env TERM=xterm VARDUNE_SERVER=$server VARDUNE_TOKEN=$token wine $resizer '$request_win' '\"$exe_win\" http $port'"
wait_for_pane " · " "the dashboard before the resize"
# Resizes the pane and the console to $1 columns and $2 rows, then waits up to 20 s for the
# whole dashboard at that size: the tunnel panel's top edge on the third line, the key help on
# the last, and no line wider than the pane (a frame drawn for the old width wraps).
resize_and_expect_frame() {
  tmux -L "$socket" set-option -g window-size manual >/dev/null
  tmux -L "$socket" resize-window -x "$1" -y "$2"
  echo "$1 $2" >"$work/resize.new" && mv "$work/resize.new" "$work/resize"
  for _ in $(seq 200); do
    tmux -L "$socket" capture-pane -p >"$work/pane" 2>/dev/null || true
    if sed -n 3p "$work/pane" | grep -q '^ ╭ Tunnel ─.*╮$' && sed -n "${2}p" "$work/pane" | grep -q '^ q quit' &&
      [ "$(LC_ALL=C.UTF-8 wc -L <"$work/pane")" -le "$1" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the dashboard was not drawn whole at $1 x $2 after the resize"
}
resize_and_expect_frame 80 30
resize_and_expect_frame 100 40
no_mangled_text "dashboard after resizes"
tmux -L "$socket" send-keys q
wait_for_pane "[ended]" "the resized dashboard after q"
echo "PASS"
