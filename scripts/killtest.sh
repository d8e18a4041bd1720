#!/usr/bin/env bash
# The fault harness at full strength: fifty writers at once on one home,
# then writers of config.json, state.json and the installed stack files
# killed with SIGKILL at random moments, each file checked to hold its old
# or its new content and no temporary file to outlive the next write.
#
#   scripts/killtest.sh [kills] [seed]    (default: 1000 kills, a random seed)
#
# The test suite runs the same tests with 100 kills.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || ./scripts/build.sh
cmake --build "$build_dir" --target vesk vesk_e2e_tests
VESK_KILLS=${1:-1000} VESK_KILL_SEED=${2:-} "$build_dir/vesk_e2e_tests" --gtest_filter='FaultHarness.*'
