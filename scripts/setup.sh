#!/usr/bin/env bash
# Installs every Debian package that building and testing Vesk needs.
# Idempotent and quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libsqlite3-dev libre2-dev libfmt-dev
  libcurl4-openssl-dev zlib1g-dev
  python3 python3-cryptography
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
