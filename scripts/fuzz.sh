#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, with the address and
# undefined-behaviour sanitizers) into ./build-fuzz (or $FUZZ_BUILD_DIR) and
# runs each for the given seconds, one after another, starting from its seed
# corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]    (default: 60, all)
#
# New inputs collect in <build dir>/corpus/<target>/, so later runs go on
# where earlier ones stopped; the seeds are never written. A crash or a
# sanitizer finding leaves its input in <build dir>/crashes/ and makes the
# script fail once every target has run. Without a clang that has libFuzzer
# (Apple's has none: use Homebrew's llvm, CXX=$(brew --prefix llvm)/bin/clang++)
# the script says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${CXX:-clang++}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz: skipped: '$cxx' cannot build libFuzzer targets (install clang with libFuzzer, or set CXX)" >&2
  exit 0
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CXX=$cxx cmake -S . -B "$build_dir" ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" --target fuzzers --parallel "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

failed=()
mkdir -p "$build_dir/crashes"
for t in ${targets[@]+"${targets[@]}"}; do
  bin="$build_dir/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$build_dir/corpus/$t"
  echo "fuzz: $t for ${seconds}s" >&2
  # -timeout: one input taking that long is a finding too (a hang).
  if ! "$bin" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$build_dir/crashes/$t-" "$build_dir/corpus/$t" "fuzz/corpus/$t" \
      >"$build_dir/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build_dir/$t.log" >&2
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$build_dir/$t.log" | tr '\n' ' ' >&2 || true
  echo >&2
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $build_dir/crashes/, logs in $build_dir/<target>.log)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without findings" >&2
