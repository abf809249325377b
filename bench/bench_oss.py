"""Folder transfers of AliyunOss against plain oss2 calls, on the OSS stand-in.

    python bench/bench_oss.py [--files 2000] [--file-kib 4] [--big-mib 256] [--workers 200]
                              [--repeat 3] [--with-pause] [--skip-big]

The stand-in runs in a separate process (keeping bodies in a temp folder), so client and
server do not share one interpreter. Each case is timed --repeat times; figures are medians.

  small  upload_oss / download_oss of --files files of --file-kib KiB each
  big    upload_oss / download_oss of one file of --big-mib MiB

Baselines, in the same run:
  loop   a plain Python loop of put_object_from_file / get_object_to_file on one oss2.Bucket
  pool   the same raw calls submitted to a ThreadPoolExecutor of --workers threads on a Bucket
         whose session has as many pooled connections (the package's own overhead shows here)

The 0.5 s pause that every task-log line takes is patched out unless --with-pause is given;
log lines are not printed. Peak memory is the process's maximum resident size after each case.
"""
import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT, ROOT / "python"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

import oss2  # noqa: E402

import orvane.common.defines as defines  # noqa: E402
from orvane.oss.cloudkeg import AliyunOss, OssSession  # noqa: E402
from sandbox.oss_server import DEFAULT_ACCESS_KEY_ID, DEFAULT_ACCESS_KEY_SECRET, DEFAULT_BUCKET  # noqa: E402

CTX = {}


class NoPause:
    def sleep(self, s):
        pass

    def __getattr__(self, name):
        return getattr(time, name)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def start_server(store):
    proc = subprocess.Popen([sys.executable, "-m", "sandbox.oss_server", "--storage-dir", store],
                            cwd=ROOT, stdout=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("http://"):
        proc.kill()
        raise SystemExit("the OSS stand-in did not start")
    return proc, url


def make_files(folder, count, size):
    folder.mkdir(parents=True)
    for i in range(count):
        (folder / f"f{i:05d}.bin").write_bytes(os.urandom(size))


def make_big(folder, mib):
    folder.mkdir(parents=True)
    block = os.urandom(1 << 20)
    with open(folder / "big.bin", "wb") as f:
        for _ in range(mib):
            f.write(block)


def loop_upload(bucket, folder, prefix):
    for p in sorted(folder.iterdir()):
        bucket.put_object_from_file(prefix + p.name, str(p))


def loop_download(bucket, keys, folder):
    folder.mkdir(parents=True)
    for k in keys:
        bucket.get_object_to_file(k, str(folder / k.rsplit("/", 1)[1]))


def pool_upload(bucket, folder, prefix, workers):
    with ThreadPoolExecutor(max_workers=workers) as ex:
        futures = [ex.submit(bucket.put_object_from_file, prefix + p.name, str(p)) for p in sorted(folder.iterdir())]
        for f in as_completed(futures):
            f.result()


def pool_download(bucket, keys, folder, workers):
    folder.mkdir(parents=True)
    with ThreadPoolExecutor(max_workers=workers) as ex:
        futures = [ex.submit(bucket.get_object_to_file, k, str(folder / k.rsplit("/", 1)[1])) for k in keys]
        for f in as_completed(futures):
            f.result()


def timed(fn, before=None):
    if before:
        before()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def run_case(name, work, bucket, pool_bucket, aoss, files, workers, repeat):
    """Times upload and download of the files in `files` for loop, pool and AliyunOss."""
    keys = lambda prefix: [prefix + p.name for p in sorted(files.iterdir())]  # noqa: E731

    def fresh(path):
        return lambda: shutil.rmtree(path, ignore_errors=True)

    up = {"loop": [], "pool": [], "ours": []}
    down = {"loop": [], "pool": [], "ours": []}
    for r in range(repeat):
        # a fresh prefix per run: upload_oss first clears its prefix, which is not the work measured
        loop_p, pool_p, ours_p = (f"{k}/{name}/{r}/" for k in ("loop", "pool", "ours"))
        up["loop"].append(timed(lambda: loop_upload(bucket, files, loop_p)))
        up["pool"].append(timed(lambda: pool_upload(pool_bucket, files, pool_p, workers)))
        up["ours"].append(timed(lambda: aoss.upload_oss(CTX, str(files), ours_p, max_workers=workers, isdel=False)))
        down["loop"].append(timed(lambda: loop_download(bucket, keys(loop_p), work / "dl-loop"),
                                  fresh(work / "dl-loop")))
        down["pool"].append(timed(lambda: pool_download(pool_bucket, keys(pool_p), work / "dl-pool", workers),
                                  fresh(work / "dl-pool")))
        down["ours"].append(timed(lambda: aoss.download_oss(CTX, str(work / "dl-ours"), ours_p,
                                                            max_workers=workers, isdel=False)))
        for d in ("dl-loop", "dl-pool", "dl-ours"):
            shutil.rmtree(work / d, ignore_errors=True)
    for what, t in (("upload", up), ("download", down)):
        loop, pool, ours = (statistics.median(t[k]) for k in ("loop", "pool", "ours"))
        print(f"{name:5} {what:8}  loop {loop:8.3f} s  pool {pool:8.3f} s  ours {ours:8.3f} s  "
              f"ours/loop {ours / loop:6.3f}  ours/pool {ours / pool:6.3f}  peak {peak_mib():7.1f} MiB",
              flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--file-kib", type=int, default=4)
    ap.add_argument("--big-mib", type=int, default=256)
    ap.add_argument("--workers", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--with-pause", action="store_true", help="keep the 0.5 s pause of every task-log line")
    ap.add_argument("--skip-big", action="store_true")
    args = ap.parse_args()

    if not args.with_pause:
        defines.time = NoPause()
    defines.print = lambda *a, **k: None  # the "local" task log goes to stdout

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-oss-"))
    proc, url = start_server(str(work / "store"))
    try:
        auth = oss2.Auth(DEFAULT_ACCESS_KEY_ID, DEFAULT_ACCESS_KEY_SECRET)
        loop_bucket = oss2.Bucket(auth, url, DEFAULT_BUCKET)
        pool_bucket = oss2.Bucket(auth, url, DEFAULT_BUCKET,
                                  session=OssSession(args.workers + 10, args.workers + 10))
        aoss = AliyunOss(DEFAULT_BUCKET, DEFAULT_ACCESS_KEY_ID, DEFAULT_ACCESS_KEY_SECRET, url)
        print(f"stand-in {url}; {args.files} files of {args.file_kib} KiB, one of {args.big_mib} MiB; "
              f"{args.workers} workers; median of {args.repeat}; "
              f"log pause {'0.5 s' if args.with_pause else 'patched out'}", flush=True)
        print(f"start peak {peak_mib():7.1f} MiB", flush=True)

        small = work / "small"
        make_files(small, args.files, args.file_kib * 1024)
        run_case("small", work, loop_bucket, pool_bucket, aoss, small, args.workers, args.repeat)
        shutil.rmtree(small)

        if not args.skip_big:
            big = work / "big"
            make_big(big, args.big_mib)
            # the pool baseline is the loop here (one file); kept for the same table
            run_case("big", work, loop_bucket, pool_bucket, aoss, big, args.workers, args.repeat)
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
