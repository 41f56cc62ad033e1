#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its seed corpus
# for a bounded time (seconds per target, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds="${1:-60}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DZV_FUZZ=ON -DZV_BENCH=OFF >/dev/null
shopt -s nullglob
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
cmake --build build-fuzz --target "${targets[@]}"
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/${name%_fuzz}"
  work="build-fuzz/corpus-run/${name%_fuzz}"
  mkdir -p "$work"
  seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")
  echo "== $name for ${seconds}s"
  artifacts="build-fuzz/artifacts/${name%_fuzz}/"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  status=0
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "${seeds[@]}" > "build-fuzz/$name.log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/$name.log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    tail -n 60 "build-fuzz/$name.log"
    echo "fuzzer $name failed (exit $status); artifacts in $artifacts"
    exit 1
  fi
done
