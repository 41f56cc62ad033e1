#!/usr/bin/env bash
# clang-format check and a small clang-tidy set over the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DZV_WERROR=ON >/dev/null
mapfile -t srcs < <(git ls-files '*.cpp' | grep -v '^fuzz/')
clang-tidy -p build --quiet "${srcs[@]}" 2>/dev/null | (grep -E 'warning:|error:' || true) > build/tidy.txt
if [ -s build/tidy.txt ]; then cat build/tidy.txt; exit 1; fi
echo "lint ok"
