#!/usr/bin/env bash
# Builds the interface and the native executable.
#   scripts/build.sh            -> build/      (release; talks to the substitute service on 127.0.0.1:3000)
#   scripts/build.sh test       -> build-test/ (WebDriver automation compiled in, for the test suite)
#   scripts/build.sh production -> build-production/ (talks to the production service; hardened
#                                  with Debian's build flags, as packaged by scripts/package.sh)
# Further arguments name the ninja targets to build (default: all, tests included).
# One line per stage that has work to do; nothing when everything is up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-local}"
targets=("${@:2}")

case "$flavour" in
  local) dir=build; dist=ui/dist; origin="http://127.0.0.1:3000"; automation=OFF ;;
  test) dir=build-test; dist=ui/dist; origin="http://127.0.0.1:3000"; automation=ON ;;
  production) dir=build-production; dist=ui/dist-production; origin=""; automation=OFF ;;
  *) echo "usage: scripts/build.sh [local|test|production] [ninja target...]" >&2; exit 2 ;;
esac

# The interface is rebuilt when any of its inputs is newer than the last build for this origin.
# (The stamp lives beside the output folder: everything inside it is embedded in the executable.)
stamp="$dist.stamp"
ui_stale() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$origin" ] || return 0
  [ -n "$(find ui package-lock.json -path ui/node_modules -prune -o -path "ui/dist*" -prune \
    -o -type f -newer "$stamp" -print -quit)" ]
}
if ui_stale; then
  echo "build: interface…"
  (
    cd ui
    VITE_SERVICE_ORIGIN="$origin" npx tsc --noEmit -p .
    VITE_SERVICE_ORIGIN="$origin" npx vite build --logLevel error --outDir "../$dist" --emptyOutDir
  )
  printf '%s' "$origin" >"$stamp"
fi

# ccache, when present, shares compiled objects between flavours and checkouts.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The production build is compiled the way Debian builds its packages: fortified, strong stack
# protector, full RELRO with immediate binding, position independent; linked as needed so the
# package depends only on libraries the executable really uses.
# Stack clash protection and, on x86, control-flow protection are what newer Debian releases add
# to hardening=+all (Debian 12's start files lack the control-flow marking, see package.sh).
flags=()
if [ "$flavour" = production ]; then
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  extra="-fstack-clash-protection"
  case "$(dpkg --print-architecture)" in amd64 | i386) extra+=" -fcf-protection" ;; esac
  flags=(-DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS $extra" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS $extra"
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS -Wl,--as-needed")
fi

announced=false
if [ ! -f "$dir/build.ninja" ]; then
  echo "build: native…"
  announced=true
fi
# Configured every time (quick when nothing changed) so a changed flavour setting is never stale.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${flags[@]}" \
  -DZOR_AUTOMATION="$automation" -DZOR_UI_DIST="$PWD/$dist" \
  -DZOR_SERVICE_ORIGIN="${origin:-https://stats.orvane.gg}" >/dev/null
# Ninja's progress lines are dropped; the first step that does real work announces the stage.
# (The check of globbed folders runs every time and is not work.) Compiler output passes through.
NINJA_STATUS='@@step ' ninja -C "$dir" "${targets[@]}" | while IFS= read -r line; do
  case "$line" in
    "@@step Re-checking globbed directories"* | "ninja: no work to do." | "ninja: Entering directory"*) ;;
    "@@step "*)
      $announced || echo "build: native…"
      announced=true
      ;;
    *) printf '%s\n' "$line" ;;
  esac
done
