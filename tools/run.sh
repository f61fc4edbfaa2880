#!/usr/bin/env bash
# Installs what is needed, builds Murmly and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"

# Murmly belongs to the desktop user: as root it would keep its settings in /root and find no
# session keyring. The install step asks for sudo itself.
if [[ $(id -u) -eq 0 && -n "${SUDO_USER:-}" ]]; then
  echo "run.sh: run it as yourself, without sudo; it asks for sudo only to install packages" >&2
  exit 1
fi
"$root/tools/install-deps.sh" --app
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)" --target murmly
# The application menu entry and icon, for this user (replaced at every start, so they follow
# the build folder).
"$build/Murmly/murmly" --install-launcher
exec "$build/Murmly/murmly" "$@"
