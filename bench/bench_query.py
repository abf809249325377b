"""Query results into CSV: ThinkDataQuery against a plain Python loop making the same calls.

    PYTHONPATH=python python bench/bench_query.py                 # 1M and 4M rows, both paths
    PYTHONPATH=python python bench/bench_query.py --rows 100000   # a quick run

Both stand-ins (HTTP query stream and Presto engine) run in processes of their own; every
case runs in a fresh child process, so its peak RSS (ru_maxrss) is the client's alone. The
baseline does per row what the module does (json.loads per line / fetchmany pages, a
DataFrame per block, to_csv appends, progress lines through BMOBJ.clog); the 0.5 s pause of
BMOBJ.clog is patched out in both, it is a fixed cost per log line, not per row. The two CSV
files of a case must be byte-identical.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRATCH = "/mydata/media"


# --- the measured work (child process) ------------------------------------------------


def baseline_http(uri, token, sql, block_size, path, ctx, BMOBJ):
    import json as json_
    import pandas
    import requests

    session = requests.session()
    r = session.post(uri, data={"token": token, "sql": sql}, stream=True, verify=False,
                     timeout=(300, 600))
    pending, cols, icount = [], [], 0
    for row in r.iter_lines(chunk_size=104857600):
        if not row:
            continue
        if icount == 0:
            data = json_.loads(row)
            cols = data["data"]["headers"]
            pandas.DataFrame(data=[], columns=cols).to_csv(path, index=None, mode="w", header=True)
        elif row.strip() not in (b"", ""):
            value = json_.loads(row)
            if value is not None:
                pending.append(value)
        icount += 1
        if len(pending) == block_size:
            pandas.DataFrame(data=pending, columns=cols).to_csv(path, index=None, mode="a", header=False)
            pending = []
        if icount % block_size == 0:
            BMOBJ.clog(ctx, icount)
    BMOBJ.clog(ctx, f"total: {icount}")
    if pending:
        pandas.DataFrame(data=pending, columns=cols).to_csv(path, index=None, mode="a", header=False)
    return path


def baseline_presto(conn_info, sql, block_size, fetch_size, path, ctx, BMOBJ):
    import pandas
    from pyhive import presto

    conn = presto.connect(host=conn_info[0], port=int(conn_info[1]), username="ta", catalog="hive",
                          schema="ta", requests_kwargs={"timeout": (30, 300), "stream": True,
                                                        "verify": False})
    try:
        cursor = conn.cursor()
        cursor.execute(sql)
        BMOBJ.clog(ctx, "文件大小")
        cols = [item[0] for item in cursor.description]
        pandas.DataFrame(data=[], columns=cols).to_csv(path, index=None, mode="w", header=True)
        pending, icount = [], 0
        rows = cursor.fetchmany(fetch_size)
        while rows:
            for row in rows:
                if not row:
                    continue
                pending.append(row)
                icount += 1
                if len(pending) == block_size:
                    pandas.DataFrame(data=pending, columns=cols).to_csv(path, index=None, mode="a",
                                                                         header=False)
                    pending = []
                if icount % block_size == 0:
                    BMOBJ.clog(ctx, icount)
            rows = cursor.fetchmany(fetch_size)
        BMOBJ.clog(ctx, f"total: {icount}")
        if pending:
            pandas.DataFrame(data=pending, columns=cols).to_csv(path, index=None, mode="a", header=False)
    finally:
        conn.close()
    return path


def scratch_redirect(qm):
    """Where /mydata/media cannot be written, point the module's scratch root at a temp folder."""
    try:
        os.makedirs(os.path.join(SCRATCH, "docs"), exist_ok=True)
        return os.path.join(SCRATCH, "docs")
    except OSError:
        root = tempfile.mkdtemp(prefix="bench-query-")

        def join(first, *rest):
            return os.path.join(root if first == SCRATCH else first, *rest)

        qm.os = types.SimpleNamespace(path=types.SimpleNamespace(join=join, exists=os.path.exists),
                                      makedirs=os.makedirs)
        return os.path.join(root, "docs")


