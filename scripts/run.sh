#!/usr/bin/env bash
# Sets everything up, builds, starts the substitute statistics service on 127.0.0.1:3000 and then
# the application. ORVANE_SERVICE=production builds against the production service instead.
# Without a display, the window opens on a virtual one (Xvfb); see README.
# Builds only the executable, and prints one line per set-up or build stage that has work to do:
# a second run starts the window without a word of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

service_pid=""
xvfb_pid=""
app_pid=""
cleanup() {
  # A background command ignores Ctrl-C in a script: the window is closed here.
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ "${ORVANE_SERVICE:-local}" = "production" ]; then
  scripts/build.sh production zor_auto_uploader
  binary=build-production/zor_auto_uploader
else
  scripts/build.sh local zor_auto_uploader
  binary=build/zor_auto_uploader
  if ! (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
    # It announces its own address; the Steam sign-in page is /api/steam/login?desktop=1.
    node service/src/main.js &
    service_pid=$!
  fi
fi

if [ -z "${DISPLAY:-}" ]; then
  display=":${ORVANE_XVFB_DISPLAY:-99}"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp &
  xvfb_pid=$!
  export DISPLAY="$display" NO_AT_BRIDGE=1
  export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent}"
  sleep 0.5
fi

"$binary" &
app_pid=$!
if [ -n "$xvfb_pid" ]; then
  echo "no display: running on Xvfb $DISPLAY (screenshot: import -display $DISPLAY -window root shot.png)"
fi
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
