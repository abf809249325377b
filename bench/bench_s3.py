"""Folder upload and download on S3: Blobwerk against a plain boto3 loop, in one run.

The S3 stand-in runs in a child process on a loopback port. For each data set (many small
files, one big file) the script times ``Blobwerk.upload_folder`` / ``download_folder`` and a
baseline doing the same work in Python: the same thread-pool size, a new boto3 session and
client per file, ``upload_file`` / ``download_file``, and the same task-log line with its
pause (``BMOBJ.clog``) per file. It checks that every copy is byte-identical and prints the
time ratios (Blobwerk / baseline) and the growth of this process's resident memory.

    python bench/bench_s3.py                       # 2,000 small files and one 256 MiB file
    python bench/bench_s3.py --files 100 --big-mib 16 --pause 0.05    # a quick run
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT)]

import boto3  # noqa: E402
from botocore.client import Config  # noqa: E402

AK, SK, REGION, BUCKET = "bench-ak", "bench-sk", "us-east-1", "orvane-bench"
CTX: dict = {}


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
# baseline: the same work as plain Python


def new_client():
    session = boto3.Session(aws_access_key_id=AK, aws_secret_access_key=SK, region_name=REGION)
    return session.client("s3", config=Config(connect_timeout=60, read_timeout=600,
                                              retries={"max_attempts": 0}, max_pool_connections=10))


def py_upload_folder(clog, local_path: str, remote_path: str, workers: int) -> None:
    s = time.time()
    session = boto3.Session(aws_access_key_id=AK, aws_secret_access_key=SK, region_name=REGION)
    session.resource("s3").Bucket(BUCKET).objects.filter(Prefix=remote_path + "/").delete()
    files = [p for p in pathlib.Path(local_path).rglob("*") if not p.is_dir()]
    clog(CTX, f"upload file info *  file total count {len(files)}", "")

    def one(p):
        client = new_client()
        _s = time.time()
        client.upload_file(str(p), BUCKET, remote_path + "/" + p.relative_to(local_path).as_posix())
        clog(CTX, f"{p} upload success, sub time {time.time() - _s}")

    with ThreadPoolExecutor(workers) as ex:
        list(ex.map(one, files))
    clog(CTX, f"{remote_path} upload all time", time.time() - s)


def py_download_folder(clog, local_path: str, remote_path: str, workers: int) -> None:
    s = time.time()
    shutil.rmtree(local_path, ignore_errors=True)
    os.makedirs(local_path, exist_ok=True)
    pages = new_client().get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=remote_path + "/")
    keys = [o["Key"] for page in pages for o in page.get("Contents", [])]

    def one(key):
        local = os.path.join(local_path, key[len(remote_path) + 1:])
        client = new_client()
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
# measuring


class RssPeak:
    """Peak resident memory of this process while the block runs, above its level at the start."""

    def __init__(self):
        self.peak = 0

    @staticmethod
    def rss() -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def __enter__(self):
        self.start = self.peak = self.rss()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._watch, daemon=True)
        self._t.start()
        return self

    def _watch(self):
        while not self._stop.wait(0.02):
            self.peak = max(self.peak, self.rss())

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.peak = max(self.peak, self.rss())

    @property
    def growth_mib(self) -> float:
        return (self.peak - self.start) / 2**20


def timed(fn, *args):
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null), RssPeak() as mem:
        t = time.perf_counter()
        fn(*args)
        return time.perf_counter() - t, mem.growth_mib


def run_set(name, src, work, workers, rounds, blob, clog):
    rows = []
    want = digest(src)
    for op in ("upload", "download"):
        best = {"orvane": (float("inf"), 0.0), "baseline": (float("inf"), 0.0)}
        for r in range(rounds):
            order = ("baseline", "orvane") if (r + (op == "download")) % 2 == 0 else ("orvane", "baseline")
            for who in order:
                prefix = f"{name}/{who}"
                out = work / f"{name}-{who}-{r}"
                if op == "upload" and who == "orvane":
                    res = timed(blob.upload_folder, str(src), prefix, False, False, workers, True, False, 5)
                elif op == "upload":
                    res = timed(py_upload_folder, clog, str(src), prefix, workers)
                elif who == "orvane":
                    res = timed(blob.download_folder, str(out), prefix, workers, True, False, 5)
                else:
                    res = timed(py_download_folder, clog, str(out), prefix, workers)
                if op == "download":
                    assert digest(out) == want, f"{who} download of {name} differs"
                    shutil.rmtree(out)
                best[who] = min(best[who], res)
        o, b = best["orvane"], best["baseline"]
        rows.append((name, op, o[0], b[0], o[0] / b[0], o[1], b[1]))
    return rows


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="Blobwerk folder transfers against a boto3 loop")
    ap.add_argument("--files", type=int, default=2000, help="number of small files (0: skip)")
    ap.add_argument("--file-kib", type=int, default=4, help="size of each small file")
    ap.add_argument("--big-mib", type=int, default=256, help="size of the big file (0: skip)")
    ap.add_argument("--workers", type=int, default=50, help="thread-pool size of both sides")
    ap.add_argument("--pause", type=float, default=None,
                    help="log pause in seconds for both sides (default: the real 0.5 of BMOBJ.clog)")
    ap.add_argument("--rounds", type=int, default=1, help="runs per side; the best one counts")
    args = ap.parse_args(argv)

    from orvane.common import defines
    from orvane.s3.blobwerk import Blobwerk

    if args.pause is not None:
        pause = args.pause
        defines.time = types.SimpleNamespace(time=time.time, sleep=lambda s: time.sleep(pause))
    clog = defines.BMOBJ.clog

    with s3_server(), tempfile.TemporaryDirectory(prefix="bench-s3-") as tmp:
        tmp = pathlib.Path(tmp)
        new_client().create_bucket(Bucket=BUCKET)
        blob = Blobwerk(CTX, AK, SK, BUCKET, REGION)
        rows = []
        if args.files:
            make_small(tmp / "small", args.files, args.file_kib)
            rows += run_set(f"small-{args.files}x{args.file_kib}KiB", tmp / "small", tmp, args.workers,
                            args.rounds, blob, clog)
            shutil.rmtree(tmp / "small")
        if args.big_mib:
            make_big(tmp / "big", args.big_mib)
            rows += run_set(f"big-1x{args.big_mib}MiB", tmp / "big", tmp, args.workers, args.rounds, blob,
                            clog)

    print(f"workers {args.workers}, log pause {args.pause if args.pause is not None else 0.5} s, "
          f"best of {args.rounds}")
    print(f"{'data set':<22}{'op':<10}{'orvane s':>10}{'boto3 s':>10}{'ratio':>8}"
          f"{'orvane +MiB':>13}{'boto3 +MiB':>12}")
    for name, op, o, b, ratio, om, bm in rows:
        print(f"{name:<22}{op:<10}{o:>10.2f}{b:>10.2f}{ratio:>8.3f}{om:>13.1f}{bm:>12.1f}")


if __name__ == "__main__":
    main()