def sha1(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def child(args):
    sys.path.insert(0, ROOT)
    import orvane.common.defines as defines
    from orvane.querymill import querymill as qm
    from pyhive import presto  # noqa: F401  (imported before the start figure, as for the baseline)

    defines.time = types.SimpleNamespace(sleep=lambda s: None)
    docs = scratch_redirect(qm)
    ctx = {}
    sql = f"select * from gen limit {args.n}"
    start_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tdq = qm.ThinkDataQuery(args.uri, args.token, [args.presto_host, args.presto_port])
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        t0, c0 = time.perf_counter(), time.process_time()
        if args.path == "http" and args.impl == "orvane":
            path = tdq.get_data_csv(ctx, sql, block_size=args.block_size)
        elif args.path == "http":
            path = baseline_http(args.uri, args.token, sql, args.block_size,
                                 os.path.join(docs, f"baseline-{os.getpid()}.csv"), ctx, defines.BMOBJ)
        elif args.impl == "orvane":
            path = tdq.get_data_raw_pyhive(ctx, sql, block_size=args.block_size,
                                           fetch_size=args.fetch_size)
        else:
            path = baseline_presto(tdq.hive_conn_info, sql, args.block_size, args.fetch_size,
                                   os.path.join(docs, f"baseline-{os.getpid()}.csv"), ctx, defines.BMOBJ)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = {"seconds": seconds, "cpu": cpu, "start_kb": start_kb, "peak_kb": peak_kb,
              "bytes": os.path.getsize(path), "sha1": sha1(path)}
    os.remove(path)
    print(json.dumps(result))


# --- driver ---------------------------------------------------------------------------


def start_server(module, *extra):
    proc = subprocess.Popen([sys.executable, "-m", module, *extra], cwd=ROOT, stdout=subprocess.PIPE,
                            text=True)
    url = proc.stdout.readline().split()[-1]
    return proc, url


def run_case(args, path, impl, n, uri, presto_url):
    host, port = presto_url.rsplit("//", 1)[1].rsplit(":", 1)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", path, impl, str(n), "--uri", uri,
           "--token", args.token, "--presto-host", host, "--presto-port", port,
           "--block-size", str(args.block_size), "--fetch-size", str(args.fetch_size)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(ROOT, "python"), ROOT, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{path}/{impl}/{n} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000])
    ap.add_argument("--paths", nargs="+", choices=["http", "presto"], default=["http", "presto"])
    ap.add_argument("--block-size", type=int, default=100000)
    ap.add_argument("--fetch-size", type=int, default=10000)
    ap.add_argument("--page-rows", type=int, default=5000, help="rows per Presto result page")
    ap.add_argument("--repeat", type=int, default=1, help="runs per case; the fastest counts")
    ap.add_argument("--token", default="bench-token")
    ap.add_argument("--child", nargs=3, metavar=("PATH", "IMPL", "N"), help=argparse.SUPPRESS)
    ap.add_argument("--uri", help=argparse.SUPPRESS)
    ap.add_argument("--presto-host", help=argparse.SUPPRESS)
    ap.add_argument("--presto-port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        args.path, args.impl, n = args.child
        args.n = int(n)
        child(args)
        return

    http_proc, http_url = start_server("sandbox.query_server", "--token", args.token)
    presto_proc, presto_url = start_server("sandbox.presto_server", "--page-rows", str(args.page_rows))
    print(f"block_size {args.block_size}, fetch_size {args.fetch_size}, Presto page {args.page_rows} "
          f"rows, best of {args.repeat}")
    print(f"{'path':7} {'rows':>9} {'orvane rows/s':>14} {'loop rows/s':>12} {'ratio':>6} "
          f"{'CPU ratio':>9} {'orvane peak MB':>15} {'loop peak MB':>13} {'orvane growth MB':>17} "
          f"{'same CSV':>9}")
    try:
        for path in args.paths:
            for n in args.rows:
                runs = {"baseline": [], "orvane": []}
                for i in range(args.repeat):
                    for impl in ("baseline", "orvane")[::1 if i % 2 == 0 else -1]:
                        runs[impl].append(run_case(args, path, impl, n, http_url + "/querySql",
                                                   presto_url))
                ours, base = (min(runs[k], key=lambda r: r["seconds"]) for k in ("orvane", "baseline"))
                cpu_ratio = (min(r["cpu"] for r in runs["baseline"]) /
                             min(r["cpu"] for r in runs["orvane"]))
                same = ours["sha1"] == base["sha1"] and ours["bytes"] == base["bytes"]
                print(f"{path:7} {n:>9} {n / ours['seconds']:>14,.0f} {n / base['seconds']:>12,.0f} "
                      f"{base['seconds'] / ours['seconds']:>6.2f} {cpu_ratio:>9.2f} "
                      f"{ours['peak_kb'] / 1024:>15.0f} "
                      f"{base['peak_kb'] / 1024:>13.0f} "
                      f"{(ours['peak_kb'] - ours['start_kb']) / 1024:>17.0f} {'yes' if same else 'NO':>9}",
                      flush=True)
    finally:
        for proc in (http_proc, presto_proc):
            proc.terminate()
            proc.wait(10)
    print("ratio: loop wall time / orvane wall time; CPU ratio: the same for the client process's CPU "
          "time (above 1: orvane cheaper). growth: peak RSS minus RSS after imports.")


if __name__ == "__main__":
    main()
