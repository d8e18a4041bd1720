#!/usr/bin/env python3
"""Runs commands as whole processes many times; prints median wall time and
median peak resident memory of each. Usage:
  measure.py [--runs N] [--env K=V ...] -- NAME CMD... [-- NAME CMD...]
"""
import os
import subprocess
import statistics
import sys
import time


DEVNULL = os.open(os.devnull, os.O_RDWR)
SPAWN_IO = [(os.POSIX_SPAWN_DUP2, DEVNULL, 0), (os.POSIX_SPAWN_DUP2, DEVNULL, 1),
            (os.POSIX_SPAWN_DUP2, DEVNULL, 2)]


def peak_rss(argv, env):
    """Peak resident memory (bytes) of one run, measured by time(1): a child
    spawned from this interpreter would be charged the interpreter's pages."""
    darwin = sys.platform == "darwin"
    cmd = ["/usr/bin/time", "-l" if darwin else "-f%M"] + list(argv)
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    lines = r.stderr.strip().splitlines()
    if darwin:
        for line in lines:
            if "maximum resident set size" in line:
                return int(line.split()[0])
        return 0
    return int(lines[-1]) * 1024 if lines and lines[-1].isdigit() else 0


def run_once(argv, env):
    """Wall time, peak resident memory (bytes) and exit status of one run."""
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env, file_actions=SPAWN_IO)
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    return elapsed, peak_rss(argv, env) if MEASURE_MEMORY else 0, os.waitstatus_to_exitcode(status)


MEASURE_MEMORY = False


def alternate(commands, env, runs):
    """Wall times of each (name, argv), one run of each per round so drift
    in the machine's load hits all of them alike; a failing run ends the
    bench."""
    times = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, argv in commands:
            t, _, rc = run_once(argv, env)
            if rc != 0:
                sys.exit(f"{name}: exit status {rc}")
            times[name].append(t)
    return times


def main():
    args = sys.argv[1:]
    runs = 50
    env = dict(os.environ)
    while args and args[0] != "--":
        if args[0] == "--runs":
            runs = int(args[1])
            args = args[2:]
        elif args[0] == "--env":
            k, v = args[1].split("=", 1)
            env[k] = v
            args = args[2:]
        else:
            sys.exit("unknown option " + args[0])
    groups, cur = [], None
    for a in args:
        if a == "--":
            cur = []
            groups.append(cur)
        else:
            cur.append(a)
    results = {}
    for g in groups:
        name, argv = g[0], g[1:]
        times = []
        for _ in range(runs):
            t, _, rc = run_once(argv, env)
            if rc not in (0, 1):
                sys.exit(f"{name}: exit status {rc}")
            times.append(t)
        mems = [peak_rss(argv, env) for _ in range(5)]
        med_t, med_m = statistics.median(times), statistics.median(mems)
        results[name] = med_t
        print(f"{name:<40} median {med_t * 1000:8.2f} ms   peak RSS {med_m / 1048576:6.2f} MiB   ({runs} runs)")
    return results


if __name__ == "__main__":
    main()
