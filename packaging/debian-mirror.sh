#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt already uses for SUITE
# (default bookworm): the first enabled "deb" source whose suites name SUITE
# exactly and whose components include main. VESK_DEBIAN_MIRROR, when set,
# wins. APT_ETC moves the apt configuration looked at (default /etc/apt).
set -euo pipefail

suite=${1:-bookworm}
if [ -n "${VESK_DEBIAN_MIRROR:-}" ]; then
  echo "${VESK_DEBIAN_MIRROR%/}"
  exit 0
fi
etc=${APT_ETC:-/etc/apt}

files=()
[ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done

found=
for f in ${files[@]+"${files[@]}"}; do
  case $f in
  *.sources)
    # deb822 stanzas, separated by blank lines; field names are
    # case-insensitive and a value may continue on indented lines.
    found=$(awk -v suite="$suite" '
      function has(list, word,   n, a, i) {
        n = split(list, a, /[ \t]+/)
        for (i = 1; i <= n; i++) if (a[i] == word) return 1
        return 0
      }
      function stanza(   n, a, i) {
        if (!done && has(f["types"], "deb") && has(f["suites"], suite) &&
            has(f["components"], "main") && tolower(f["enabled"]) != "no") {
          n = split(f["uris"], a, /[ \t]+/)
          for (i = 1; i <= n; i++)
            if (a[i] ~ /^(https?|file):/) { print a[i]; done = 1; exit }
        }
        delete f
      }
      /^#/ { next }
      /^[ \t]*$/ { stanza(); key = ""; next }
      /^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
      {
        i = index($0, ":")
        if (i == 0) next
        key = tolower(substr($0, 1, i - 1))
        f[key] = substr($0, i + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", f[key])
      }
      END { stanza() }
    ' "$f")
    ;;
  *)
    # One source a line: deb [options] URI SUITE COMPONENT...
    found=$(awk -v suite="$suite" '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        uri = $i; s = $(i + 1)
        if (s != suite || uri !~ /^(https?|file):/) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print uri; exit }
      }
    ' "$f")
    ;;
  esac
  if [ -n "$found" ]; then
    echo "${found%/}"
    exit 0
  fi
done

echo "debian-mirror: no apt source for $suite main in $etc; set VESK_DEBIAN_MIRROR" >&2
exit 1
