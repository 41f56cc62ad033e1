#!/usr/bin/env bash
# clang-format check and a small clang-tidy set over the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
cmake -S . -B build -G Ninja -DZV_WERROR=ON >/dev/null
git ls-files '*.cpp' | grep -v '^fuzz/' \
  | xargs -P "$(nproc)" -n 8 clang-tidy -p build --quiet 2>/dev/null \
  | { grep -E 'warning:|error:' || true; } > build/tidy.txt
if [ -s build/tidy.txt ]; then cat build/tidy.txt; exit 1; fi
echo "lint ok"
