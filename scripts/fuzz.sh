#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, in the sanitizer suite's build
# (build-asan, see asan_build.sh: after test.sh --sanitize only the targets'
# own sources are compiled), and runs each over its seed corpus for a bounded
# time: seconds per target (default 20), so that CI stays well inside its
# budget whatever the number of targets. Prints each target's executions and
# coverage; fails on the first crash, leak, time-out or undefined behaviour,
# leaving the reproducer under build-asan/fuzz-artifacts/.
#
# Long runs (reported in notes, not in CI):
#   build-asan/fuzz/<name>_fuzz -max_total_time=600 -print_final_stats=1 <work dir> fuzz/corpus/<name>
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds="${1:-20}"
jobs="${ZV_JOBS:-$(nproc)}"
source scripts/ccache_env.sh
source scripts/asan_build.sh
out=$asan_build
cmake -S . -B "$out" -G Ninja -DZV_WERROR=ON "${asan_flags[@]}" >/dev/null
shopt -s nullglob
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$out" -j "$jobs" --target "${targets[@]}"
for name in "${targets[@]}"; do
  corpus="fuzz/corpus/${name%_fuzz}"
  work="$out/fuzz-corpus-run/${name%_fuzz}"
  artifacts="$out/fuzz-artifacts/${name%_fuzz}/"
  mkdir -p "$work"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")
  status=0
  "$out/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$work" "${seeds[@]}" > "$out/fuzz/$name.log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz/$name.log")
  final=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/fuzz/$name.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  echo "$name: ${execs:-0} executions in ${seconds}s (${final:-no final line})"
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    tail -n 60 "$out/fuzz/$name.log"
    echo "fuzzer $name failed (exit $status); artifacts in $artifacts"
    exit 1
  fi
done
