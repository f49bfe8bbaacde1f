#!/usr/bin/env bash
# Starts the installed uploader the way its menu entry does and records what the window shows.
# Runs inside fresh network and mount namespaces (see installed-package.test.mjs): the source
# and build tree are hidden behind an empty folder, so the program can use nothing from them.
#   probe-installed.sh <source tree> <output folder> <command>
set -euo pipefail
tree="$1" out="$2" command="$3"
trap 'echo "probe: line $LINENO failed" >>"$out/error"' ERR

ip link set lo up
mount -t tmpfs -o size=1m,mode=0755 hidden "$tree"
cd /
if [ -e "$tree/CMakeLists.txt" ]; then
  echo "the source tree is still visible" >"$out/error"
  exit 1
fi

home="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

# A Steam library holding the game's prefix: the interface asks the native side for the replay
# folder once its views are up, and that read of the library list is the sign that it loaded.
steamapps="$home/.local/share/Steam/steamapps"
mkdir -p "$steamapps/compatdata/3300770/pfx/drive_c/users/steamuser/AppData/Local/Zor/Saved/Demos"
printf '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' "$home/.local/share/Steam" \
  >"$steamapps/libraryfolders.vdf"
inotifywait -q -m -e open --format '%f' "$steamapps" >"$out/opened" 2>/dev/null &
pids+=($!)

exec 3>"$out/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
display=":$(cat "$out/display")"

# Only what a desktop session would give it; no variable points into the source tree.
env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$display" LANG=C.UTF-8 \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1 \
  $command >"$out/app.log" 2>&1 &
app=$!
pids+=("$app")

window=""
for _ in $(seq 600); do
  window="$(DISPLAY="$display" xwininfo -root -tree 2>/dev/null |
    awk '/"Orvane - AutoUploader"/ { print $1; exit }')" || true
  [ -n "$window" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "no window appeared" >"$out/error"
  exit 1
fi
for _ in $(seq 900); do
  grep -qx libraryfolders.vdf "$out/opened" && break
  sleep 0.1
done
# The views paint a moment after they ask for the folder, later on a busy machine: the window is
# captured every half second until three captures in a row agree (at most 30 s).
shot() { DISPLAY="$display" /usr/bin/import -window "$window" "$1"; }
shot "$out/window.png"
same=0
for _ in $(seq 60); do
  sleep 0.5
  shot "$out/next.png"
  if [ "$(/usr/bin/compare -metric AE "$out/window.png" "$out/next.png" null: 2>&1)" = 0 ]; then
    same=$((same + 1))
    [ "$same" -ge 2 ] && break
  else
    same=0
    mv "$out/next.png" "$out/window.png"
  fi
done
DISPLAY="$display" xprop -id "$window" WM_CLASS WM_NAME _NET_WM_NAME >"$out/xprop"
DISPLAY="$display" xprop -len 100000000 -id "$window" -notype -f _NET_WM_ICON 32c _NET_WM_ICON >"$out/icon"
DISPLAY="$display" xwininfo -id "$window" >"$out/xwininfo"
/usr/bin/convert "$out/window.png" -format '%k' info: >"$out/colours"
readlink "/proc/$app/exe" >"$out/exe" || true
if kill -0 "$app" 2>/dev/null; then echo running >"$out/state"; else echo ended >"$out/state"; fi
