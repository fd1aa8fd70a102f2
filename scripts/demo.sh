#!/usr/bin/env bash
# Tries the client against the bundled authentication server, all on loopback.
#
#   scripts/demo.sh <builddir>      (./dev run calls it with build/release)
#
# Starts <builddir>/tools/portal-server/portal-server on a free 127.0.0.x
# address with its captive-portal gateway, points the client's discovery
# probes at it, and starts <builddir>/src/rozivoveru. The client finds the
# server by itself; log in with the demo account. The client's settings live
# in <builddir>/demo-home, not in your own profile. The server stops when the
# client ends (tray menu "Quit").
set -euo pipefail

BUILD="${1:?usage: $0 <builddir>}"
BUILD="$(cd "$BUILD" && pwd)"
SERVER="$BUILD/tools/portal-server/portal-server"
CLIENT="$BUILD/src/rozivoveru"
for f in "$SERVER" "$CLIENT"; do
  [ -x "$f" ] || { echo "missing: $f (build first)" >&2; exit 1; }
done

PORT=8080
WORK="$BUILD/demo-home"
mkdir -p "$WORK"
SERVER_PID=""
XVFB_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The first loopback address whose ports (portal, 8090, 3335) are free.
ADDR=""
for n in $(seq 77 96); do
  a="127.0.0.$n"
  log="$WORK/server-$a.log"
  "$SERVER" --addr "$a" --portal-port "$PORT" --gateway --gateway-port "$PORT" \
    --control-token-file "$WORK/control-token" --scenario '{"routes":{"probe":{"delay_ms":1500}}}' >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    if grep -q "listening" "$log" 2>/dev/null; then break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null && grep -q "listening" "$log"; then
    ADDR="$a"; SERVER_PID="$pid"; break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[ -n "$ADDR" ] || { echo "no free loopback address for the demo server" >&2; exit 1; }

# Discovery asks these instead of the Internet; the gateway answers with a
# redirect to its portal page, from which the client reads the server.
export ROZ_PROBE_CONNECTTEST_URL="http://$ADDR:$PORT/connecttest.txt"
export ROZ_PROBE_WEBSITE_URL="http://$ADDR:$PORT/"
export ROZ_PROBE_FIXED_URL="http://$ADDR:$PORT"
# Settings and downloaded branding in the demo's own directory.
unset LOCALAPPDATA APPDATA USERPROFILE
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"

if [ -z "${DISPLAY:-}" ]; then
  for d in $(seq 90 120); do
    [ -e "/tmp/.X$d-lock" ] && continue
    Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    sleep 1
    if kill -0 "$XVFB_PID" 2>/dev/null; then export DISPLAY=":$d"; break; fi
    XVFB_PID=""
  done
  [ -n "${DISPLAY:-}" ] || { echo "no display and Xvfb did not start" >&2; exit 1; }
  echo "== DISPLAY was empty: started Xvfb on $DISPLAY (the window is drawn there, not on a screen)"
  echo "   look at it with: DISPLAY=$DISPLAY import -window root shot.png"
fi

cat <<EOF
== demo server on $ADDR (portal port $PORT, side port 8090, heartbeats on UDP 3335)
   account:  demo
   password: demo123
== how to log in
   The client finds the server by itself (server field $ADDR:$PORT). Type the
   account and the password, press 登录: the dot turns green and shows 已连接.
   注销 logs off. Closing the window hides it; the tray menu "显示主界面" brings it
   back and "Quit" ends the client (and this demo).
   Server log: $WORK/server-$ADDR.log
EOF

set +e
"$CLIENT"
status=$?
set -e
echo "== client ended (status $status); stopping the demo server"
exit "$status"
