#!/usr/bin/env bash
# Which mirror packaging/debian-mirror.sh takes from apt sources of both
# formats.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/packaging/debian-mirror.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# check NAME SUITE EXPECTED: runs the script on $tmp/etc ("" = must fail).
check() {
  local got rc=0
  got=$(APT_ETC="$tmp/etc" VESK_DEBIAN_MIRROR="${override:-}" "$script" "$2" 2>/dev/null) || rc=$?
  if [ -z "$3" ] && [ "$rc" -ne 0 ] && [ -z "$got" ]; then return; fi
  if [ -n "$3" ] && [ "$rc" -eq 0 ] && [ "$got" = "$3" ]; then return; fi
  echo "FAIL $1: suite $2: want '${3:-<failure>}', got '$got' (status $rc)" >&2
  failed=1
}
reset() { rm -rf "$tmp/etc"; mkdir -p "$tmp/etc/sources.list.d"; }

reset
cat >"$tmp/etc/sources.list.d/debian.sources" <<'X'
# a comment
Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

types: deb
uris: cdrom:[Debian]/
 http://main.example/debian/
suites: bookworm bookworm-updates
components: contrib main

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
X
check "deb822: skips deb-src, disabled and non-http URIs" bookworm http://main.example/debian
check "deb822: suites match whole words" bookworm-security http://security.example/debian-security
check "deb822: no stanza for the suite" trixie ""

reset
cat >"$tmp/etc/sources.list" <<'X'
# deb http://commented.example/debian bookworm main
deb http://updates.example/debian bookworm-updates main
deb http://contrib.example/debian bookworm contrib
deb [arch=amd64 signed-by=/usr/share/keyrings/x.gpg] https://one.example/debian/ bookworm main # trailing
X
check "one-line: options, trailing slash and comment" bookworm https://one.example/debian

reset
echo "deb http://disabled.example/debian bookworm main" >"$tmp/etc/sources.list.d/x.list.disabled"
check "other file names are ignored" bookworm ""
override=http://override.example/debian/
check "VESK_DEBIAN_MIRROR wins" bookworm http://override.example/debian
unset override

exit "$failed"
