#!/usr/bin/env bash
# On a fresh machine: installs the build dependencies, builds vesk and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh "$@"
./build/vesk version
