#!/usr/bin/env bash
# A second build of the program and its tests with clang and libc++ (the
# compiler and C++ library of Apple's toolchain), warnings as errors, into
# ./build-libcxx (or $LIBCXX_BUILD_DIR); then runs the unit tests.
#
# The C++ libraries with compiled parts must be built against libc++ too:
# googletest from the source Debian ships in /usr/src/googletest, yaml-cpp
# and pugixml from Debian's source packages, fetched through an apt
# configuration of this script's own (the machine's apt sources are left
# as they are). They are built once into <build dir>/deps and reused. fmt and nlohmann/json are header-only here.
# CXX picks the compiler (default: the newest clang++-N with libc++).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${LIBCXX_BUILD_DIR:-build-libcxx}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <string>\n#include <unordered_set>\nint main() { std::unordered_set<std::string> s{"x"}; return s.count("x") == 1 ? 0 : 1; }\n' >"$probe/p.cpp"
# A compiler's own libc++, linked statically: Debian's libc++-N-dev may
# pair its headers with an older release's shared runtime (libc++1-19 under
# clang 22's headers), which lacks what the newer headers call; the static
# library comes with the headers.
libcxx_link() {
  local lib
  lib=$(cd "$(dirname "$(readlink -f "$(command -v "$1")")")/../lib" && pwd) || return 1
  echo "-L$lib -static-libstdc++"
}
works() {
  # shellcheck disable=SC2046
  "$1" -stdlib=libc++ "$probe/p.cpp" $(libcxx_link "$1") -o "$probe/p" >/dev/null 2>&1 && "$probe/p"
}
cxx=${CXX:-}
if [ -z "$cxx" ]; then
  for c in $(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n -r | uniq); do
    if works "$c"; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ] || ! works "$cxx"; then
  echo "libcxx-build: no clang with libc++ found (install clang-N and libc++-N-dev, or set CXX)" >&2
  exit 1
fi
echo "libcxx-build: $($cxx --version | head -n 1)" >&2

deps=$dir/deps
prefix=$deps/prefix
flags="-stdlib=libc++"
# One dependency built with the same compiler and library as the program.
build_dep() {
  local name=$1 src=$2
  shift 2
  [ -f "$deps/$name.done" ] && return 0
  CXX=$cxx cmake -S "$src" -B "$deps/build-$name" ${generator[@]+"${generator[@]}"} \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF "$@" >"$deps/$name.log"
  cmake --build "$deps/build-$name" --parallel "$jobs" >>"$deps/$name.log"
  cmake --install "$deps/build-$name" >>"$deps/$name.log"
  touch "$deps/$name.done"
}
# apt with source indexes of its own: the archives of the machine's apt
# sources, with the source type, listed under <build dir>/deps/apt; its
# indexes and downloads stay there too.
apt_dir=$deps/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Acquire::Languages=none"
)
# As root, apt would hand downloads to its own user, who cannot write here.
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")
source_indexes() {
  [ -f "$apt_dir/updated" ] && return 0
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f"
  done >"$apt_dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/parts/${f##*/}"
  done
  apt-get "${apt_opts[@]}" update -qq >"$deps/apt-update.log" 2>&1 || {
    cat "$deps/apt-update.log" >&2
    echo "libcxx-build: 'apt-get update' of the source indexes failed" >&2
    exit 1
  }
  touch "$apt_dir/updated"
}
# The unpacked Debian source package of a library.
debian_source() {
  local pkg=$1
  if ! ls -d "$deps/src/$pkg"-*/ >/dev/null 2>&1; then
    source_indexes
    mkdir -p "$deps/src"
    (cd "$deps/src" && apt-get "${apt_opts[@]}" source -qq "$pkg") >"$deps/$pkg-source.log" 2>&1 || {
      cat "$deps/$pkg-source.log" >&2
      echo "libcxx-build: 'apt-get source $pkg' failed (dpkg-dev unpacks it: scripts/install-deps.sh test)" >&2
      exit 1
    }
  fi
  ls -d "$deps/src/$pkg"-*/ | head -n 1
}

mkdir -p "$deps"
build_dep googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
build_dep yaml-cpp "$(debian_source yaml-cpp)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
build_dep pugixml "$(debian_source pugixml)" -DPUGIXML_BUILD_TESTS=OFF

libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
link=$(libcxx_link "$cxx")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CXX=$cxx cmake -S "$root" -B "$dir" ${generator[@]+"${generator[@]}"} \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DVESK_WERROR=ON \
    -DCMAKE_EXE_LINKER_FLAGS="$link" \
    -DVESK_STATIC_LIBS=OFF -DCMAKE_PREFIX_PATH="$prefix" \
    -DVESK_PUGIXML_INCLUDE="$prefix/include" -DVESK_PUGIXML_LIB="${libdir}libpugixml.a" >/dev/null
fi
# A build directory made before the link flags were set gets them now. The
# library is compiled a package at a time, as scripts/setup.sh builds it,
# so every test run compiles that configuration too.
cmake -S "$root" -B "$dir" -DCMAKE_EXE_LINKER_FLAGS="$link" -DVESK_UNITY_BUILD=ON >/dev/null
cmake --build "$dir" --target vesk vesk_unit_tests vesk_e2e_tests --parallel "$jobs"
"$dir/vesk_unit_tests" --gtest_brief=1
