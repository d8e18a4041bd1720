#!/usr/bin/env bash
# Runs the unit tests under the address and undefined-behaviour sanitizers.
# With a clang that has libFuzzer the build is the fuzzing build
# (./build-fuzz, or $FUZZ_BUILD_DIR, which scripts/fuzz.sh uses too), so one
# instrumented build serves both; otherwise the default compiler builds
# ./build-asan (or $ASAN_BUILD_DIR) with -DVESK_SANITIZE=address,undefined.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cxx=${CXX:-clang++}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  dir=${FUZZ_BUILD_DIR:-build-fuzz}
  [ -f "$dir/CMakeCache.txt" ] ||
    CXX=$cxx cmake -S . -B "$dir" ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON >/dev/null
  # A directory scripts/fuzz.sh made has the tests switched off.
  cmake -S . -B "$dir" -DVESK_BUILD_TESTS=ON >/dev/null
else
  dir=${ASAN_BUILD_DIR:-build-asan}
  [ -f "$dir/CMakeCache.txt" ] ||
    cmake -S . -B "$dir" ${generator[@]+"${generator[@]}"} -DVESK_SANITIZE=address,undefined >/dev/null
fi
cmake --build "$dir" --target vesk_unit_tests --parallel "$jobs"
# Leaks are findings too; a failure stops at once with the report. Apple's
# AddressSanitizer has no leak checker and aborts when asked for one.
asan_options=abort_on_error=0
[ "$(uname -s)" = Linux ] && asan_options=detect_leaks=1:$asan_options
ASAN_OPTIONS=${ASAN_OPTIONS:-$asan_options} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$dir/vesk_unit_tests" --gtest_brief=1
