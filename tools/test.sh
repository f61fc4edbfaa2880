#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# Unit tests run in parallel; tests that share the private desktop (X display, sound server,
# keyring, clipboard) run one at a time inside it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs"

ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" -LE integration
# Sound played into the sound server reaches a recording at an arbitrary sample offset, and a few
# rare offsets make the fixture recogniser hear a syllable twice: a desktop test that fails gets one
# more run before it counts as failed.
"$root/tools/with-desktop.sh" ctest --test-dir "$build" --output-on-failure --timeout 300 --repeat until-pass:2 -L integration
