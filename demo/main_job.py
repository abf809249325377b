"""The main job: orvane doing its real work end to end on the embedded stand-ins.

    python demo/main_job.py [--clean]

Starts the stand-ins on loopback (host application on SQLite, S3, OSS, Kubernetes with spark-submit,
query endpoint, Presto engine, task service), runs one scheduled task through them with a real task
context, prints a report, and stops everything. Exits 1 when a step misbehaves.

Everything goes into one work folder (a new folder under the system's temp folder), except what
the modules write to their fixed paths under /mydata: the report
names both. With --clean the work folder and everything the run created under /mydata are removed.
"""
import argparse
import contextlib
import os
import pathlib
import sys
import tempfile
import time
import traceback

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


def start_services(stack, work):
    from demo import spark_step
    from sandbox.oss_server import OssServer
    from sandbox.presto_server import PrestoServer
    from sandbox.query_server import QueryServer
    from sandbox.s3_server import S3Server
    from sandbox.taskservice import TaskService

    s3 = stack.enter_context(S3Server(region="us-east-1", credentials={"demo": "demo"}, buckets=["demo-bucket"]))
    os.environ.update(AWS_ENDPOINT_URL_S3=s3.url, AWS_ACCESS_KEY_ID="demo",
                      AWS_SECRET_ACCESS_KEY="demo", AWS_DEFAULT_REGION="us-east-1")
    oss = stack.enter_context(OssServer(storage_dir=work / "oss-store"))
    svc = {
        "s3": s3.url,
        "oss": oss,
        "k8s": stack.enter_context(spark_step.cluster(oss)),
        "query": stack.enter_context(QueryServer()),
        "presto": stack.enter_context(PrestoServer()),
        "tasks": stack.enter_context(TaskService(user_token="demo-user",
                                                 tasks={"daily_report": "reports", "weekly": "reports"})),
    }
    return svc


def quiet_logs(work):
    """The host's "django" log goes to a file of the run; the stand-ins' access logs are dropped."""
    import logging

    handler = logging.FileHandler(work / "django.log")
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s %(message)s"))
    django_log = logging.getLogger("django")
    for h in list(django_log.handlers):
        django_log.removeHandler(h)
    django_log.addHandler(handler)
    django_log.propagate = False
    logging.getLogger("werkzeug").setLevel(logging.ERROR)


def config(svc):
    oss = svc["oss"]
    return {
        "query_uri": svc["query"].query_uri, "query_token": svc["query"].token,
        "presto": svc["presto"].conn_info, "sql": "select * from gen limit 120000", "sql_rows": 120000,
        "s3_ak": "demo", "s3_sk": "demo", "s3_bucket": "demo-bucket", "s3_region": "us-east-1",
        "oss_bucket": oss.bucket, "oss_id": oss.access_key_id, "oss_secret": oss.access_key_secret,
        "oss_endpoint": oss.url, "user_token": "demo-user",
    }


SHARED_ROOT = pathlib.Path("/mydata")  # the modules' fixed scratch root and marker files


def paths_under(root):
    if not os.path.lexists(root):
        return set()
    found = {str(root)}
    for folder, dirs, files in os.walk(root):
        found.update(os.path.join(folder, name) for name in dirs + files)
    return found


def remove_created(paths):
    """Removes files and then the folders among `paths` (deepest first) that are left empty."""
    for path in sorted(paths, reverse=True):
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            print(f"not removed: {path} ({e.strerror})")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clean", action="store_true", help="remove the work folder at the end")
    args = ap.parse_args(argv)

    work = pathlib.Path(tempfile.mkdtemp(prefix="orvane-demo-"))
    shared_before = paths_under(SHARED_ROOT)
    results, failed = [], False
    with contextlib.ExitStack() as stack:
        from sandbox.host import boot

        boot.setup(db_path=work / "host.sqlite3", base_dir=ROOT / "demo" / "host",
                   media_root=work / "media")
        quiet_logs(work)
        from django.apps import apps

        svc = start_services(stack, work)
        cfg = config(svc)
        from demo import spark_step

        spark_step.prepare(svc, work)
        from demo import task

        apps.get_model("gconfig", "GConfig").objects.create(name="host_name",
                                                            contents={"value": svc["tasks"].url})
        Record = apps.get_model("sptask", "DPTaskRecord")
        record = Record.objects.create(extras={})
        ctx = {"task_type": "sptask", "trid": record.id, "index": 0}

        steps = [
            ("query over HTTP to CSV", lambda: task.query_http(ctx, cfg, work)),
            ("query over Presto to CSV", lambda: task.query_presto(ctx, cfg, work)),
            ("S3 folder round trip", lambda: task.s3_round_trip(ctx, cfg, work)),
            ("OSS folder round trip", lambda: task.oss_round_trip(ctx, cfg, work)),
            ("PySpark job that succeeds", lambda: spark_step.run(ctx, cfg, svc, work, False, results)),
            ("PySpark job that fails inside Spark", lambda: spark_step.run(ctx, cfg, svc, work, True, results)),
            ("task-service client", lambda: task.task_service(ctx, cfg)),
        ]
        for name, step in steps:
            t = time.perf_counter()
            try:
                out, ok = step(), True
            except Exception as e:  # report every step, then fail the run
                out, ok = {"error": getattr(e, "getmsg", lambda: e)(), "trace": traceback.format_exc()}, False
                failed = True
            results.append((name, ok, time.perf_counter() - t, out))

        lines = Record.objects.get_records(record.id, 0)
        report(results, lines, work)
    created = paths_under(SHARED_ROOT) - shared_before
    if args.clean:
        import shutil

        shutil.rmtree(work, ignore_errors=True)
        remove_created(created)
        print(f"removed the work folder{' and ' + ', '.join(sorted(created)) if created else ''}")
    else:
        size = sum(p.stat().st_size for p in work.rglob("*") if p.is_file())
        print(f"the work folder holds {size / 1e6:.0f} MB: remove it, or run with --clean")
        if created:
            print(f"written outside it: {', '.join(sorted(created))}")
    return 1 if failed else 0


def report(results, lines, work):
    print("\n=== orvane main job ===")
    for name, ok, secs, out in results:
        print(f"{'ok  ' if ok else 'FAIL'} {secs:7.2f}s  {name}")
        for k, v in out.items():
            if k == "trace":
                print("        " + v.replace("\n", "\n        "))
            else:
                print(f"        {k}: {v}")
    print(f"\ntask-record log lines written to the host database ({len(lines)}):")
    shown = lines if len(lines) <= 40 else lines[:20] + [f"... {len(lines) - 40} more ..."] + lines[-20:]
    for line in shown:
        first = str(line).split("\n", 1)[0]
        print("    " + (first[:160] + " ..." if len(first) > 160 else first))
    print(f"\nhost \"django\" log: {work / 'django.log'}")
    print(f"work folder: {work}")


if __name__ == "__main__":
    sys.exit(main())
