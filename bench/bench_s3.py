"""Folder upload and download on S3: Blobwerk against two boto3 loops, in one run.

The S3 stand-in runs in a child process on a loopback port. For each data set (many small
files, one big file) the script times ``Blobwerk.upload_folder`` / ``download_folder`` and two
Python columns doing the same work with a pool of the same size and the same task-log line
(``BMOBJ.clog``) per file:

- baseline: a new boto3 session and client per file, as Blobwerk's per-file contract asks;
- peer: one boto3 client shared by every file.

Every measurement runs in a fresh interpreter, so each reports its own peak resident memory.
The downloads are checked byte for byte against the source files, and any warning raised in
a measured run is reported. Ratios: Blobwerk time over each column's time.

    python bench/bench_s3.py                  # 2,000 x 4 KiB and one 256 MiB file, log pause 0
    python bench/bench_s3.py --small          # 200 x 4 KiB and one 16 MiB file
    python bench/bench_s3.py --pause 0.5      # with the real log pause
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import types
import warnings
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT)]

AK, SK, REGION, BUCKET = "bench-ak", "bench-sk", "us-east-1", "orvane-bench"
CTX: dict = {}
WHO = ("orvane", "baseline", "peer")


# ---------------------------------------------------------------------------------------------
# stand-in and data


@contextlib.contextmanager
def s3_server():
    proc = subprocess.Popen([sys.executable, "-m", "sandbox.s3_server"], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        url = re.search(r"(http://\S+)", line).group(1)
        os.environ["AWS_ENDPOINT_URL_S3"] = url
        os.environ["AWS_CONFIG_FILE"] = os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
        yield url
    finally:
        proc.terminate()
        proc.wait()


def make_small(root: pathlib.Path, count: int, kib: int) -> None:
    for i in range(count):
        p = root / f"d{i % 10}" / f"part-{i:05d}.dat"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(os.urandom(kib * 1024))


def make_big(root: pathlib.Path, mib: int) -> None:
    root.mkdir(parents=True, exist_ok=True)
    chunk = os.urandom(1 << 20)
    with open(root / "big.bin", "wb") as f:
        for i in range(mib):
            f.write(chunk[i % 7:] + chunk[: i % 7])


def digest(root: pathlib.Path) -> dict:
    out = {}
    for p in sorted(root.rglob("*")):
        if p.is_file():
            h = hashlib.sha256()
            with open(p, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            out[p.relative_to(root).as_posix()] = h.hexdigest()
    return out


# ---------------------------------------------------------------------------------------------
# the Python columns: the same work as plain boto3 calls


def new_client():
    import boto3
    from botocore.client import Config

    session = boto3.Session(aws_access_key_id=AK, aws_secret_access_key=SK, region_name=REGION)
    return session.client("s3", config=Config(connect_timeout=60, read_timeout=600,
                                              retries={"max_attempts": 0}, max_pool_connections=10))


def py_upload_folder(clog, client_for, local_path: str, remote_path: str, workers: int) -> None:
    import boto3

    s = time.time()
    session = boto3.Session(aws_access_key_id=AK, aws_secret_access_key=SK, region_name=REGION)
    session.resource("s3").Bucket(BUCKET).objects.filter(Prefix=remote_path + "/").delete()
    files = [p for p in pathlib.Path(local_path).rglob("*") if not p.is_dir()]
    clog(CTX, f"upload file info *  file total count {len(files)}", "")

    def one(p):
        client = client_for()
        _s = time.time()
        client.upload_file(str(p), BUCKET, remote_path + "/" + p.relative_to(local_path).as_posix())
        clog(CTX, f"{p} upload success, sub time {time.time() - _s}")

    with ThreadPoolExecutor(workers) as ex:
        list(ex.map(one, files))
    clog(CTX, f"{remote_path} upload all time", time.time() - s)


def py_download_folder(clog, client_for, local_path: str, remote_path: str, workers: int) -> None:
    s = time.time()
    shutil.rmtree(local_path, ignore_errors=True)
    os.makedirs(local_path, exist_ok=True)
    pages = client_for().get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=remote_path + "/")
    keys = [o["Key"] for page in pages for o in page.get("Contents", [])]

    def one(key):
        local = os.path.join(local_path, key[len(remote_path) + 1:])
        client = client_for()
        _s = time.time()
        client.download_file(BUCKET, key, local)
        clog(CTX, f"{local} download success, sub time {time.time() - _s}")

    with ThreadPoolExecutor(workers) as ex:
        for key in keys:
            os.makedirs(os.path.dirname(os.path.join(local_path, key[len(remote_path) + 1:])), exist_ok=True)
        list(ex.map(one, keys))
    print(remote_path)
    clog(CTX, f"{remote_path} download all time", time.time() - s)


# ---------------------------------------------------------------------------------------------
# one measured run, in a child interpreter


def child(job: dict) -> None:
    from orvane.common import defines
    from orvane.s3.blobwerk import Blobwerk

    pause = job["pause"]
    if pause != 0.5:
        defines.time = types.SimpleNamespace(time=time.time, sleep=lambda s: time.sleep(pause))
    clog = defines.BMOBJ.clog
    who, op, src, prefix, workers = job["who"], job["op"], job["src"], job["prefix"], job["workers"]
    shared = new_client() if who == "peer" else None
    client_for = (lambda: shared) if who == "peer" else new_client
    blob = Blobwerk(CTX, AK, SK, BUCKET, REGION)
    with warnings.catch_warnings(record=True) as caught, open(os.devnull, "w") as null, \
            contextlib.redirect_stdout(null):
        warnings.simplefilter("always")
        t = time.perf_counter()
        if op == "upload" and who == "orvane":
            blob.upload_folder(src, prefix, False, False, workers, True, False, 5)
        elif op == "upload":
            py_upload_folder(clog, client_for, src, prefix, workers)
        elif who == "orvane":
            blob.download_folder(job["out"], prefix, workers, True, False, 5)
        else:
            py_download_folder(clog, client_for, job["out"], prefix, workers)
        seconds = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_mib": peak,
                      "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}))


def measure(job: dict) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], check=True,
                         stdout=subprocess.PIPE, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_set(name, src, work, workers, rounds, pause):
    rows = []
    want = digest(src)
    for op in ("upload", "download"):
        best = {who: None for who in WHO}
        for r in range(rounds):
            order = WHO[r % 3:] + WHO[:r % 3]
            for who in order:
                out = work / f"{name}-{who}-{r}"
                res = measure({"who": who, "op": op, "src": str(src), "out": str(out),
                               "prefix": f"{name}/{who}", "workers": workers, "pause": pause})
                if res["warnings"]:
                    print(f"warnings in {who} {op} of {name}: {res['warnings'][:5]}", file=sys.stderr)
                if op == "download":
                    assert digest(out) == want, f"{who} download of {name} differs"
                    shutil.rmtree(out)
                if best[who] is None or res["seconds"] < best[who]["seconds"]:
                    best[who] = res
        rows.append((name, op, best))
    return rows


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="Blobwerk folder transfers against boto3 loops")
    ap.add_argument("--files", type=int, default=None, help="number of small files (0: skip; default 2000)")
    ap.add_argument("--file-kib", type=int, default=4, help="size of each small file")
    ap.add_argument("--big-mib", type=int, default=None, help="size of the big file (0: skip; default 256)")
    ap.add_argument("--workers", type=int, default=50, help="thread-pool size of every column")
    ap.add_argument("--pause", type=float, default=0.0,
                    help="log pause in seconds for every column (0.5 is the real pause of BMOBJ.clog)")
    ap.add_argument("--rounds", type=int, default=1, help="runs per column; the best one counts")
    ap.add_argument("--small", action="store_true", help="quick run: 200 small files and a 16 MiB file")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return child(json.loads(args.child))
    files = args.files if args.files is not None else (200 if args.small else 2000)
    big_mib = args.big_mib if args.big_mib is not None else (16 if args.small else 256)

    with s3_server(), tempfile.TemporaryDirectory(prefix="bench-s3-") as tmp:
        tmp = pathlib.Path(tmp)
        new_client().create_bucket(Bucket=BUCKET)
        rows = []
        if files:
            make_small(tmp / "small", files, args.file_kib)
            rows += run_set(f"small-{files}x{args.file_kib}KiB", tmp / "small", tmp, args.workers,
                            args.rounds, args.pause)
            shutil.rmtree(tmp / "small")
        if big_mib:
            make_big(tmp / "big", big_mib)
            rows += run_set(f"big-1x{big_mib}MiB", tmp / "big", tmp, args.workers, args.rounds, args.pause)

    print(f"workers {args.workers}, log pause {args.pause} s, best of {args.rounds}; "
          f"times in s, peak RSS in MiB")
    print(f"{'data set':<20}{'op':<9}{'orvane':>8}{'baseline':>9}{'peer':>8}"
          f"{'/baseline':>10}{'/peer':>7}{'RSS orv':>9}{'base':>7}{'peer':>7}")
    for name, op, best in rows:
        o, b, p = (best[w] for w in WHO)
        print(f"{name:<20}{op:<9}{o['seconds']:>8.2f}{b['seconds']:>9.2f}{p['seconds']:>8.2f}"
              f"{o['seconds'] / b['seconds']:>10.3f}{o['seconds'] / p['seconds']:>7.2f}"
              f"{o['peak_mib']:>9.0f}{b['peak_mib']:>7.0f}{p['peak_mib']:>7.0f}")


if __name__ == "__main__":
    main()
