#!/usr/bin/env bash
# Builds a Release test flavour of the application and the benchmark helpers (build-bench/), then
# measures every figure against its baseline in the same run and prints one table.
# Not part of the test run. BENCH_RUNS=N sets the number of runs per figure (default 5);
# BENCH_ONLY=startup,bridge,upload,pass,idle,size (any of them; "page" for the four in-page ones)
# runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
export NO_COLOR=1

scripts/setup.sh
dist="$PWD/build-bench-dist"
(
  cd ui
  VITE_SERVICE_ORIGIN=http://127.0.0.1:3000 npx vite build --logLevel error --outDir "$dist" --emptyOutDir
  VITE_SERVICE_ORIGIN=http://127.0.0.1:3000 npx vite build --config ../bench/page/vite.config.mjs \
    --outDir ../build-bench/page
)
if [ ! -f build-bench/build.ninja ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_AUTOMATION=ON \
    -DZOR_BUILD_TESTS=OFF -DZOR_UI_DIST="$dist" -DZOR_SERVICE_ORIGIN=http://127.0.0.1:3000 >/dev/null
fi
ninja -C build-bench --quiet zor_auto_uploader
if [ ! -f build-bench/helpers/build.ninja ]; then
  cmake -S bench -B build-bench/helpers -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C build-bench/helpers --quiet

# A network namespace of its own (the test interface's service port is fixed) and a display of
# its own; both end with the run.
body='
set -euo pipefail
ip link set lo up
for n in $(seq 120 199); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
xvfb=$!
trap "kill $xvfb 2>/dev/null || true" EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
DISPLAY=":$n" node bench/run.mjs build-bench build-bench/helpers build-bench-dist build-bench/page/bench-core.js
'
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO unshare --net --fork bash -c "$body"
