#!/usr/bin/env bash
# Wall time and peak memory of cheap commands as whole processes.
# Usage: bench/commands.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" VESK_HOME="$home/vesk"
"$vesk" install >/dev/null
python3 "$here/measure.py" --runs "${RUNS:-100}" \
  -- "vesk version" "$vesk" version \
  -- "vesk config get --json" "$vesk" config get --json \
  -- "vesk install (second run)" "$vesk" install
