#!/usr/bin/env bash
# vesk db export and vesk db import of a database of some 250 MB against the
# hand-typed pg_dump, psql and pg_restore through docker exec, in one run,
# alternating; prints the median of each and their ratios. Needs the Docker
# test bed (scripts/testbed.sh). The commands find the database container
# by the stack's Compose labels, so the bench's own Postgres container
# carries them: run it only where no stack runs, and under the engine lock
# where tests share the engine.
# Usage: [ONLY=import] bench/transfer.sh [path/to/vesk]   (default: build/vesk;
# ONLY keeps the pairs whose name holds it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
runs=${RUNS:-3}
rows=${ROWS:-2500000}
if [ -n "$(docker ps -aq --filter label=com.docker.compose.project=vesk)" ]; then
  echo "a vesk stack exists; not touching it" >&2
  exit 1
fi
project=vesk
ctr=vesk-bench-transfer-$$
. "$here/bench_db.sh"
"$vesk" db export bench_src "$work/dump.sql"
"$vesk" db export bench_src "$work/dump.pgdump"
echo "database: $(( $(psql -c "SELECT pg_database_size('bench_src')") / 1000000 )) MB, $rows rows;" \
  "sql dump $(( $(stat -c %s "$work/dump.sql") / 1000000 )) MB, custom dump" \
  "$(( $(stat -c %s "$work/dump.pgdump") / 1000000 )) MB" >&2

python3 - "$vesk" "$ctr" "$runs" "$work" <<'PY'
import os, statistics, subprocess, sys, time
vesk, ctr, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def psql(sql):
    subprocess.run(["docker", "exec", "-e", "PGOPTIONS=-c client_min_messages=warning", ctr,
                    "psql", "-U", "vesk", "-v", "ON_ERROR_STOP=1", "-Atqc", sql],
                   check=True, stdout=subprocess.DEVNULL)

def run(argv, stdin=None, stdout=None):
    with open(stdin or "/dev/null", "rb") as i, open(stdout or "/dev/null", "wb") as o:
        t0 = time.perf_counter()
        subprocess.run(argv, check=True, stdin=i, stdout=o)
        return time.perf_counter() - t0

def fresh():
    psql("DROP DATABASE IF EXISTS bench_hand")
    psql("CREATE DATABASE bench_hand")

def hand_dump(fmt):
    return lambda: run(["docker", "exec", ctr, "pg_dump", "-U", "vesk", "--no-owner", "-F" + fmt, "bench_src"],
                       stdout=f"{work}/hand.{fmt}")

def vesk_dump(name):
    return lambda: run([vesk, "db", "export", "bench_src", f"{work}/out-{name}"])

def hand_load(argv, dump):
    def step():
        fresh()
        return run(["docker", "exec", "-i", ctr] + argv, stdin=f"{work}/{dump}")
    return step

finished = {}

def vesk_load(dump):
    def step():
        # As the hand load's fresh database does, so neither pays for
        # writing out what the other left in memory.
        psql("CHECKPOINT")
        t0 = time.perf_counter()
        returned = run([vesk, "db", "import", "bench_src", f"{work}/{dump}", "--yes"])
        # The replaced database is dropped after the command returns, under
        # vesk's lock: the time until that is let go is noted apart.
        subprocess.run(["flock", os.path.join(os.environ["VESK_HOME"], "state.json.lock"), "true"], check=True)
        finished.setdefault(dump, []).append(time.perf_counter() - t0)
        return returned
    return step

pairs = [
    ("export custom", hand_dump("c"), vesk_dump("x.pgdump")),
    ("export sql", hand_dump("p"), vesk_dump("x.sql")),
    ("import sql", hand_load(["psql", "-U", "vesk", "-q", "-o", "/dev/null", "-d", "bench_hand"], "dump.sql"),
     vesk_load("dump.sql")),
    ("import custom", hand_load(["pg_restore", "-U", "vesk", "-d", "bench_hand"], "dump.pgdump"),
     vesk_load("dump.pgdump")),
]
only = os.environ.get("ONLY", "")
for name, hand, ours in pairs:
    if only not in name:
        continue
    th, tv = [], []
    for i in range(runs):
        # Hand first on even rounds, vesk first on odd ones.
        if i % 2 == 0:
            th.append(hand()); tv.append(ours())
        else:
            tv.append(ours()); th.append(hand())
    mh, mv = statistics.median(th), statistics.median(tv)
    print(f"{name:14s} hand median {mh:7.3f}s ({', '.join(f'{t:.2f}' for t in th)})  "
          f"vesk median {mv:7.3f}s ({', '.join(f'{t:.2f}' for t in tv)})  ratio {mv / mh:.3f}")
    for dump, tf in finished.items():
        mf = statistics.median(tf)
        print(f"{'':14s} vesk until its lock is free {mf:7.3f}s ({', '.join(f'{t:.2f}' for t in tf)})  "
              f"ratio {mf / mh:.3f}")
    finished.clear()
PY
