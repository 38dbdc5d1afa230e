# shellcheck shell=bash
# Sourced by the scripts of this folder, after `set -euo pipefail` and with $exe (vardune.exe) and
# $native (a Linux build folder) set. Gives a scratch folder $work, removed on exit together with
# the background programs listed in $pids, and starts the test relay and a local web service
# natively. Each script defines its own fail(), which shows what it has to show and exits.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first line of a background program's output, waited for up to 20 s.
first_line() {
  for _ in $(seq 200); do
    [ -s "$1" ] && { head -n 1 "$1"; return; }
    sleep 0.1
  done
  fail "$2 did not start"
}

# Starts the test relay, which takes the device token $1 and answers who is signed in (the
# dashboard asks), and the local web service; $server is then the relay's URL and $port the
# service's port.
start_relay_and_service() {
  "$native/fake_relay" --print-url --quiet --token "$1" --whoami ada \
    >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)
  "$native/hello_http" >"$work/hello.out" 2>"$work/hello.err" &
  pids+=($!)
  server=$(first_line "$work/relay.out" "the test relay")
  port=$(first_line "$work/hello.out" "the local web service")
}

# A scratch %APPDATA% under $work: $appdata is its Windows path, and $exe_win that of $exe. wine
# sets APPDATA from its own profile whatever the Linux environment says, so the scripts hand the
# folder over inside wine, by cmd.
scratch_appdata() {
  mkdir -p "$work/appdata"
  appdata=$(windows_path "$work/appdata")
  exe_win=$(windows_path "$(realpath "$exe")")
}

# The Windows path of a Linux one. A full run once ended the console script here at once and
# without a word (winepath's message went to /dev/null then): winepath is tried three times, and
# its last message is shown.
windows_path() {
  local tries
  for tries in 1 2 3; do
    winepath -w "$1" 2>"$work/winepath.err" && return
    sleep 1
  done
  fail "winepath could not name $1 for Windows: $(cat "$work/winepath.err")"
}
