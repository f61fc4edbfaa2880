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
# Unity batches (cmake/MurmlyLibrary.cmake) put several files of a target into one translation unit;
# two files that define one helper name at file scope compile alone but not together. Such a clash
# must not fail the run: ninja goes on past failures (-k 0), and the targets whose batches failed
# are then built file by file. A real compile error fails the second build too.
log="$build/build-output.log"
if ! cmake --build "$build" -j"$jobs" -- -k 0 2>&1 | tee "$log"; then
  failed="$(sed -nE 's|^FAILED: .*CMakeFiles/([^/]+)\.dir/Unity/.*|\1|p' "$log" | sort -u | paste -sd';')"
  if [[ -z "$failed" ]]; then
    exit 1
  fi
  echo "test.sh: unity batches of $failed do not compile together; building these targets file by file" >&2
  cmake -S "$root" -B "$build" -DMURMLY_UNITY_BUILD_EXCLUDE="$failed"
  cmake --build "$build" -j"$jobs"
fi
# Each changed source that the build compiles in a unity batch also compiles on its own (a batch
# hides an include that a file forgets, and the file-by-file build above would then fail): the
# sources changed since the last sweep of every file recorded in tools/standalone/swept-commit (or
# since this build's last passing run after it), and those that include a changed header.
python3 "$root/tools/standalone/check-standalone.py" "$build" --jobs "$jobs"

env -u DISPLAY -u WAYLAND_DISPLAY \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" -LE 'integration|sway|gnome|kde'
# The suites whose kernels are chosen by processor features run once more capped to AVX2, as on
# most desktop processors: no AVX-512 instruction runs and products are fp32. OpenBLAS chooses its
# kernels as it loads, before any code of ours runs, so it is named its AVX2 ones beside the cap.
env -u DISPLAY -u WAYLAND_DISPLAY MURMLY_CPU=avx2 OPENBLAS_CORETYPE=Haswell \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" -L kernels -LE 'integration|sway|gnome|kde'
"$root/tools/with-desktop.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -L integration
# Murmly on a real wlroots compositor: Sway, headless, with XWayland, a native terminal (foot)
# and an X11 one (xterm); Sway runs as an unprivileged account of its own under root.
"$root/tools/with-desktop.sh" --desktop=sway \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -L sway
# The cases that need a real Wayland compositor and its portals start their own test desktop
# (tools/with-desktop.sh --desktop=NAME), one label each.
ctest --test-dir "$build" --output-on-failure --timeout 600 -L 'gnome|kde'
