#!/usr/bin/env bash
# Draws the menu-bar window, the history window and the status pill under a private Xvfb desktop
# and writes PNG files to the given folder (default: build/screenshots), for a look at the layout:
#   tools/screenshots.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/screenshots}")"
cmake --build "$build" --target murmly_screenshots
QT_QPA_PLATFORM=xcb "$root/tools/with-desktop.sh" "$build/tools/murmly-screenshots/murmly_screenshots" "$out"
