#!/usr/bin/env bash
# Installs what is missing, builds vesk and the desktop app Vesk beside it,
# and runs vesk (the service, in the foreground).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh service
build=${VESK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vesk Vesk
if [ "$#" -eq 0 ]; then set -- serve; fi
exec "$build/vesk" "$@"
