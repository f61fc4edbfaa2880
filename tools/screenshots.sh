#!/usr/bin/env bash
# Draws the menu-bar window (also while the speech model is missing, downloading or offline, and
# its error alert), the history window and the status pill under a private Xvfb desktop, in a
# the light appearance and the dark one (a desktop that asks for dark through GTK_THEME), and writes PNG files to <output folder>/light and <output folder>/dark
# (default: build/screenshots), for a look at the layout:
#   tools/screenshots.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/screenshots}")"
cmake --build "$build" --target murmly_screenshots
QT_QPA_PLATFORM=xcb "$root/tools/with-desktop.sh" "$build/tools/murmly-screenshots/murmly_screenshots" "$out/light"
GTK_THEME=Adwaita:dark QT_QPA_PLATFORM=xcb "$root/tools/with-desktop.sh" "$build/tools/murmly-screenshots/murmly_screenshots" "$out/dark"
