"""`orvane cp` against a one-client peer, on the S3 and OSS stand-ins, in one run.

For each store the script uploads a folder of many small files and downloads it again, each
time in a fresh interpreter:

- cp:    `orvane.__main__.main(["cp", ...])` with --workers, as an operator runs it (store, plan, run);
- peer:  plain library calls on a pool of the same size sharing ONE client (boto3 client with
         a connection pool as large as the pool; one oss2.Bucket whose session is as large).

Times are the call alone (interpreter start and imports left out); the command's own wall time,
start included, is shown beside it. Downloads are checked byte for byte. Then a resume: an
upload stopped after about half its files (SIGINT), and the same command again; the stand-in's
request log counts the objects each run sent.

    python bench/bench_cli.py                 # 300 x 4 KiB, 50 workers, best of 3
    python bench/bench_cli.py --files 2000 --rounds 1
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
try:  # the installed package, else one built in place
    import orvane._transfer  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "python"))
PYTHONPATH = os.pathsep.join(p for p in sys.path[:2] if p)

S3_AK, S3_SK, REGION, S3_BUCKET = "bench-ak", "bench-sk", "us-east-1", "orvane-bench"


# ---------------------------------------------------------------------------------------------
# one measured run, in a child interpreter


def child(job: dict) -> None:
    store, who, op = job["store"], job["who"], job["op"]
    src, dst, url, workers = job["src"], job["dst"], job["url"], job["workers"]
    if who == "cp":
        from orvane.__main__ import main

        args = ["cp", src, url] if op == "upload" else ["cp", url, dst]
        args += ["--workers", str(workers), "--quiet", "--replace", *job["creds"]]
        t = time.perf_counter()
        rc = main(args)
        seconds = time.perf_counter() - t
        assert rc == 0, rc
    else:
        from concurrent.futures import ThreadPoolExecutor

        prefix = url.split("/", 3)[3].rstrip("/") + "/"
        files = [p for p in pathlib.Path(src).rglob("*") if p.is_file()]
        if store == "s3":
            import boto3
            from botocore.client import Config

            t = time.perf_counter()
            client = boto3.Session(aws_access_key_id=S3_AK, aws_secret_access_key=S3_SK, region_name=REGION).client(
                "s3", config=Config(retries={"max_attempts": 0}, max_pool_connections=workers))

            def put(p):
                client.upload_file(str(p), S3_BUCKET, prefix + p.relative_to(src).as_posix())

            def keys():
                pages = client.get_paginator("list_objects_v2").paginate(Bucket=S3_BUCKET, Prefix=prefix)
                return [o["Key"] for page in pages for o in page.get("Contents", [])]

            def get(key):
                client.download_file(S3_BUCKET, key, os.path.join(dst, key[len(prefix):]))
        else:
            import oss2

            from orvane.oss.cloudkeg import OssSession

            t = time.perf_counter()
            endpoint, key_id, secret = job["oss"]
            bucket = oss2.Bucket(oss2.Auth(key_id, secret), endpoint, url.split("/")[2],
                                 session=OssSession(workers + 10, workers + 10))

            def put(p):
                bucket.put_object_from_file(prefix + p.relative_to(src).as_posix(), str(p))

            def keys():
                return [o.key for o in oss2.ObjectIterator(bucket, prefix=prefix)]

            def get(key):
                bucket.get_object_to_file(key, os.path.join(dst, key[len(prefix):]))
        with ThreadPoolExecutor(workers) as pool:
            if op == "upload":
                list(pool.map(put, files))
            else:
                names = keys()
                for k in names:
                    os.makedirs(os.path.dirname(os.path.join(dst, k[len(prefix):])), exist_ok=True)
                list(pool.map(get, names))
        seconds = time.perf_counter() - t
    print(json.dumps({"seconds": seconds}))


def measure(job: dict) -> dict:
    t = time.perf_counter()
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], check=True,
                         stdout=subprocess.PIPE, text=True)
    res = json.loads(out.stdout.strip().splitlines()[-1])
    res["wall"] = time.perf_counter() - t
    return res


# ---------------------------------------------------------------------------------------------


def make_small(root: pathlib.Path, count: int, kib: int) -> None:
    for i in range(count):
        p = root / f"d{i % 10}" / f"part-{i:05d}.dat"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(os.urandom(kib * 1024))


def digest(root: pathlib.Path) -> dict:
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


@contextlib.contextmanager
def stand_ins(tmp: pathlib.Path):
    import boto3

    from sandbox.oss_server import OssServer
    from sandbox.s3_server import S3Server

    with S3Server(region=REGION) as s3, OssServer(storage_dir=str(tmp / "oss-store")) as oss:
        for name, value in s3.env().items():
            os.environ[name] = value
        os.environ["AWS_CONFIG_FILE"] = os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
        boto3.Session(aws_access_key_id=S3_AK, aws_secret_access_key=S3_SK,
                      region_name=REGION).client("s3").create_bucket(Bucket=S3_BUCKET)
        yield s3, oss


def creds_of(store, oss):
    if store == "s3":
        return ["--access-key", S3_AK, "--secret-key", S3_SK, "--region", REGION]
    return ["--access-key-id", oss.access_key_id, "--access-key-secret", oss.access_key_secret,
            "--endpoint", oss.url]


def puts(server, store, prefix):
    if store == "s3":
        return sum(1 for r in server.requests if r["method"] == "PUT" and (r["key"] or "").startswith(prefix))
    return sum(1 for r in server.requests if r.method == "PUT" and r.key.startswith(prefix))


def resume(store, server, oss, src, workers, files):
    """An upload stopped at about half, then the same command again: what each run sent."""
    url = f"{store}://{S3_BUCKET if store == 's3' else oss.bucket}/resume/"
    args = [sys.executable, "-m", "orvane", "cp", str(src), url, "--workers", "4", "--retry-pause", "0", "-v",
            *creds_of(store, oss)]
    if store == "s3":
        server.slow_down(0.02, methods={"PUT"})
    else:
        server.slow_down(0.02, method="PUT")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=ROOT,
                            env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    copied = 0
    for line in proc.stderr:
        copied += line.startswith("copied")
        if copied >= files // 2:
            proc.send_signal(signal.SIGINT)
            break
    proc.communicate(timeout=60)
    server.clear_faults()
    first = puts(server, store, "resume/")
    again = subprocess.run([*args[:-len(creds_of(store, oss))], "--replace", *creds_of(store, oss)],
                           capture_output=True, text=True, cwd=ROOT, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    second = puts(server, store, "resume/") - first
    return proc.returncode, first, again.returncode, second


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="orvane cp against a one-client peer")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--file-kib", type=int, default=4)
    ap.add_argument("--workers", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3, help="runs per column; the best one counts")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child:
        return child(json.loads(a.child))

    rows, resumes = [], []
    with tempfile.TemporaryDirectory(prefix="bench-cli-") as tmp:
        tmp = pathlib.Path(tmp)
        src = tmp / "src"
        make_small(src, a.files, a.file_kib)
        want = digest(src)
        with stand_ins(tmp) as (s3, oss):
            for store in ("s3", "oss"):
                bucket = S3_BUCKET if store == "s3" else oss.bucket
                for op in ("upload", "download"):
                    best = {}
                    for r in range(a.rounds):
                        for who in (("cp", "peer") if r % 2 == 0 else ("peer", "cp")):
                            dst = tmp / f"{store}-{who}-{r}"
                            job = {"store": store, "who": who, "op": op, "src": str(src), "dst": str(dst),
                                   # a prefix of its own per round: a second upload to one prefix
                                   # would find every file identical and send nothing
                                   "url": f"{store}://{bucket}/{who}-{r}/", "workers": a.workers,
                                   "creds": creds_of(store, oss), "oss": [oss.url, oss.access_key_id,
                                                                           oss.access_key_secret]}
                            res = measure(job)
                            if op == "download":
                                assert digest(dst) == want, f"{who} download from {store} differs"
                                shutil.rmtree(dst)
                            if who not in best or res["seconds"] < best[who]["seconds"]:
                                best[who] = res
                    rows.append((store, op, best))
                resumes.append((store, *resume(store, s3 if store == "s3" else oss, oss, src, a.workers, a.files)))

    print(f"{a.files} x {a.file_kib} KiB, {a.workers} workers, best of {a.rounds}; seconds")
    print(f"{'store':<6}{'op':<10}{'cp':>8}{'peer':>8}{'cp/peer':>9}{'cp wall':>9}{'peer wall':>11}")
    for store, op, best in rows:
        c, p = best["cp"], best["peer"]
        print(f"{store:<6}{op:<10}{c['seconds']:>8.2f}{p['seconds']:>8.2f}{c['seconds'] / p['seconds']:>9.2f}"
              f"{c['wall']:>9.2f}{p['wall']:>11.2f}")
    print("resume: upload stopped at about half, then the same command with --replace")
    for store, rc1, first, rc2, second in resumes:
        print(f"{store:<6}first run exit {rc1}, {first} objects sent; rerun exit {rc2}, {second} objects sent; "
              f"{first + second} of {a.files}")


if __name__ == "__main__":
    main()
