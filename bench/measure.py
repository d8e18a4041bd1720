#!/usr/bin/env python3
"""Runs commands as whole processes many times; prints median wall time and
median peak resident memory of each. Usage:
  measure.py [--runs N] [--env K=V ...] -- NAME CMD... [-- NAME CMD...]
"""
import os
import statistics
import subprocess
import sys
import time


def run_once(argv, env):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    rss = usage.ru_maxrss * (1 if sys.platform == "darwin" else 1024)  # bytes
    return elapsed, rss, proc.returncode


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
        times, mems = [], []
        for _ in range(runs):
            t, m, rc = run_once(argv, env)
            if rc not in (0, 1):
                sys.exit(f"{name}: exit status {rc}")
            times.append(t)
            mems.append(m)
        med_t, med_m = statistics.median(times), statistics.median(mems)
        results[name] = med_t
        print(f"{name:<40} median {med_t * 1000:8.2f} ms   peak RSS {med_m / 1048576:6.2f} MiB   ({runs} runs)")
    return results


if __name__ == "__main__":
    main()
