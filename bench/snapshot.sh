#!/usr/bin/env bash
# Snapshot create and restore of an idle database of about 260 MB against
# the pg_dump -Fc | pg_restore pipeline through the database container, in
# one run, alternating; prints the median of each and their ratios. Needs
# the Docker test bed (scripts/testbed.sh). Runs its own Postgres container
# under a Compose project name of its own, published on a free loopback
# port, so no stack is touched.
# Usage: bench/snapshot.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
runs=${RUNS:-5}
rows=${ROWS:-2200000}
project=vesk-bench-snapshot-$$
ctr=$project-db-1
. "$here/bench_db.sh"
size=$(psql -c "SELECT pg_database_size('bench_src')")
echo "source database: $((size / 1024 / 1024)) MiB, $rows rows" >&2

python3 - "$vesk" "$ctr" "$runs" <<'PY'
import statistics, subprocess, sys, time
vesk, ctr, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def psql(sql):
    subprocess.run(["docker", "exec", "-e", "PGOPTIONS=-c client_min_messages=warning", ctr,
                    "psql", "-U", "vesk", "-v", "ON_ERROR_STOP=1", "-Atqc", sql],
                   check=True, stdout=subprocess.DEVNULL)

def run(argv):
    t0 = time.perf_counter()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0

def pipeline():
    psql("DROP DATABASE IF EXISTS bench_dst")
    psql("CREATE DATABASE bench_dst")
    return run(["docker", "exec", ctr, "sh", "-c",
                "pg_dump -U vesk -Fc --no-owner --no-privileges bench_src | pg_restore -U vesk -d bench_dst"])

def snapshot_create():
    subprocess.run([vesk, "db", "snapshot", "rm", "bench_src", "bench"], check=True, stdout=subprocess.DEVNULL)
    return run([vesk, "db", "snapshot", "create", "bench_src", "bench"])

def snapshot_restore():
    return run([vesk, "db", "snapshot", "restore", "bench_src", "bench", "--yes"])

steps = [("pg_dump -Fc | pg_restore", pipeline), ("vesk db snapshot create", snapshot_create),
         ("vesk db snapshot restore", snapshot_restore)]
times = {name: [] for name, _ in steps}
for i in range(runs):
    # The pipeline first on even rounds, last on odd ones, so that neither
    # always runs on a warmer cache; restore always follows its create.
    order = steps if i % 2 == 0 else steps[1:] + steps[:1]
    for name, fn in order:
        times[name].append(fn())
for name, _ in steps:
    print(f"{name:28s} median {statistics.median(times[name]):7.3f}s  "
          f"runs {', '.join(f'{t:.3f}' for t in times[name])}")
base = statistics.median(times["pg_dump -Fc | pg_restore"])
for name in ("vesk db snapshot create", "vesk db snapshot restore"):
    print(f"ratio of medians ({name} / pipeline): {statistics.median(times[name]) / base:.3f}")
PY
