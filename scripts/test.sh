#!/usr/bin/env bash
# Runs every test: installs what the tests need (build dependencies, the
# Docker engine with Compose v2 and the local test images), builds, and
# runs the unit and end-to-end suites through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
if ./scripts/testbed.sh; then
  # Tests against the real engine must run, not skip, once it is up.
  export VESK_TESTBED=1
else
  echo "WARNING: no Docker engine could be started; Docker tests will be skipped" >&2
  if [ -n "${CI:-}" ]; then exit 1; fi
fi
./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure "$@"
