#!/usr/bin/env bash
# Builds and runs every test. With --sanitize: AddressSanitizer and
# UndefinedBehaviorSanitizer; with --tsan: ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/ccache_env.sh
build=build
flags=(-DZV_WERROR=ON)
targets=()  # everything; sanitizer builds only the test programs and what they run
case "${1:-}" in
  --sanitize) build=build-asan; flags+=(-DZV_SANITIZE=ON -DZV_BENCH=OFF); targets=(--target zv_tests) ;;
  --tsan) build=build-tsan; flags+=(-DZV_TSAN=ON -DZV_BENCH=OFF); targets=(--target zv_tests) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$build" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
