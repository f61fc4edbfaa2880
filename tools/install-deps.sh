#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, by default, testing) Murmly needs.
# Idempotent: packages already present are left as they are, and nothing already installed is
# ever removed (apt refuses instead: the tests' PulseAudio conflicts with a PipeWire desktop).
#   --app     only what building and running Murmly needs (not the tests' private desktop)
#   --tools   also the Python references (numpy, torch, protobuf, SciPy, fastcluster) and the
#             SentencePiece trainer that the fixture generators in tools/
#             use; the build and the tests never need them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$here/debian-packages.txt" "$here/debian-packages-tests.txt")
extra=()
for option in "$@"; do
  case "$option" in
    --app) lists=("$here/debian-packages.txt") ;;
    --tools) extra+=(python3 python3-numpy python3-torch python3-protobuf python3-onnx python3-scipy python3-fastcluster sentencepiece espeak-ng) ;;
    *) echo "install-deps: unknown option $option (use --app or --tools)" >&2; exit 2 ;;
  esac
done
mapfile -t packages < <(grep -hvE '^\s*(#|$)' "${lists[@]}")
packages+=("${extra[@]}")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
echo "install-deps: installed ${#missing[@]} packages"
