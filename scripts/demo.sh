#!/usr/bin/env bash
# Builds the stack and runs the end-to-end demo against the virtual reader:
# bring-up, enroll a finger, identify it, verify it, reject a stranger, list,
# delete, and where the logs are. Arguments (for example --bootloader) run the
# bring-up report alone with them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/ccache_env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_WERROR=ON >/dev/null
cmake --build build --target zvfp ZerinFpDriverUmdf ZerinMocAdapter
zvfp=./build/tools/zvfp/zvfp

if [ -z "${ZV_SYSTEM_ROOT:-}" ]; then
  # The demo's own root starts empty, so every run tells the same story.
  export ZV_SYSTEM_ROOT="$PWD/build/zvroot"
  rm -rf "$ZV_SYSTEM_ROOT"
fi
if [ $# -gt 0 ]; then
  exec "$zvfp" demo "$@"
fi

step() {
  echo
  echo "\$ zvfp $*"
  "$zvfp" "$@"
}
# A command whose answer is a well-formed "no" (exit 1).
step_expect_no() {
  local rc=0
  step "$@" || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "demo: expected 'no match' (exit 1), got exit $rc" >&2
    exit 1
  fi
}

step demo
step enroll --user alice --finger 1 --quality good,too-short
step identify --touch alice-1
step verify --user alice --finger 1
step_expect_no identify --touch stranger-1
step_expect_no verify --user alice --touch stranger-1
step list
step doctor
step delete --user alice --finger 1
step list

echo
echo "logs (HTML, one file per component and day):"
find "$ZV_SYSTEM_ROOT/C/zerinova/Logs" -name '*.htm' -printf '  %p\n' | sort
