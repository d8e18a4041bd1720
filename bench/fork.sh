#!/usr/bin/env bash
# `vesk project fork create` on a project database of about 260 MB, idle
# and with a session open on it, against the same copy typed by hand
# (docker exec of the dump-and-restore pipeline into a database and role
# made the same way), in turns, in one run; prints the median of each and
# their ratios to the hand-typed copy. Starts its own shared stack
# (lb and db) in a temporary home, so it refuses to run beside an existing
# one. Needs the Docker test bed (scripts/testbed.sh).
# Usage: bench/fork.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
runs=${RUNS:-5}
rows=${ROWS:-2200000}
if docker ps -aq --filter label=com.docker.compose.project=vesk | grep -q . || docker network inspect vesk >/dev/null 2>&1; then
  echo "a 'vesk' stack already exists; not touching it" >&2
  exit 1
fi
root=$(mktemp -d)
name="vbench$$"
export HOME="$root" VESK_HOME="$root/vesk" VESK_CERTS_DIR="$root/vesk/certs" VESK_DATA_DIR="$root/vesk/data"
unset VESK_TEST_POSTGRES_PORT
stack=(docker compose -p vesk -f "$VESK_HOME/compose.yml" -f "$VESK_HOME/compose.local.yml")
worktree="$root/src/$name-feature"
central="$VESK_HOME/projects/$name"
cleanup() {
  "${stack[@]}" down --volumes --timeout 1 >/dev/null 2>&1 || true
  docker run --rm -v "$VESK_DATA_DIR:/d" vesk-test/busybox:1 rm -rf /d/postgres >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

"$vesk" install >/dev/null
cp "$here/../tests/testbed/compose.local.yml" "$VESK_HOME/compose.local.yml"
"${stack[@]}" up -d --wait lb db 2>/dev/null

mkdir -p "$worktree" "$central"
printf 'project: %s\nresources:\n  postgres: true\n' "$name" >"$worktree/vesk.yml"
printf 'services:\n  web:\n    image: vesk-test/busybox:1\n' >"$worktree/compose.yml"
printf 'services: {}\n' >"$central/compose.vesk.yml"
"$vesk" db create "$name" >/dev/null
printf 'APP_URL=https://%s.vesk.test\n' "$name" >"$central/env"

psql() { docker exec -i vesk-db-1 psql -U vesk -v ON_ERROR_STOP=1 -Atq "$@"; }
psql -d "$name" -c "CREATE TABLE t AS SELECT g AS id, md5(g::text) AS a, md5((g * 2)::text) AS b
  FROM generate_series(1, $rows) g; ALTER TABLE t ADD PRIMARY KEY (id); ALTER TABLE t OWNER TO $name;"
size=$(psql -c "SELECT pg_database_size('$name')")
echo "project database: $((size / 1024 / 1024)) MiB, $rows rows" >&2

python3 - "$vesk" "$name" "$worktree" "$runs" <<'PY'
import json, statistics, subprocess, sys, time
vesk, name, worktree, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def psql(sql):
    subprocess.run(["docker", "exec", "-e", "PGOPTIONS=-c client_min_messages=warning", "vesk-db-1",
                    "psql", "-U", "vesk", "-v", "ON_ERROR_STOP=1", "-Atqc", sql],
                   check=True, stdout=subprocess.DEVNULL)

def fork(i):
    out = subprocess.run([vesk, "project", "fork", "create", f"bench {i}", "--path", worktree, "--json"],
                         check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE).stdout
    return lambda: subprocess.run([vesk, "project", "fork", "rm", json.loads(out)["id"], "--yes"],
                                  check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# What fork create does on the server, typed by hand: a database and its
# owning role, then the copy restored as that role.
def by_hand(i):
    db = f"hand_{i}"
    subprocess.run(["docker", "exec", "vesk-db-1", "sh", "-ec",
                    f"psql -U vesk -qc 'CREATE DATABASE {db}'; "
                    f"psql -U vesk -qc \"CREATE USER {db} WITH PASSWORD 'secret'\"; "
                    f"psql -U vesk -qc 'ALTER DATABASE {db} OWNER TO {db}'; "
                    f"pg_dump -U vesk -Fc --no-owner --no-privileges {name} | "
                    f"pg_restore -U vesk --no-owner --no-privileges --role {db} -d {db}"],
                   check=True, stdin=subprocess.DEVNULL)
    return lambda: (psql(f"DROP DATABASE {db}"), psql(f"DROP USER {db}"))

# A session that stays on the project database while a busy run copies it.
def hold_session():
    p = subprocess.Popen(["docker", "exec", "vesk-db-1", "psql", "-U", "vesk", "-d", name, "-Atqc",
                          "SELECT pg_sleep(3600) /* bench hold */"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        out = subprocess.run(["docker", "exec", "vesk-db-1", "psql", "-U", "vesk", "-Atqc",
                              f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}'"],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        if out != "0":
            return p
        time.sleep(0.1)

def release(p):
    psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%bench hold */'"
         " AND pid <> pg_backend_pid()")
    p.wait()

idle, busy, hand = "vesk fork create (idle source)", "vesk fork create (source in use)", "docker exec pg_dump | pg_restore"
commands = [(idle, fork, False), (busy, fork, True), (hand, by_hand, False)]
times = {label: [] for label, _, _ in commands}
for i in range(runs):
    # Rotate the order so none always runs on a warmer cache.
    for k, (label, run, held) in enumerate(commands[i % 3:] + commands[:i % 3]):
        holder = hold_session() if held else None
        t0 = time.perf_counter()
        undo = run(f"{i}_{k}")
        times[label].append(time.perf_counter() - t0)
        if holder:
            release(holder)
        undo()
for label, _, _ in commands:
    print(f"{label:34s} median {statistics.median(times[label]):7.2f}s  "
          f"runs {', '.join(f'{t:.2f}' for t in times[label])}")
for label in (idle, busy):
    ratio = statistics.median(times[label]) / statistics.median(times[hand])
    print(f"ratio of medians ({label} / by hand): {ratio:.3f}")
PY
