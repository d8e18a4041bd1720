#!/usr/bin/env bash
# `vesk project init --dry-run` against `docker compose config -q` on the same
# checkout, for each project of tests/fixtures/compose-projects (or those
# named), alternating; prints the medians and their ratio. Needs only the
# Compose plugin, no engine.
# Usage: bench/init.sh [path/to/vesk] [fixture...]   (default: build/vesk, all)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vesk=$(realpath "${1:-$here/../build/vesk}")
shift || true
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
python3 - "$vesk" "$root" "$here/../tests/fixtures/compose-projects" "${RUNS:-15}" "$@" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
vesk, root, fixtures, runs, names = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
expect = json.load(open(os.path.join(fixtures, "expectations.json")))
env = dict(os.environ, HOME=root, VESK_HOME=os.path.join(root, "vesk"))
for name in names or sorted(expect):
    if not expect[name].get("service"):
        continue
    checkout = os.path.join(root, "src", name)
    shutil.copytree(os.path.join(fixtures, name), checkout)
    ours = [vesk, "project", "init", "--dry-run", "--service", expect[name]["service"]]
    theirs = ["docker", "compose", "config", "-q"]
    def timed(argv):
        t0 = time.perf_counter()
        subprocess.run(argv, cwd=checkout, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - t0
    tv, tc = [], []
    for i in range(runs):
        pair = [(tv, ours), (tc, theirs)]
        for out, argv in (pair if i % 2 == 0 else pair[::-1]):
            out.append(timed(argv))
    mv, mc = statistics.median(tv), statistics.median(tc)
    print(f"{name:28s} vesk {mv * 1000:7.1f} ms  compose {mc * 1000:7.1f} ms  ratio {mv / mc:.3f}")
PY
