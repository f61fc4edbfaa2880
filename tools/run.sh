#!/usr/bin/env bash
# Installs what is needed, builds Murmly and starts it:
#   tools/run.sh [--parakeet-model <folder or archive>] [murmly arguments]
# Without --parakeet-model, Murmly fetches the Parakeet speech model (about 640 MB) at its first
# start. With it, the given copy of the model (the folder "parakeet-tdt-0.6b-v3-coreml" holding
# Encoder.mlmodelc and the other models, or a .tar/.tar.gz/.zip archive of it) is built in as the
# shipped model and installed from there instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MURMLY_BUILD_DIR:-$root/build}"

# Murmly belongs to the desktop user: as root it would keep its settings in /root and find no
# session keyring. The install step asks for sudo itself.
if [[ $(id -u) -eq 0 && -n "${SUDO_USER:-}" ]]; then
  echo "run.sh: run it as yourself, without sudo; it asks for sudo only to install packages" >&2
  exit 1
fi
model_option=()
if [[ "${1:-}" == "--parakeet-model" ]]; then
  source="$(realpath "${2:?run.sh: --parakeet-model needs a folder or an archive}")"
  shift 2
  if [[ -f "$source" ]]; then
    unpacked="$build/parakeet-model"
    rm -rf "$unpacked" && mkdir -p "$unpacked"
    case "$source" in
      *.zip) unzip -q "$source" -d "$unpacked" ;;
      *) tar -xf "$source" -C "$unpacked" ;;
    esac
    source="$unpacked"
  fi
  # The model folder is the one that holds the encoder, wherever the archive put it.
  encoder="$(find "$source" -maxdepth 3 -type d -name Encoder.mlmodelc -print -quit)"
  if [[ -z "$encoder" ]]; then
    echo "run.sh: no Encoder.mlmodelc in $source; is it the Parakeet Core ML model folder?" >&2
    exit 1
  fi
  model_option=(-DMURMLY_PARAKEET_MODEL_DIR="$(dirname "$encoder")")
fi
"$root/tools/install-deps.sh" --app
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${model_option[@]}"
cmake --build "$build" -j"$(nproc)" --target murmly
# The application menu entry and icon, for this user (replaced at every start, so they follow
# the build folder).
"$build/Murmly/murmly" --install-launcher
exec "$build/Murmly/murmly" "$@"
