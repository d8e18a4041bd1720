#!/usr/bin/env bash
# Checks what `cmake --install` (or the package) put under PREFIX: the
# program runs, and each shell's completion script is at its conventional
# place, is what the program prints for that shell, and (bash) completes.
#
#   packaging/check-install.sh PREFIX
set -euo pipefail
prefix=${1:?usage: check-install.sh PREFIX}
vesk=$prefix/bin/vesk
fail() { echo "check-install: FAIL: $*" >&2; exit 1; }

[ -x "$vesk" ] || fail "no program at $vesk"
"$vesk" version >/dev/null || fail "$vesk version"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for entry in bash:share/bash-completion/completions/vesk \
             zsh:share/zsh/site-functions/_vesk \
             fish:share/fish/vendor_completions.d/vesk.fish; do
  shell=${entry%%:*} file=$prefix/${entry#*:}
  [ -s "$file" ] || fail "no $shell completion at $file"
  "$vesk" completion "$shell" >"$tmp" || fail "$vesk completion $shell"
  cmp -s "$tmp" "$file" || fail "$file differs from 'vesk completion $shell'"
done

# The installed bash completion asks the installed program for candidates.
got=$(bash -c 'source "$1/share/bash-completion/completions/vesk"
               COMP_WORDS=("$1/bin/vesk" vers); COMP_CWORD=1
               __vesk_complete; echo "${COMPREPLY[*]}"' _ "$prefix")
[ "$got" = version ] || fail "completing 'vesk vers' gave '$got'"
