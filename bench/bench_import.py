"""Import cost and cost per call of orvane.common.defines against the same module in Python.

    python bench/bench_import.py [--runs N] [--calls N]

The Python rendering is bench/pydefines.py: the same imports, classes and logic. Imports run
each in a fresh interpreter (median wall time of N runs, interpreter start subtracted); calls
are timed in this process, both modules alternating, best of several repeats, with the 0.5 s
log pause of clog patched out and printed lines sent to /dev/null.
"""
import argparse
import contextlib
import os
import pathlib
import statistics
import subprocess
import sys
import time
import timeit
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "bench")]
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(ROOT / "bench")]))
DEPS = ("import django.apps, django.utils.translation, django.db.models, django.contrib.admin, "
        "django.conf, ast, hashlib, json, logging, sys, shutil, time, traceback, requests, os, "
        "uuid, arrow, orvane.common.extendEncoder")


def median_time(code, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True, env=ENV)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def imports(runs):
    median_time("import pydefines", 1)  # compiled once, as in any installed package
    base = median_time("pass", runs)
    deps = median_time(DEPS, runs) - base
    ours = py = 0.0
    for _ in range(runs):  # alternating, so both see the same machine load
        ours += median_time("import orvane.common.defines", 1) - base
        py += median_time("import pydefines", 1) - base
    ours, py = ours / runs, py / runs
    print(f"interpreter start        {base * 1000:8.1f} ms")
    print(f"dependencies import      {deps * 1000:8.1f} ms")
    print(f"defines import, native   {ours * 1000:8.1f} ms   own part {max(ours - deps, 0) * 1000:6.1f} ms")
    print(f"defines import, Python   {py * 1000:8.1f} ms   own part {max(py - deps, 0) * 1000:6.1f} ms")
    print(f"ratio native/Python      {ours / py:8.3f}")


class Objects:
    def add_records(self, lock_id, task_index, recs):
        pass


def server(mod):
    """The host's settings and task-record model, as stubs."""
    mod.settings = types.SimpleNamespace(DEBUG=False, BASE_DIR="/srv/app")
    mod.apps = types.SimpleNamespace(get_model=lambda app, model: types.SimpleNamespace(objects=Objects()))


CALLS = [
    ("clog, local", "B.clog(ctx, 'upload success, sub time', 0.125, 7)"),
    ("clog, server", "B.clog(ctx, 'upload success, sub time', 0.125, 7)"),
    ("get_log_str", "B.get_log_str('a', 1, None, 2.5)"),
    ("get_current_env", "B.get_current_env()"),
    ("get_file_path, server", "B.get_file_path('proj/run.py')"),
    ("get_file_path, local", "B.get_file_path('proj/run.py')"),
    ("gen_local_unique_file", "B.gen_local_unique_file('bench', 'x_', 'json')"),
    ("remove_file", "B.remove_file('/nonexistent/orvane-bench')"),
]


def calls(number, repeats):
    from orvane.common import defines
    import pydefines

    mods = {"native": defines, "Python": pydefines}
    saved = {n: (m.settings, m.apps, m.time) for n, m in mods.items()}
    ctx = {"task_type": "sptask", "trid": 1, "index": 0}
    print(f"{'call':<24}{'native µs':>11}{'Python µs':>11}{'ratio':>8}")
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        for label, stmt in CALLS:
            best = {}
            for _ in range(repeats):
                for name, mod in mods.items():
                    mod.settings, mod.apps, _t = saved[name]
                    mod.time = types.SimpleNamespace(time=time.time, sleep=lambda s: None)
                    if "server" in label:
                        server(mod)
                    t = timeit.timeit(stmt, number=number, globals={"B": mod.BMOBJ, "ctx": ctx})
                    best[name] = min(best.get(name, t), t)
            n, p = best["native"] / number * 1e6, best["Python"] / number * 1e6
            print(f"{label:<24}{n:>11.2f}{p:>11.2f}{n / p:>8.3f}", file=sys.__stdout__)
    for name, mod in mods.items():
        mod.settings, mod.apps, mod.time = saved[name]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=15, help="fresh interpreters per import figure")
    ap.add_argument("--calls", type=int, default=20000, help="calls per timing")
    ap.add_argument("--repeats", type=int, default=7, help="timings per call; the best counts")
    ap.add_argument("--no-imports", action="store_true")
    args = ap.parse_args()
    if not args.no_imports:
        imports(args.runs)
    calls(args.calls, args.repeats)


if __name__ == "__main__":
    main()
