#!/usr/bin/env bash
# Runs every test: installs what the tests need (build and test
# dependencies, the Docker engine with Compose v2 and the local test
# images), starts a throw-away Postgres server, builds, runs the unit and
# end-to-end suites through ctest, and gives every fuzzer a short run.
set -euo pipefail
cd "$(dirname "$0")/.."

# macOS: no apt and no root Docker engine to start here, so the
# dependencies come from Homebrew (see README) and only what needs neither
# runs: the build, the unit tests, the end-to-end tests that need no engine
# (against Homebrew's postgresql@15, and the object-store tests where Go is
# there) and the sanitizer run.
if [ "$(uname -s)" = Darwin ]; then
  echo "test.sh: on macOS the dependencies are not installed and no Docker engine is" \
    "started: the Docker, packaging, libc++ and fuzz runs are skipped" >&2
  pg_dir=$(mktemp -d)
  trap './scripts/test-postgres.sh stop "$pg_dir"; rm -rf "$pg_dir"' EXIT
  if VESK_TEST_POSTGRES_PORT=$(./scripts/test-postgres.sh start "$pg_dir"); then
    export VESK_TEST_POSTGRES_PORT VESK_REQUIRE_POSTGRES=1
  else
    echo "test.sh: no Postgres server (brew install postgresql@15): its tests are skipped" >&2
  fi
  config=(-DVESK_BUILD_TESTS=ON)
  # The store endpoint builds from Go and the store's client libraries in
  # GOPATH layout (VESK_GOCODE, by default where Debian puts them).
  gocode=${VESK_GOCODE:-/usr/share/gocode}
  if command -v go >/dev/null 2>&1 && [ -d "$gocode/src/github.com/minio/madmin-go" ] &&
    [ -d "$gocode/src/github.com/minio/minio-go/v7" ]; then
    export VESK_OBJECTSTORE_TESTS=1
    config+=(-DVESK_GOCODE="$gocode")
  else
    echo "test.sh: no Go with the store's client libraries in $gocode: the object-store tests are skipped" >&2
  fi
  [ -n "${VESK_STRICT:-}" ] && config+=(-DVESK_WERROR=ON)
  ./scripts/build.sh "${config[@]}"
  ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure "$@"
  ./scripts/sanitize.sh
  exit 0
fi

./scripts/install-deps.sh test
# With Go and the store's client libraries installed, the object-store tests
# must run, not skip.
export VESK_OBJECTSTORE_TESTS=1
if ./scripts/testbed.sh; then
  # Tests against the real engine must run, not skip, once it is up.
  export VESK_TESTBED=1
else
  echo "WARNING: no Docker engine could be started; Docker tests will be skipped" >&2
  if [ -n "${CI:-}" ]; then exit 1; fi
fi
# One Postgres server for the whole run, on a free port (the stack's db may
# hold 5432); the tests find it through VESK_TEST_POSTGRES_PORT and must
# not skip.
pg_dir=$(mktemp -d)
trap './scripts/test-postgres.sh stop "$pg_dir"; rm -rf "$pg_dir"' EXIT
VESK_TEST_POSTGRES_PORT=$(./scripts/test-postgres.sh start "$pg_dir")
export VESK_TEST_POSTGRES_PORT VESK_REQUIRE_POSTGRES=1
# The tests are built even where scripts/setup.sh configured the program alone.
# VESK_STRICT=1 (as CI runs it) holds the code to a build without warnings.
config=(-DVESK_BUILD_TESTS=ON)
[ -n "${VESK_STRICT:-}" ] && config+=(-DVESK_WERROR=ON)
./scripts/build.sh "${config[@]}"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure "$@"
# VESK_PACKAGE_TEST=1 also installs the Debian package on a clean Debian
# system (packaging/test-deb.sh): about a minute, plus about six minutes
# the first time, when debootstrap makes that system's image.
if [ -n "${VESK_PACKAGE_TEST:-}" ]; then
  ./packaging/test-deb.sh
fi
# The program and its tests once more with clang and libc++, the compiler
# and C++ library of Apple's toolchain, warnings as errors, and the unit
# tests of that build.
./scripts/libcxx-build.sh
# The unit tests once more under the address and undefined-behaviour
# sanitizers, in the same instrumented build the fuzzers use.
./scripts/sanitize.sh
# A short run of every fuzzer from its seeds: the parsers still take them,
# and the first few thousand mutations find nothing. (Skipped, with a
# message, where clang has no libFuzzer; VESK_FUZZ_SECONDS=0 skips it.)
if [ "${VESK_FUZZ_SECONDS:-2}" != 0 ]; then
  ./scripts/fuzz.sh "${VESK_FUZZ_SECONDS:-2}"
fi
