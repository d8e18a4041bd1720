#!/usr/bin/env bash
# Clones a database of over 200 MB with CloneDatabase and with the
# equivalent hand-typed docker exec pipeline, alternately, in one run;
# prints the median of each and their ratio. Needs the Docker test bed
# (scripts/testbed.sh). Runs its own Postgres container under a Compose
# project name of its own, so no stack is touched.
# Usage: bench/clone.sh [path/to/vesk_bench_clone]   (default: build/vesk_bench_clone)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=$(realpath "${1:-$here/../build/vesk_bench_clone}")
runs=${RUNS:-5}
rows=${ROWS:-2200000}
project=vesk-bench-clone-$$
ctr=$project-db-1
cleanup() { docker rm -f -v "$ctr" >/dev/null 2>&1 || true; }
trap cleanup EXIT

docker run -d --name "$ctr" --label "com.docker.compose.project=$project" \
  --label com.docker.compose.service=db -e POSTGRES_USER=vesk -e POSTGRES_PASSWORD=bench \
  -e POSTGRES_DB=vesk vesk-test/postgres:15 >/dev/null
psql() { docker exec -i "$ctr" psql -U vesk -v ON_ERROR_STOP=1 -Atq "$@"; }
for _ in $(seq 240); do
  [ "$(psql -c 'select 1' 2>/dev/null)" = 1 ] && break
  sleep 0.25
done
psql -c 'CREATE DATABASE bench_src'
psql -d bench_src -c "CREATE TABLE t AS SELECT g AS id, md5(g::text) AS a, md5((g * 2)::text) AS b
  FROM generate_series(1, $rows) g; ALTER TABLE t ADD PRIMARY KEY (id);"
size=$(psql -c "SELECT pg_database_size('bench_src')")
echo "source database: $((size / 1024 / 1024)) MiB, $rows rows" >&2

python3 - "$driver" "$project" "$ctr" "$runs" <<'PY'
import resource, statistics, subprocess, sys, time
driver, project, ctr, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def psql(sql):
    subprocess.run(["docker", "exec", "-e", "PGOPTIONS=-c client_min_messages=warning", ctr,
                    "psql", "-U", "vesk", "-v", "ON_ERROR_STOP=1", "-Atqc", sql],
                   check=True, stdout=subprocess.DEVNULL)

def fresh_target():
    psql("DROP DATABASE IF EXISTS bench_dst")
    psql("CREATE DATABASE bench_dst")

def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

# Wall time of the clone, and the CPU time of the client process that
# drove it (the dump and restore run inside the container either way).
def timed(argv):
    fresh_target()
    c0, t0 = cpu(), time.perf_counter()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t0, cpu() - c0

commands = [
    ("CloneDatabase", [driver, project, "bench_src", "bench_dst"]),
    ("docker exec pg_dump | pg_restore",
     ["docker", "exec", ctr, "sh", "-c",
      "pg_dump -U vesk -Fc --no-owner --no-privileges bench_src | pg_restore -U vesk -d bench_dst"]),
]
times = {name: [] for name, _ in commands}
client_cpu = {name: [] for name, _ in commands}
for i in range(runs):
    # Alternate the order so neither always runs on a warmer cache.
    for name, argv in (commands if i % 2 == 0 else commands[::-1]):
        wall, used = timed(argv)
        times[name].append(wall)
        client_cpu[name].append(used)
for name, _ in commands:
    print(f"{name:36s} median {statistics.median(times[name]):7.2f}s  "
          f"client CPU {statistics.median(client_cpu[name]):5.2f}s  "
          f"runs {', '.join(f'{t:.2f}' for t in times[name])}")
ratio = statistics.median(times["CloneDatabase"]) / statistics.median(times["docker exec pg_dump | pg_restore"])
print(f"ratio of medians (CloneDatabase / docker exec): {ratio:.3f}")
PY
