"""Import cost and cost per call of orvane.common.defines against the same module in Python.

    python bench/bench_import.py [--runs N] [--calls N]

The Python rendering is bench/pydefines.py: the same imports, classes and logic. Imports run
each in a fresh interpreter, the two alternating, timed by the interpreter itself (-X importtime:
with its dependencies, and the module's own part); calls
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


def import_times(module):
    """(self, cumulative) import time in seconds of `module` in a fresh interpreter."""
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"], check=True, env=ENV,
                         stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] == module:
            return int(parts[0].split()[-1]) / 1e6, int(parts[1]) / 1e6
    raise RuntimeError(f"no import time for {module}")


def imports(runs):
    import_times("pydefines")  # compiled once, as in any installed package
    native, python = [], []
    for _ in range(runs):  # alternating, so both see the same machine load
        native.append(import_times("orvane.common.defines"))
        python.append(import_times("pydefines"))
    med = lambda rows, i: statistics.median(r[i] for r in rows)  # noqa: E731
    print(f"median of {runs} fresh interpreters each   {'native ms':>10}{'Python ms':>10}{'ratio':>8}")
    for i, what in ((1, "import with its dependencies"), (0, "the module's own part")):
        n, p = med(native, i), med(python, i)
        print(f"{what:<40}{n * 1000:>10.1f}{p * 1000:>10.1f}{n / p:>8.3f}")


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
    ap.add_argument("--calls", type=int, default=2000, help="calls per timing")
    ap.add_argument("--repeats", type=int, default=51, help="timings per call, alternating; the best counts")
    ap.add_argument("--no-imports", action="store_true")
    args = ap.parse_args()
    if not args.no_imports:
        imports(args.runs)
    calls(args.calls, args.repeats)


if __name__ == "__main__":
    main()
