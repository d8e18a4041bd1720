#!/usr/bin/env bash
# Runs the six-service test stack and compares `vesk status --json` with
# what a user would type instead, as whole processes run alternately;
# prints the ratio of medians. Needs the Docker test bed (scripts/testbed.sh).
# With a second binary, its status runs in the same rounds too.
# Usage: bench/status.sh [path/to/vesk] [path/to/other-vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
other=${2:+$(realpath "$2")}
if docker ps -aq --filter label=com.docker.compose.project=vesk | grep -q .; then
  echo "a 'vesk' Compose project already exists; not touching it" >&2
  exit 1
fi
home=$(mktemp -d)
export HOME="$home" VESK_DATA_DIR="$home/.config/vesk/data" VESK_CERTS_DIR="$home/.config/vesk/certs"
cleanup() {
  "$vesk" down --volumes --yes >/dev/null 2>&1 || true
  docker run --rm -v "$home:/h" vesk-test/busybox:1 rm -rf /h/.config/vesk/data >/dev/null 2>&1 || true
  rm -rf "$home"
}
trap cleanup EXIT
"$vesk" install >/dev/null
cp "$here/../tests/testbed/compose.local.yml" "$home/.config/vesk/compose.local.yml"
"$vesk" up 2>/dev/null
for _ in $(seq 120); do
  "$vesk" status --json >/dev/null 2>&1 && break
  sleep 0.5
done
"$vesk" status --json >/dev/null
python3 - "$here" "$vesk" "$home" "${RUNS:-30}" "$other" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import measure
here, vesk, home, runs, other = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
import os, statistics
env = dict(os.environ)
commands = [
    ("vesk status --json", [vesk, "status", "--json"]),
    ("docker compose ps --all --format json",
     ["docker", "compose", "-p", "vesk", "-f", home + "/.config/vesk/compose.yml", "ps", "--all", "--format", "json"]),
] + ([("other status --json", [other, "status", "--json"])] if other else [])
times = measure.alternate(commands, env, runs)
res = {}
for name, argv in commands:
    mems = sorted(measure.peak_rss(argv, env) for _ in range(5))
    res[name] = statistics.median(times[name])
    print(f"{name:<40} median {res[name] * 1000:8.2f} ms   peak RSS {mems[len(mems) // 2] / 1048576:6.2f} MiB   ({runs} rounds)")
ratio = res["vesk status --json"] / res["docker compose ps --all --format json"]
print(f"ratio of medians: {ratio:.3f} (goal: at most 0.05)")
if other:
    print(f"other: ratio {res['other status --json'] / res['docker compose ps --all --format json']:.3f}")
PY
