#!/usr/bin/env bash
# `vesk up` on the running stack and `vesk project up` on a project that is
# already running, each against the docker compose command a user would
# type with the same files, and `vesk project url` against /bin/true;
# prints medians, peak memory and ratios. Starts its own shared stack in a
# temporary home, so it refuses to run beside an existing one. Needs the
# Docker test bed (scripts/testbed.sh).
# Usage: bench/project.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
name="vbench$$"
own_stack_cleanup() { docker compose -p "$name" down --volumes --timeout 1 >/dev/null 2>&1 || true; }
. "$here/own_stack.sh"
checkout="$root/src/$name"
central="$VESK_HOME/projects/$name"

mkdir -p "$checkout/app" "$central"
echo "project: $name" >"$checkout/vesk.yml"
cat >"$checkout/compose.yml" <<'YML'
services:
  web:
    image: vesk-test/busybox:1
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 1000000 & wait"]
    environment:
      APP_URL: ${APP_URL}
YML
cat >"$central/compose.vesk.yml" <<'YML'
services:
  web:
    networks: [default, vesk]
networks:
  vesk:
    external: true
YML
printf 'APP_URL=https://%s.vesk.test\nDATABASE_URL=postgres://u:p@db:5432/%s\n' "$name" "$name" >"$central/env"
chmod 600 "$central/env"
cd "$checkout/app"
"$vesk" project up 2>/dev/null
"$vesk" project url >/dev/null

python3 - "$here" "$vesk" "$name" "$checkout" "$central" "${RUNS:-20}" "${URL_RUNS:-200}" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
import measure
vesk, name, checkout, central, runs, url_runs = sys.argv[2:5] + [sys.argv[5], int(sys.argv[6]), int(sys.argv[7])]
env = dict(os.environ)

def bench(label, argv, n):
    times = measure.alternate([(label, argv)], env, n)[label]
    mems = sorted(measure.peak_rss(argv, env) for _ in range(5))
    med = statistics.median(times)
    print(f"{label:<44} median {med * 1000:8.2f} ms   peak RSS {mems[2] / 1048576:6.2f} MiB   ({n} runs)")
    return med, mems[2]

def side_by_side(label, ours, theirs, their_label):
    times = measure.alternate([(label, ours), (their_label, theirs)], env, runs)
    a, b = times[label], times[their_label]
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{label:<44} median {ma * 1000:8.2f} ms   ({runs} runs)")
    print(f"{their_label:<44} median {mb * 1000:8.2f} ms   ({runs} runs)")
    print(f"ratio of medians: {ma / mb:.3f} (goal: at most 0.85)")

home = os.environ["VESK_HOME"]
side_by_side("vesk up (running stack)", [vesk, "up"],
             ["docker", "compose", "-p", "vesk", "-f", home + "/compose.yml", "-f", home + "/compose.local.yml",
              "up", "-d"], "docker compose -p vesk ... up -d")
side_by_side("vesk project up (running project)", [vesk, "project", "up"],
             ["docker", "compose", "-p", name, "-f", checkout + "/compose.yml", "-f", central + "/compose.vesk.yml",
              "--env-file", central + "/env", "--project-directory", checkout, "up", "-d"],
             "docker compose -p ... up -d")

url, url_mem = bench("vesk project url", [vesk, "project", "url"], url_runs)
true, _ = bench("/bin/true", ["/bin/true"], url_runs)
print(f"ratio of medians: {url / true:.2f} (goal: at most 3); peak RSS {url_mem / 1048576:.2f} MiB (goal: under 10)")
PY
