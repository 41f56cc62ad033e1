#!/usr/bin/env bash
# Builds and runs every test. With --sanitize: AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, in the build the fuzz targets share, see
# asan_build.sh); with --tsan: ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/ccache_env.sh
source scripts/asan_build.sh
build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()  # everything; sanitizer builds only the test programs and what they run
case "${1:-}" in
  --sanitize) build=$asan_build; flags=("${asan_flags[@]}"); targets=(--target zv_tests) ;;
  --tsan) build=build-tsan; flags+=(-DZV_TSAN=ON -DZV_BENCH=OFF); targets=(--target zv_tests) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja -DZV_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$build" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
