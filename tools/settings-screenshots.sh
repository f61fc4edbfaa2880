#!/usr/bin/env bash
# Screenshots of every settings tab and onboarding step, drawn on a private Xvfb desktop in the
# light appearance and in the dark one (a desktop that asks for dark through GTK_THEME), written to
# <output folder>/light and <output folder>/dark:
#   tools/settings-screenshots.sh <build folder> <output folder>
set -euo pipefail
build="$(readlink -f "$1")"
out="$(mkdir -p "$2" && readlink -f "$2")"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
for theme in light dark; do
  mkdir -p "$out/$theme"
  gtk_theme=""
  [[ "$theme" == dark ]] && gtk_theme="Adwaita:dark"
  GTK_THEME="$gtk_theme" QT_QPA_PLATFORM=xcb MURMLY_SCREENSHOT_DIR="$out/$theme" "$here/with-desktop.sh" \
    "$build/tests/Murmly/Views/Settings/murmly_settings_unit" --gtest_filter='SettingsWindow.*'
  GTK_THEME="$gtk_theme" QT_QPA_PLATFORM=xcb MURMLY_SCREENSHOT_DIR="$out/$theme" "$here/with-desktop.sh" \
    "$build/tests/Murmly/Views/Onboarding/murmly_onboarding_unit" --gtest_filter='Onboarding.StepsFlow*:Onboarding.Offline*'
  GTK_THEME="$gtk_theme" MURMLY_SCREENSHOT_DIR="$out/$theme" "$here/with-desktop.sh" \
    "$build/tests/Murmly/Views/Onboarding/murmly_onboarding_integration" --gtest_filter='OnboardingWindow.TheKeyStatusLine*'
  ls "$out/$theme"/settings-*.png "$out/$theme"/onboarding-*.png
done
