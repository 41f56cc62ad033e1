#!/usr/bin/env bash
# clang-format check over every source, and a small clang-tidy set over the
# production sources (clean results are remembered in ~/.cache/zerinfp-tidy,
# see tidy_cached.py). Tests, benchmarks and fuzz targets are left to the
# compilers' warnings and the sanitizers: a test source costs clang-tidy ten
# times a production one (gtest's macros), for findings in code that ships
# nowhere.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
cmake -S . -B build -G Ninja -DZV_WERROR=ON >/dev/null
# clang-tidy, skipping sources already found clean with the same inputs.
mapfile -t sources < <(git ls-files '*.cpp' | grep -Ev '_test\.cpp$|^(fuzz|bench|tests)/')
python3 scripts/tidy_cached.py build "${sources[@]}"
echo "lint ok"
