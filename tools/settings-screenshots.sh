#!/usr/bin/env bash
# Screenshots of every settings tab and onboarding step, drawn on a private Xvfb desktop:
#   tools/settings-screenshots.sh <build folder> <output folder>
set -euo pipefail
build="$(readlink -f "$1")"
out="$(mkdir -p "$2" && readlink -f "$2")"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
QT_QPA_PLATFORM=xcb MURMLY_SCREENSHOT_DIR="$out" "$here/with-desktop.sh" \
  "$build/tests/Murmly/Views/Settings/murmly_settings_unit" --gtest_filter='SettingsWindow.*'
ls "$out"/settings-*.png
QT_QPA_PLATFORM=xcb MURMLY_SCREENSHOT_DIR="$out" "$here/with-desktop.sh" \
  "$build/tests/Murmly/Views/Onboarding/murmly_onboarding_unit" --gtest_filter='Onboarding.StepsFlow*:Onboarding.Offline*'
ls "$out"/onboarding-*.png
