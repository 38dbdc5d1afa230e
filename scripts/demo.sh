#!/usr/bin/env bash
# Shows the main job on one machine: the test relay from tests/support runs on loopback, a
# local web service is published through it with `vardune http --plain`, and a visitor fetches
# the public URL that the relay handed out.
#
#   scripts/demo.sh            publish a small demo web service
#   scripts/demo.sh 8080       publish your own service on port 8080 instead
#   scripts/demo.sh ./site     publish a folder (`vardune serve`)
#   scripts/demo.sh --dashboard   the same with the full-screen dashboard (q quits)
#
# Nothing is written outside a temporary folder: vardune's settings go there too. Needs a build
# (scripts/setup.sh). Stop with Ctrl+C, or pass --once to stop after the visitor's request.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
once=0
dashboard=0
what=""
for arg in "$@"; do
  case $arg in
    --once) once=1 ;;
    --dashboard) dashboard=1 ;;
    *) what=$arg ;;
  esac
done
# A folder is published; a port, host:port or URL goes to `vardune http`; anything else was
# meant as a folder, and is said to be missing (vardune would only call it an invalid target).
if [ -n "$what" ] && [ ! -d "$what" ] && ! [[ $what =~ ^[0-9]+$ || $what == *://* || $what =~ ^[^/]+:[0-9]+$ ]]; then
  [ -e "$what" ] || { echo "demo: the folder $what does not exist" >&2; exit 1; }
  echo "demo: $what is not a folder" >&2
  exit 1
fi
for exe in vardune fake_relay hello_http; do
  [ -x "$build/$exe" ] || { echo "demo: $build/$exe is missing; run scripts/setup.sh first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# First line of a background program's output, waited for up to 10 s.
first_line() {
  for _ in $(seq 100); do
    [ -s "$1" ] && { head -n 1 "$1"; return; }
    sleep 0.1
  done
  echo "demo: $2 did not start" >&2
  exit 1
}

token=demo-device-token
"$build/fake_relay" --print-url --quiet --token "$token" --whoami demo >"$work/relay.out" &
pids+=($!)
server=$(first_line "$work/relay.out" "the test relay")
echo "Test relay on $server"

# A settings folder of the demo's own, linked to that relay, as `vardune login` would leave it.
export XDG_CONFIG_HOME="$work/config" HOME="$work"
unset VARDUNE_SERVER VARDUNE_TOKEN
# The release check stays on loopback too: a refused port, so no update is ever announced.
export VARDUNE_RELEASE_URL=http://127.0.0.1:1
"$build/vardune" config set server-url "$server" >/dev/null
"$build/vardune" config set device-token "$token" >/dev/null

if [ -z "$what" ]; then
  "$build/hello_http" >"$work/hello.out" &
  pids+=($!)
  what=$(first_line "$work/hello.out" "the demo web service")
  echo "Demo web service on 127.0.0.1:$what"
fi
if [ -d "$what" ]; then
  command=(serve "$what")
else
  command=(http "$what")
fi

if [ "$dashboard" = 1 ]; then
  [ -t 1 ] || { echo "demo: --dashboard needs a terminal" >&2; exit 1; }
  echo "\$ vardune ${command[*]}   (visit the Public URL from another terminal; q quits)"
  sleep 2
  "$build/vardune" "${command[@]}" && exit 0 || exit $?
fi
command+=(--plain)

echo "\$ vardune ${command[*]}"
echo
# vardune runs in a process group of its own (set -m), so that the terminal's Ctrl+C reaches
# only this script, which passes it on as vardune's own graceful stop.
set -m
: >"$work/vardune.out"
"$build/vardune" "${command[@]}" >"$work/vardune.out" 2>&1 &
vardune=$!
pids+=($vardune)
tail -n +1 -f --pid="$vardune" "$work/vardune.out" &
shower=$!
trap 'kill -INT "$vardune" 2>/dev/null || true' INT

url=""
for _ in $(seq 100); do
  url=$(grep -o -m 1 'http://127\.0\.0\.1:[0-9]*/' "$work/vardune.out" || true)
  [ -n "$url" ] && break
  kill -0 "$vardune" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  wait "$shower" || true
  echo "demo: vardune did not come online" >&2
  exit 1
fi

sleep 1
echo
echo "A visitor fetches the public URL:"
echo "\$ curl $url"
curl -sS --max-time 10 "$url"
sleep 0.5
echo

if [ "$once" = 1 ]; then
  kill -INT "$vardune"
else
  echo "(vardune keeps running: open $url in a browser, or press Ctrl+C to stop)"
fi
# A Ctrl+C interrupts the wait; wait again until vardune has said goodbye and ended.
while :; do
  wait "$vardune" && status=0 || status=$?
  kill -0 "$vardune" 2>/dev/null || break
done
wait "$shower" 2>/dev/null || true
exit "$status"
