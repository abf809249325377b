"""A scheduled data task, written the way the host's task scripts use orvane.

`run(ctx, cfg, work)` is the task body: `ctx` is the task context the host hands its tasks, `cfg`
says where the services are, `work` is the task's own scratch folder. Each step returns what it
made so the caller can check and report it.
"""
import filecmp
import os
import pathlib
import random
import shutil
import uuid

import pandas

from orvane.common.defines import BMOBJ, Et
from orvane.oss.cloudkeg import AliyunOss
from orvane.querymill.querymill import ThinkDataQuery
from orvane.s3.blobwerk import Blobwerk


def count_rows(path, expected):
    # the data holds bare carriage returns, which the CSV writer leaves unquoted: only "\n" ends a row
    rows = len(pandas.read_csv(path, header=0, lineterminator="\n"))
    if rows != expected:
        raise Et(2, f"{path}: {rows} rows, expected {expected}")
    return rows


def scratch_in(q, folder):
    """The query's result files go to the task's own folder instead of the shared /mydata/media/docs."""
    folder.mkdir(parents=True, exist_ok=True)
    q.gen_local_unique_file = lambda ext="csv": str(folder / f"{uuid.uuid1().hex}{uuid.uuid1().hex}.{ext}")
    return q


def query_http(ctx, cfg, work):
    q = scratch_in(ThinkDataQuery(cfg["query_uri"], cfg["query_token"]), work / "query")
    path = q.get_data_csv(ctx, cfg["sql"], block_size=50000)
    return {"csv": path, "rows": count_rows(path, cfg["sql_rows"])}


def query_presto(ctx, cfg, work):
    q = scratch_in(ThinkDataQuery(cfg["query_uri"], cfg["query_token"], cfg["presto"]), work / "query")
    path = q.get_data_raw_pyhive(ctx, cfg["sql"], block_size=50000, fetch_size=10000)
    return {"csv": path, "rows": count_rows(path, cfg["sql_rows"])}


def make_folder(root, files=200, big=2, big_mib=8, seed=7):
    """A nested folder of generated files: many small ones and a few large ones."""
    rnd = random.Random(seed)
    root = pathlib.Path(root)
    for i in range(files):
        sub = root / f"part={i % 5}" / f"hour={i % 3:02d}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"f{i:04d}.json").write_bytes(rnd.randbytes(rnd.randint(0, 4096)))
    for i in range(big):
        (root / f"big{i}.bin").write_bytes(rnd.randbytes(big_mib * 1024 * 1024))
    return sum(1 for p in root.rglob("*") if p.is_file())


def same_tree(a, b):
    files_a = sorted(str(p.relative_to(a)) for p in pathlib.Path(a).rglob("*") if p.is_file())
    files_b = sorted(str(p.relative_to(b)) for p in pathlib.Path(b).rglob("*") if p.is_file())
    if files_a != files_b:
        raise Et(2, f"file lists differ: {len(files_a)} vs {len(files_b)}")
    _, mismatch, errors = filecmp.cmpfiles(a, b, files_a, shallow=False)
    if mismatch or errors:
        raise Et(2, f"files differ: {(mismatch + errors)[:5]}")
    return len(files_a)


def s3_round_trip(ctx, cfg, work):
    src, back, keep = work / "s3-src", work / "s3-back", work / "s3-keep"
    count = make_folder(src)
    shutil.copytree(src, keep)  # upload_folder deletes what it uploaded
    bw = Blobwerk(ctx, cfg["s3_ak"], cfg["s3_sk"], cfg["s3_bucket"], cfg["s3_region"])
    bw.upload_folder(str(src), "demo/s3-folder", add_success=True)
    keys = bw.find_prefix("demo/s3-folder")
    if "demo/s3-folder/_SUCCESS" not in keys or src.exists():
        raise Et(2, "s3 upload: marker missing or source kept")
    bw.download_folder(str(back), "demo/s3-folder", isdel=False)
    os.remove(back / "_SUCCESS")
    return {"files": count, "keys": len(keys), "compared": same_tree(keep, back), "local": str(back)}


def oss_round_trip(ctx, cfg, work):
    src, back, keep = work / "oss-src", work / "oss-back", work / "oss-keep"
    count = make_folder(src, seed=11)
    shutil.copytree(src, keep)
    oss = AliyunOss(cfg["oss_bucket"], cfg["oss_id"], cfg["oss_secret"], cfg["oss_endpoint"],
                    retry_time_sleep=1)
    oss.upload_oss(ctx, str(src), "demo/oss-folder/", add_success=True, isrm=True)
    keys = oss.find_prefix_oss(ctx, "demo/oss-folder/", isrm=True)
    if "demo/oss-folder/_SUCCESS" not in keys:
        raise Et(2, "oss upload: marker missing")
    oss.download_oss(ctx, str(back), "demo/oss-folder/", isrm=True, isdel=False)
    os.remove(back / "_SUCCESS")
    return {"files": count, "keys": len(keys), "compared": same_tree(keep, back), "local": str(back)}


def task_service(ctx, cfg):
    api = BMOBJ.http_api
    started = api.run_sptasks_by_projectname(cfg["user_token"], ["reports"])
    info = api.get_sptasks_info_by_taskname(cfg["user_token"], started.get("value", []),
                                            "2022-02-15 14:23:44", "2099-01-01 00:00:00")
    if started.get("s") != 1 or info.get("s") != 1:
        raise Et(2, f"task service refused: {started} {info}")
    return {"started": started["value"], "runs": len(info["value"])}
