#!/usr/bin/env bash
# clang-format check and a small clang-tidy set over the sources (clean
# results are remembered in ~/.cache/zerinfp-tidy, see tidy_cached.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
cmake -S . -B build -G Ninja -DZV_WERROR=ON >/dev/null
# clang-tidy, skipping sources already found clean with the same inputs.
mapfile -t sources < <(git ls-files '*.cpp' | grep -v '^fuzz/')
python3 scripts/tidy_cached.py build "${sources[@]}"
echo "lint ok"
