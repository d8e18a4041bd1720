#!/usr/bin/env bash
# Installs the Debian package on a clean Debian system and tries it there.
#
#   packaging/test-deb.sh [vesk_VERSION_ARCH.deb]
#
# Without an argument the package is made first with `cpack -G DEB` in
# $BUILD_DIR (default build), which must be configured and built.
#
# The clean system is a minimal root file system that debootstrap makes from
# this machine's Debian mirror (packaging/debian-mirror.sh; VESK_DEBIAN_MIRROR
# overrides it), imported into the local Docker engine as an image that later
# runs reuse. A throw-away container of it installs the package with dpkg -i,
# takes the dependencies from the same mirror, and runs the installed program.
# VESK_DEBIAN_SUITE picks the release (default bookworm).
#
# Linux only, as root (debootstrap), with a running Docker engine.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=${VESK_DEBIAN_SUITE:-bookworm}
# Bump when the root file system recipe below changes, so the image is remade.
recipe=1
image=vesk-test/debian:$suite-r$recipe

die() { echo "test-deb: error: $*" >&2; exit 1; }
log() { echo "test-deb: $*" >&2; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

[ "$(uname -s)" = Linux ] || die "needs Linux (debootstrap)"
docker info >/dev/null 2>&1 || die "no Docker engine answers (scripts/testbed.sh starts one)"

if [ $# -gt 0 ]; then
  deb=$1
else
  build_dir=${BUILD_DIR:-build}
  [ -f "$build_dir/CPackConfig.cmake" ] || die "$build_dir is not a configured build directory"
  t0=$(now)
  rm -f "$build_dir"/vesk_*.deb
  (cd "$build_dir" && cpack -G DEB >/dev/null) || die "cpack -G DEB failed in $build_dir"
  debs=("$build_dir"/vesk_*.deb)
  deb=${debs[0]}
  log "made $deb in $(since "$t0")s"
fi
[ -f "$deb" ] || die "no package at $deb"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
log "package $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"

mirror=$(packaging/debian-mirror.sh "$suite")

if ! docker image inspect "$image" >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || die "must run as root to make the $suite root file system"
  command -v debootstrap >/dev/null 2>&1 || die "debootstrap missing (scripts/install-deps.sh installs it)"
  t0=$(now)
  root=$(mktemp -d "${TMPDIR:-/var/tmp}/vesk-debian.XXXXXX")
  cleanup_root() {
    # A failed debootstrap can leave its mounts behind; never delete through them.
    local m
    for m in dev/pts dev proc sys; do
      mountpoint -q "$root/$m" 2>/dev/null && umount -l "$root/$m"
    done
    rm -rf --one-file-system "$root"
  }
  trap cleanup_root EXIT
  extra=()
  # apt needs the CA certificates to reach an https mirror from inside.
  case $mirror in https:*) extra=(--include=ca-certificates) ;; esac
  log "debootstrap $suite from $mirror (once; the image $image is kept)"
  if ! debootstrap --variant=minbase "${extra[@]}" "$suite" "$root" "$mirror" >"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    rm -f "$root.log"
    die "debootstrap failed"
  fi
  rm -f "$root.log"
  # Downloaded archives and package lists are of no use in the image.
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  tar -C "$root" --numeric-owner -c . | docker import -m "clean $suite for vesk package tests" - "$image" >/dev/null
  cleanup_root
  trap - EXIT
  log "image $image made in $(since "$t0")s"
fi

t0=$(now)
name=vesk-test-deb-$$
trap 'docker rm -f "$name" >/dev/null 2>&1 || true' EXIT
log "installing $(basename "$deb") in a clean $suite container"
docker run --rm -i --name "$name" -e DEBIAN_FRONTEND=noninteractive \
  -v "$deb:/tmp/$(basename "$deb"):ro" -v "$PWD/packaging/check-install.sh:/tmp/check-install.sh:ro" \
  "$image" \
  bash -s -- "$mirror" "$suite" "/tmp/$(basename "$deb")" <<'CHECKS'
set -euo pipefail
mirror=$1 suite=$2 deb=$3
fail() { echo "test-deb: FAIL: $*" >&2; exit 1; }

echo "deb $mirror $suite main" >/etc/apt/sources.list
rm -f /etc/apt/sources.list.d/*
apt-get update -qq >/tmp/apt.log 2>&1 || { cat /tmp/apt.log >&2; fail "apt-get update from $mirror"; }

# dpkg -i alone stops at the missing libraries; apt then brings them from the
# mirror. apt "fixes" an unsatisfiable package by removing it, so the state
# after it is what counts.
if ! dpkg -i "$deb" >/tmp/dpkg.log 2>&1; then
  grep -q "dependency problems" /tmp/dpkg.log || { cat /tmp/dpkg.log >&2; fail "dpkg -i"; }
  apt-get install -f -y -qq --no-install-recommends >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log >&2; fail "apt-get -f install"; }
fi
[ "$(dpkg-query -W -f='${Status}' vesk 2>/dev/null)" = "install ok installed" ] ||
  { cat /tmp/dpkg.log /tmp/apt.log >&2; fail "vesk is not installed after resolving its dependencies"; }
dpkg-query -W -f='test-deb: installed ${Package} ${Version}, ${Installed-Size} KiB\n' vesk >&2
# The engine is recommended, never required: a remote one serves as well.
[ "$(dpkg-query -W -f='${Status}' docker.io 2>/dev/null)" != "install ok installed" ] ||
  fail "installing vesk pulled in docker.io"

[ "$(command -v vesk)" = /usr/bin/vesk ] || fail "vesk is not /usr/bin/vesk"
echo "test-deb: $(vesk version)" >&2
bash /tmp/check-install.sh /usr || fail "installed files"

# libcurl, libcrypto and libpq are opened on first use, so only a run that
# needs them shows whether the package's dependencies brought them. Each run
# below fails for want of a server, never for want of a library.
export HOME=/tmp/home
mkdir -p "$HOME"
vesk install >/dev/null 2>&1 || fail "vesk install"
try() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) && fail "'$*' succeeded without a server"
  case $out in
  *"loading lib"*) fail "$what: $out" ;;
  esac
  echo "test-deb: $what loaded: ${out%%$'\n'*}" >&2
}
try libcurl env DOCKER_HOST=unix:///tmp/no-engine.sock vesk status
try libcrypto env DOCKER_CONTEXT=nowhere vesk status
try libpq vesk db create pkgtest

dpkg -r vesk >/dev/null
for f in /usr/bin/vesk /usr/share/bash-completion/completions/vesk \
         /usr/share/zsh/site-functions/_vesk /usr/share/fish/vendor_completions.d/vesk.fish; do
  [ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done
CHECKS
log "passed in $(since "$t0")s"
