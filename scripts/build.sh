#!/usr/bin/env bash
# Configures and builds vesk and its tests into ./build (or $BUILD_DIR).
# Pass -DVESK_VERSION=1.2.0 (or any CMake cache setting) to override defaults;
# BUILD_TARGET=vesk builds only that target.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" ${generator[@]+"${generator[@]}"} "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$build_dir" "$@"
fi
cmake --build "$build_dir" --parallel "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
