#!/usr/bin/env bash
# Draws the menu-bar window (also while the speech model is missing, downloading or offline, and
# its error alert; as the tray's popup and as a normal window), the history window and the status
# pill under a private Xvfb desktop, in the light appearance and in the dark one (a desktop that
# asks for dark through GTK_THEME), and writes PNG files to <output folder>/light and
# <output folder>/dark (default: build/screenshots), for a look at the layout:
#   tools/screenshots.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/screenshots}")"
cmake --build "$build" --target murmly_screenshots murmly_views_integration
QT_QPA_PLATFORM=xcb "$root/tools/with-desktop.sh" "$build/tools/murmly-screenshots/murmly_screenshots" "$out/light"
GTK_THEME=Adwaita:dark QT_QPA_PLATFORM=xcb "$root/tools/with-desktop.sh" "$build/tools/murmly-screenshots/murmly_screenshots" "$out/dark"
# The menu window as the tray's popup and as a normal window, with its error alert, on a desktop
# with a window manager (title bars, stacking): alert-over-*.png.
MURMLY_SCREENSHOT_DIR="$out/light" "$root/tools/with-desktop.sh" "$build/tests/Murmly/Views/murmly_views_integration" \
  --gtest_filter='AlertStacking.*'
GTK_THEME=Adwaita:dark MURMLY_SCREENSHOT_DIR="$out/dark" "$root/tools/with-desktop.sh" \
  "$build/tests/Murmly/Views/murmly_views_integration" --gtest_filter='AlertStacking.*'
