"""Import cost of orvane.common.defines against importing its own dependencies.

    python bench/bench_import.py [--runs N]

Each import runs in a fresh interpreter; the figure is the median wall time of N runs.
"""
import argparse
import statistics
import subprocess
import sys
import time

DEPS = ("import django.apps, django.utils.translation, django.db.models, django.contrib.admin, "
        "django.conf, ast, hashlib, json, logging, sys, shutil, time, traceback, requests, os, "
        "uuid, arrow")
OURS = "import orvane.common.defines"


def median_time(code, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    base = median_time("pass", args.runs)
    deps = median_time(DEPS, args.runs) - base
    ours = median_time(OURS, args.runs) - base
    print(f"interpreter start     {base * 1000:8.1f} ms")
    print(f"dependencies import   {deps * 1000:8.1f} ms")
    print(f"defines import        {ours * 1000:8.1f} ms")
    print(f"ratio defines/deps    {ours / deps:8.3f}")


if __name__ == "__main__":
    main()
