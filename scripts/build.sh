#!/usr/bin/env bash
# Builds the interface and the native executable.
#   scripts/build.sh            -> build/      (release; talks to the substitute service on 127.0.0.1:3000)
#   scripts/build.sh test       -> build-test/ (WebDriver automation compiled in, for the test suite)
#   scripts/build.sh production -> build-production/ (talks to the production service)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-local}"

case "$flavour" in
  local) dir=build; dist=ui/dist; origin="http://127.0.0.1:3000"; automation=OFF ;;
  test) dir=build-test; dist=ui/dist; origin="http://127.0.0.1:3000"; automation=ON ;;
  production) dir=build-production; dist=ui/dist-production; origin=""; automation=OFF ;;
  *) echo "usage: scripts/build.sh [local|test|production]" >&2; exit 2 ;;
esac

(
  cd ui
  VITE_SERVICE_ORIGIN="$origin" npx tsc --noEmit -p .
  VITE_SERVICE_ORIGIN="$origin" npx vite build --logLevel error --outDir "../$dist" --emptyOutDir
)

# ccache, when present, shares compiled objects between flavours and checkouts.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Configured every time (quick when nothing changed) so a changed flavour setting is never stale.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DZOR_AUTOMATION="$automation" -DZOR_UI_DIST="$PWD/$dist" \
  -DZOR_SERVICE_ORIGIN="${origin:-https://stats.orvane.gg}" >/dev/null
ninja -C "$dir" --quiet
