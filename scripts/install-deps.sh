#!/usr/bin/env bash
# Installs dependencies from Debian's packages. Safe to repeat.
#   install-deps.sh build   what building the program needs, nothing more
#                           (scripts/setup.sh)
#   install-deps.sh test    that, and what the tests, the second build with
#                           clang and libc++, the sanitizers and the fuzzers
#                           need (scripts/test.sh)
# The machine's apt sources are never changed.
set -euo pipefail

set_name=${1:-build}

build_packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libpq-dev libargon2-dev libpugixml-dev
  # Header-only; Boost.Beast parses the local engine's answers.
  libboost-dev
)
test_packages=(
  git clang libgtest-dev libgmock-dev
  bash zsh fish tmux ccache
  postgresql postgresql-client
  # packaging/test-deb.sh builds a clean Debian root file system with it.
  debootstrap
  # The object-store tests' endpoint (tests/storeendpoint), built offline
  # from the store's own client libraries.
  golang-go golang-github-minio-madmin-go-dev golang-github-minio-minio-go-v7-dev
  golang-github-secure-io-sio-go-dev
  # scripts/libcxx-build.sh: the newest clang Debian offers, with libc++;
  # dpkg-dev unpacks the source packages it builds against libc++.
  clang-22 libc++-22-dev libc++abi-22-dev dpkg-dev
)

case $set_name in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$set_name" = test ]; then
  # The tests start their own throw-away Postgres servers; the package's
  # default cluster would only take port 5432 from the stack.
  mkdir -p /etc/postgresql-common/createcluster.d
  echo 'create_main_cluster = false' >/etc/postgresql-common/createcluster.d/vesk-tests.conf
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
