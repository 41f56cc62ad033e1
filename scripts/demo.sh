#!/usr/bin/env bash
# Builds the stack and runs the end-to-end demo against the virtual reader.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_WERROR=ON >/dev/null
cmake --build build --target zvfp ZerinFpDriverUmdf
export ZV_SYSTEM_ROOT="${ZV_SYSTEM_ROOT:-$PWD/build/zvroot}"
./build/tools/zvfp/zvfp demo "$@"
