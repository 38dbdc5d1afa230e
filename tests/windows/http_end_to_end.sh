#!/usr/bin/env bash
# The Windows build published end to end: `vardune.exe http PORT --plain` runs under wine against
# the test relay and a local web service that run natively, and a visitor fetches the page
# through the public URL the relay handed out. Settings go to a scratch %APPDATA%.
#
#   http_end_to_end.sh VARDUNE_EXE NATIVE_BUILD_DIR
set -euo pipefail
exe=$1
native=$2
source "$(dirname "$0")/native_services.sh"
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}

token=e2e-device-token
start_relay_and_service "$token"

unset VARDUNE_SERVER VARDUNE_TOKEN
scratch_appdata
vardune() { wine cmd /c "set APPDATA=$appdata&& set NO_COLOR=1&& $exe_win $*"; }
vardune config set server-url "$server" >"$work/set.out" 2>&1 || fail "config set server-url"
vardune config set device-token "$token" >>"$work/set.out" 2>&1 || fail "config set device-token"
[ -f "$work/appdata/vardune/config.json" ] || fail "no config.json under %APPDATA%\\vardune"

# The run itself takes the same settings from the environment (wine passes these through), so
# that it is a process of its own that the clean-up can end.
VARDUNE_SERVER=$server VARDUNE_TOKEN=$token NO_COLOR=1 wine "$exe" http "$port" --plain \
  >"$work/vardune.out" 2>"$work/vardune.err" </dev/null &
pids+=($!)
url=""
for _ in $(seq 300); do
  url=$(grep -o -m 1 'http://127\.0\.0\.1:[0-9]*/' "$work/vardune.out" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "vardune.exe did not come online"

# A visitor's request, spoken with bash's own TCP client.
hostport=${url#http://}
hostport=${hostport%/}
exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}"
printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$hostport" >&3
page=$(timeout 20 cat <&3 || true)
exec 3>&-
case $page in
  *"Hello from a service on your machine, reached through the relay."*) echo "vardune.exe served the page through $url" ;;
  *) fail "the visitor got: $page" ;;
esac
