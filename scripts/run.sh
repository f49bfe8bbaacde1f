#!/usr/bin/env bash
# Sets everything up, builds, starts the substitute statistics service on 127.0.0.1:3000 and then
# the application. ORVANE_SERVICE=production builds against the production service instead.
# Without a display, the window opens on a virtual one (Xvfb); see README.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

service_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ "${ORVANE_SERVICE:-local}" = "production" ]; then
  scripts/build.sh production
  binary=build-production/zor_auto_uploader
else
  scripts/build.sh local
  binary=build/zor_auto_uploader
  if ! (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
    node service/src/main.js &
    service_pid=$!
    echo "substitute service: http://127.0.0.1:3000 (Steam sign-in page: /api/steam/login?desktop=1)"
  fi
fi

if [ -z "${DISPLAY:-}" ]; then
  display=":${ORVANE_XVFB_DISPLAY:-99}"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp &
  xvfb_pid=$!
  export DISPLAY="$display" NO_AT_BRIDGE=1
  export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent}"
  echo "no display: running on Xvfb $display (screenshot: import -display $display -window root shot.png)"
  sleep 0.5
fi

"$binary"
