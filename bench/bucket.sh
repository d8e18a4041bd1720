#!/usr/bin/env bash
# Time a new `vesk bucket create` spends in vesk itself, against the
# store endpoint of the tests (tests/storeendpoint, built into the build
# directory), which answers without delay but derives its own Argon2id keys
# in the same wall time.
# vesk's share is its user+system CPU (all its threads) and its page
# faults; wall time is printed too. With a second binary, the two run
# alternately and their medians are compared.
# Usage: bench/bucket.sh [path/to/vesk] [path/to/other-vesk]   (default: build/vesk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
other=${2:+$(realpath "$2")}
store=${STORE_ENDPOINT:-$here/../build/store-endpoint}
[ -x "$store" ] || { echo "$store missing: install Go with scripts/install-deps.sh and build" >&2; exit 1; }
work=$(mktemp -d)
"$store" -listen 127.0.0.1:0 -access-key vesk -secret-key keltomar >"$work/store.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ready "$work/store.log" && break; sleep 0.1; done
grep -q ready "$work/store.log" || { cat "$work/store.log" >&2; exit 1; }
port=$(sed -n 's/^ready .*:\([0-9]*\)$/\1/p' "$work/store.log")
python3 - "$vesk" "$other" "$work" "$port" "${RUNS:-9}" <<'PY'
import os, statistics, sys, time
vesk, other, work, port, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
null = os.open(os.devnull, os.O_RDWR)
io = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
binaries = [("vesk", vesk)] + ([("other", other)] if other else [])
seen = {name: [] for name, _ in binaries}
for i in range(runs):
    for name, binary in binaries:
        home = f"{work}/{name}"
        env = {"PATH": os.environ["PATH"], "HOME": home, "VESK_HOME": home + "/vesk",
               "VESK_TEST_STORE_ENDPOINT": "127.0.0.1:" + port}
        os.makedirs(home + "/vesk", exist_ok=True)
        start = time.perf_counter()
        pid = os.posix_spawn(binary, [binary, "bucket", "create", f"bench-{name}-{i}", "--json"], env, file_actions=io)
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{binary} bucket create bench-{name}-{i}: exit status {os.waitstatus_to_exitcode(status)}")
        seen[name].append((ru.ru_utime + ru.ru_stime, wall, ru.ru_minflt, ru.ru_maxrss))
for name, binary in binaries:
    rows = seen[name]
    cpu = statistics.median(r[0] for r in rows)
    wall = statistics.median(r[1] for r in rows)
    faults = statistics.median(r[2] for r in rows)
    print(f"{name:<6} {binary}\n       CPU (user+sys) median {cpu * 1000:7.1f} ms   wall {wall * 1000:7.1f} ms   "
          f"minor faults {faults:.0f}   ({runs} runs)")
print(f"goal: vesk's own time at most 100 ms: {'met' if statistics.median(r[0] for r in seen['vesk']) <= 0.1 else 'missed'}")
if other:
    a = statistics.median(r[0] for r in seen["vesk"]); b = statistics.median(r[0] for r in seen["other"])
    print(f"CPU ratio vesk/other: {a / b:.3f}")
PY
