#!/usr/bin/env bash
# Makes the source tarball of a release, vesk-VERSION.tar.gz with everything
# under vesk-VERSION/, from the tag vVERSION (or REF) into $OUT_DIR (default
# build), and prints its SHA-256. Given the address the tarball will be
# published at, also writes that address and checksum into the Homebrew
# formula.
#
#   packaging/release-tarball.sh VERSION [URL]
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] || { echo "usage: $0 VERSION [URL]" >&2; exit 2; }
version=$1 url=${2:-}
ref=${REF:-v$version}
out_dir=${OUT_DIR:-build}
tarball=$out_dir/vesk-$version.tar.gz

mkdir -p "$out_dir"
git archive --format=tar.gz --prefix="vesk-$version/" -o "$tarball" "$ref"
if command -v sha256sum >/dev/null 2>&1; then
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
else
  sum=$(shasum -a 256 "$tarball" | cut -d' ' -f1)
fi
echo "$tarball $sum"

if [ -n "$url" ]; then
  formula=packaging/homebrew/vesk.rb
  sed -e "s|^  url \".*\"|  url \"$url\"|" -e "s|^  sha256 \".*\"|  sha256 \"$sum\"|" \
    "$formula" >"$formula.new"
  mv "$formula.new" "$formula"
fi
