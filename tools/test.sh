#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# Unit tests run in parallel, away from any desktop the caller has; tests that share the private
# desktop (X display, sound server, keyring, clipboard) run one at a time inside it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs"

env -u DISPLAY -u WAYLAND_DISPLAY \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" -LE integration
# Sound played into the sound server reaches a recording at an arbitrary sample offset, and a few
# rare offsets make the fixture recogniser hear a syllable twice: only the end-to-end dictations
# through the Parakeet fixture get one more run when they fail.
offset_sensitive='^DictationRoadTest\.(PushToTalk|Toggle)WithParakeet$'
"$root/tools/with-desktop.sh" bash -c '
  status=0
  ctest --test-dir "$1" --output-on-failure --timeout 300 -L integration -E "$2" || status=1
  ctest --test-dir "$1" --output-on-failure --timeout 300 -L integration -R "$2" --repeat until-pass:2 || status=1
  exit "$status"
' with-desktop "$build" "$offset_sensitive"
