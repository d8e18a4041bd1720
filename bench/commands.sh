#!/usr/bin/env bash
# Wall time and peak memory of cheap local commands (and a repeated install) as whole processes,
# against /bin/true measured in the same rounds (the commands alternate,
# one run of each per round); prints each median, its ratio to /bin/true's
# and whether it meets the goal (at most 3x /bin/true, under 10 MiB).
# Usage: bench/commands.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" VESK_HOME="$home/vesk"
"$vesk" install >/dev/null
# A project with its central env file, so `project url` has a URL to print.
mkdir -p "$home/src/myapp" "$VESK_HOME/projects/myapp"
echo "project: myapp" >"$home/src/myapp/vesk.yml"
echo 'APP_URL=https://myapp.vesk.test' >"$VESK_HOME/projects/myapp/env"
cd "$home/src/myapp"
"$vesk" project url >/dev/null
python3 - "$here" "${RUNS:-100}" "$vesk" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
import measure
runs, vesk = int(sys.argv[2]), sys.argv[3]
env = dict(os.environ)
commands = [("/bin/true", ["/bin/true"]),
            ("vesk version", [vesk, "version"]),
            ("vesk config get --json", [vesk, "config", "get", "--json"]),
            ("vesk project url", [vesk, "project", "url"]),
            ("vesk install (second run)", [vesk, "install"])]
goal = {"vesk version", "vesk config get --json", "vesk project url"}
times = measure.alternate(commands, env, runs)
base = statistics.median(times["/bin/true"])
met = True
for name, argv in commands:
    med = statistics.median(times[name])
    mem = statistics.median(measure.peak_rss(argv, env) for _ in range(5))
    line = f"{name:<26} median {med * 1000:7.2f} ms   peak RSS {mem / 1048576:5.2f} MiB"
    if name != "/bin/true":
        line += f"   {med / base:5.2f}x /bin/true"
    if name in goal:
        ok = med <= 3 * base and mem < 10 << 20
        met = met and ok
        line += f"   {'ok' if ok else 'MISSED'}"
    print(line)
print(f"({runs} alternating rounds) goal (at most 3x /bin/true, under 10 MiB): {'met' if met else 'missed'}")
PY
