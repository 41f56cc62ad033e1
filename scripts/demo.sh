#!/usr/bin/env bash
# Builds the stack and runs the end-to-end demo against the virtual reader:
# bring-up, enroll a finger, identify it, verify it, refuse what should be
# refused, list, delete; then two fingers of one user through the enhanced
# library (ZerinMocEssAdapter); and where the logs are. Arguments (for
# example --bootloader) run the bring-up report alone with them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/ccache_env.sh
# The build speaks only when it fails: its output is kept in build/demo-build.log.
mkdir -p build
build_log=build/demo-build.log
echo "building zvfp and the libraries it loads (output in $build_log) ..."
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_WERROR=ON &&
       cmake --build build --target zvfp ZerinFpDriverUmdf ZerinMocAdapter ZerinMocEssAdapter; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "demo: the build failed; the whole output is in $build_log" >&2
  exit 1
fi
zvfp=./build/tools/zvfp/zvfp

if [ -z "${ZV_SYSTEM_ROOT:-}" ]; then
  # The demo's own root starts empty, so every run tells the same story.
  export ZV_SYSTEM_ROOT="$PWD/build/zvroot"
  rm -rf "$ZV_SYSTEM_ROOT"
fi
if [ $# -gt 0 ]; then
  exec "$zvfp" demo "$@"
fi

echo
echo "=================================================================="
echo " zvfp demo: one finger of alice, from enrollment to deletion"
echo " system root: $ZV_SYSTEM_ROOT"
echo "=================================================================="

step() {
  echo
  echo "\$ zvfp $*"
  "$zvfp" "$@"
}
# A command whose answer is a well-formed "no" (exit 1): shown as expected.
expect_no() {
  local why="$1" rc=0
  shift
  echo
  echo "\$ zvfp $*    # expected: $why"
  "$zvfp" "$@" || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "demo: expected a refusal (exit 1), got exit $rc" >&2
    exit 1
  fi
  echo "(exit 1, refused as expected)"
}

step log on
# The reader starts on an older application: the driver updates it from the
# firmware it carries, through the reader's bootloader, before the session.
step demo --reader-firmware KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600
step status
step enroll --user alice --finger right-index-finger --quality good,too-short
step identify --touch alice-2
step identify --touch alice-2 --sleep
step verify --user alice --finger right-index-finger
expect_no "already enrolled, refused before the first touch" enroll --user alice --finger 2
expect_no "a stranger's finger is no match" identify --touch stranger-1
expect_no "a stranger's finger is not alice's" verify --user alice --touch stranger-1
step list
step doctor
step delete --user alice --finger right-index-finger
expect_no "nothing left to delete" delete --user alice --finger right-index-finger
step list

echo
echo "=================================================================="
echo " the same through the enhanced library (--adapter ess):"
echo " two fingers of bob, each told apart, one deleted"
echo "=================================================================="
ess="--adapter ess"
step enroll --user bob --finger right-thumb --quality good,smudged $ess
step enroll --user bob --finger left-thumb $ess
step identify --touch bob-1 $ess
step identify --touch bob-6 $ess
step verify --user bob --finger left-thumb $ess
expect_no "bob's right thumb is not his left thumb" verify --user bob --finger left-thumb --touch bob-1 $ess
expect_no "a stranger's finger is no match" identify --touch stranger-1 $ess
step list $ess
step delete --user bob --finger right-thumb $ess
expect_no "the deleted finger is gone" identify --touch bob-1 $ess
step verify --user bob --finger left-thumb $ess
step delete --user bob --all $ess
step list $ess

echo
echo "logs (HTML, one file per component and day; 'zvfp log off' turns them off):"
find "$ZV_SYSTEM_ROOT/C/zerinova/Logs" -name '*.htm' -printf '  %p\n' | sort
