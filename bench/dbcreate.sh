#!/usr/bin/env bash
# `vesk db create` of a database the state already tracks (it answers from
# state.json and never contacts the server) against the cheapest thing a
# user could run instead, a bare `psql -c 'select 1'` to the same server;
# prints the ratio of medians. Uses the server named by
# VESK_TEST_POSTGRES_PORT, else starts a throw-away one
# (scripts/test-postgres.sh).
# Usage: bench/dbcreate.sh [path/to/vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
work=$(mktemp -d)
pg_dir=""
created=""
cleanup() {
  [ -n "$created" ] && { "$vesk" db rm bench_tracked --yes >/dev/null 2>&1 || true; }
  [ -n "$pg_dir" ] && "$here/../scripts/test-postgres.sh" stop "$pg_dir"
  rm -rf "$work" ${pg_dir:+"$pg_dir"}
}
trap cleanup EXIT
if [ -z "${VESK_TEST_POSTGRES_PORT:-}" ]; then
  pg_dir=$(mktemp -d)
  VESK_TEST_POSTGRES_PORT=$("$here/../scripts/test-postgres.sh" start "$pg_dir")
fi
export VESK_TEST_POSTGRES_PORT HOME="$work" VESK_HOME="$work/vesk"
mkdir -p "$VESK_HOME"
"$vesk" db create bench_tracked >/dev/null
created=1
python3 - "$here" "$vesk" "$VESK_TEST_POSTGRES_PORT" "${RUNS:-50}" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import measure
here, vesk, port, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ)
env["PGPASSWORD"] = env.get("POSTGRES_PASSWORD") or "hobr"
ours, theirs = "vesk db create (tracked)", "psql -c 'select 1'"
res = {}
for name, argv in [
    (ours, [vesk, "db", "create", "bench_tracked"]),
    (theirs, ["psql", "-h", "localhost", "-p", port, "-U", "vesk", "-d", "vesk", "-Atq", "-c", "select 1"]),
]:
    times = measure.alternate([(name, argv)], env, runs)[name]
    mems = sorted(measure.peak_rss(argv, env) for _ in range(5))
    times.sort()
    res[name] = times[len(times) // 2]
    print(f"{name:<40} median {res[name] * 1000:8.2f} ms   peak RSS {mems[len(mems) // 2] / 1048576:6.2f} MiB   ({runs} runs)")
print(f"ratio of medians: {res[ours] / res[theirs]:.3f}")
PY
