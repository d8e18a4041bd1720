#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages. Safe to repeat.
# The Postgres server packages are for the tests only; the program needs libpq.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libpq-dev libargon2-dev libpugixml-dev
  # Header-only; Boost.Beast parses the local engine's answers.
  libboost-dev
  bash zsh fish tmux ccache
  postgresql postgresql-client
  # packaging/test-deb.sh builds a clean Debian root file system with it.
  debootstrap
  # The object-store tests' endpoint (tests/storeendpoint), built offline
  # from the store's own client libraries.
  golang-go golang-github-minio-madmin-go-dev golang-github-minio-minio-go-v7-dev
  golang-github-secure-io-sio-go-dev
  # scripts/libcxx-build.sh: the newest clang Debian offers, with libc++.
  clang-22 libc++-22-dev libc++abi-22-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests start their own throw-away Postgres servers; the package's
  # default cluster would only take port 5432 from the stack.
  mkdir -p /etc/postgresql-common/createcluster.d
  echo 'create_main_cluster = false' >/etc/postgresql-common/createcluster.d/vesk-tests.conf
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# scripts/libcxx-build.sh builds yaml-cpp and pugixml from Debian's source
# packages, which needs the source indexes of the archives apt already uses.
if ! apt-get source --print-uris yaml-cpp >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: no apt source indexes for 'apt-get source' (run as root to enable them)" >&2
    exit 1
  fi
  etc=/etc/apt
  # The same archives as the binary entries, with the source type.
  list=$(cat "$etc"/sources.list "$etc"/sources.list.d/*.list 2>/dev/null |
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' || true)
  sources=$(for f in "$etc"/sources.list.d/*.sources; do
    if [ -f "$f" ]; then sed -E 's/^Types:.*$/Types: deb-src/' "$f" && echo; fi
  done)
  if [ -n "$list" ]; then printf '%s\n' "$list" >"$etc/sources.list.d/vesk-deb-src.list"; fi
  if [ -n "$sources" ]; then printf '%s\n' "$sources" >"$etc/sources.list.d/vesk-deb-src.sources"; fi
  apt-get update -qq
fi

