#!/usr/bin/env bash
# On a fresh machine: installs the program's build dependencies (only
# those: scripts/test.sh installs what the tests need), builds the vesk
# program without its tests and runs it. The machine's apt sources are
# left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build
# A one-off optimised build: no debug information, the library compiled a
# package at a time. Later arguments override these.
BUILD_TARGET=vesk ./scripts/build.sh -DVESK_BUILD_TESTS=OFF -DVESK_UNITY_BUILD=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "$@"
./build/vesk version
