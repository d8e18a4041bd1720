#!/usr/bin/env bash
# `cmake --install` of the build directory BUILD into a fresh prefix.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD}
here=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$here/packaging/check-install.sh" "$prefix"
