#!/usr/bin/env bash
# `vesk up` on the running stack against the docker compose command a user
# would type with the same files, run alternately (and a second vesk binary
# in the same rounds when given); prints medians and ratios. Starts its own
# shared stack in a temporary home, so it refuses to run beside an existing
# one. Needs the Docker test bed (scripts/testbed.sh).
# Usage: bench/up.sh [path/to/vesk] [path/to/other-vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
other=${2:+$(realpath "$2")}
. "$here/own_stack.sh"
# Up once more when every service is healthy, as a user would find it.
for _ in $(seq 120); do "$vesk" status >/dev/null 2>&1 && break; sleep 0.5; done
"$vesk" up 2>/dev/null

python3 - "$here" "$vesk" "$other" "${RUNS:-20}" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
import measure
vesk, other, runs = sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ)
home = env["VESK_HOME"]
commands = [("vesk up", [vesk, "up"])]
if other:
    commands.append(("other vesk up", [other, "up"]))
commands.append(("docker compose -p vesk ... up -d",
                 ["docker", "compose", "-p", "vesk", "-f", home + "/compose.yml", "-f", home + "/compose.local.yml",
                  "up", "-d"]))
times = measure.alternate(commands, env, runs)
raw = statistics.median(times[commands[-1][0]])
for label, _ in commands:
    med = statistics.median(times[label])
    line = f"{label:<36} median {med * 1000:8.2f} ms"
    if label != commands[-1][0]:
        line += f"   {med / raw:.3f}x the raw command"
    print(line + f"   ({runs} runs)")
mine = statistics.median(times["vesk up"]) / raw
print(f"goal (vesk up at most 0.5x the raw command): {'met' if mine <= 0.5 else 'missed'}")
PY
