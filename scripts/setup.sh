#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages and the locked npm packages.
# Idempotent and quiet when there is nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev libgtest-dev libsecret-1-dev
  ca-certificates xvfb xauth webkit2gtk-driver imagemagick openssl ccache
  # The end-to-end keyring journeys: a private bus with a real Secret Service.
  dbus-daemon gnome-keyring libsecret-tools
  # The Debian package and its checks (scripts/package.sh), and the installed-package test.
  dpkg-dev lintian devscripts appstream desktop-file-utils x11-utils inotify-tools
  # The web process sandbox, and synthesised drags in the end-to-end tests.
  bubblewrap xdg-dbus-proxy xdotool
  # Copy in the context menu is read back from the clipboard; the Wayland journey runs in weston;
  # a screen reader's view of the window is read over AT-SPI, on an accessibility bus of the
  # test's own.
  xclip weston libatspi2.0-dev at-spi2-core
)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing packages… (${missing[*]})"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Waits for another apt run (an unattended upgrade, a second checkout) instead of failing.
  wait_lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${wait_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait_lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20 and npm are required" >&2
  exit 1
fi

# Reinstall only when the lockfile changed since the last install.
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  echo "setup: installing npm packages…"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
