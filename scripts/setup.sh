#!/usr/bin/env bash
# On a fresh machine: installs the build dependencies, builds the vesk
# program (not its tests: scripts/test.sh builds and runs those) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_TARGET=vesk ./scripts/build.sh "$@"
./build/vesk version
