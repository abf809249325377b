"""orvane from a shell: folder transfers, queries, Spark jobs and pods.

Every subcommand builds the package's own classes and calls them; credentials and endpoints come
from options or from the environment variables named in each option's help.
"""
import argparse
import os
import re
import sys
import threading

SUCCESS = re.compile(r" (upload|download) success")
TOTAL = re.compile(r"file total count (\d+)")


def env(name, default=None):
    return os.environ.get(name, default)


class Progress:
    """Wraps BMOBJ.clog: on a terminal, a one-line progress display; otherwise the log lines as is."""

    def __init__(self, bmobj, total=None, stream=None):
        self.bmobj = bmobj
        self.stream = stream or sys.stderr
        self.total = total
        self.done = 0
        self.lock = threading.Lock()
        self.tty = self.stream.isatty()
        self.inner = bmobj.clog

    def __enter__(self):
        if self.tty:
            self.bmobj.clog = self.clog
        return self

    def __exit__(self, *exc):
        if self.tty:
            del self.bmobj.clog  # back to the class method
            self.stream.write("\n")
            self.stream.flush()

    def clog(self, ctx, *values):
        text = " ".join(str(v) for v in values)
        with self.lock:
            m = TOTAL.search(text)
            if m and self.total is None:
                self.total = int(m.group(1))
            if SUCCESS.search(text):
                self.done += 1
            elif "fail" in text or "error" in text:
                self.stream.write("\r" + text + "\n")
            total = "?" if self.total is None else self.total
            self.stream.write(f"\r{self.done}/{total} files")
            self.stream.flush()


def run_transfer(fn, args_list, kwargs, bmobj):
    with Progress(bmobj):
        fn(*args_list, **kwargs)


def cmd_s3(a):
    from orvane.common.defines import BMOBJ
    from orvane.s3.blobwerk import Blobwerk

    if a.endpoint_url:
        os.environ["AWS_ENDPOINT_URL_S3"] = a.endpoint_url
    bw = Blobwerk({}, a.access_key, a.secret_key, a.bucket, a.region)
    if a.action == "upload":
        fn = bw.upload_folder
        kw = dict(add_success=a.success, add_empty=a.empty)
    else:
        fn = bw.download_folder
        kw = {}
    kw.update(max_workers=a.workers, isrm=not a.flat, isdel=a.delete, retry_count=a.retries)
    run_transfer(fn, [a.local, a.remote], kw, BMOBJ)


def cmd_oss(a):
    from orvane.common.defines import BMOBJ
    from orvane.oss.cloudkeg import AliyunOss

    oss = AliyunOss(a.bucket, a.access_key_id, a.access_key_secret, a.endpoint,
                    retry_time_sleep=a.retry_sleep)
    if a.action == "upload":
        run_transfer(oss.upload_oss, [{}, a.local, a.remote],
                     dict(add_success=a.success, add_empty=a.empty, max_workers=a.workers,
                          isrm=a.recursive, isdel=a.delete), BMOBJ)
    else:
        run_transfer(oss.download_oss, [{}, a.local, a.remote],
                     dict(max_workers=a.workers, isrm=a.recursive, isdel=a.delete), BMOBJ)


def cmd_query(a):
    from orvane.querymill.querymill import ThinkDataQuery

    if a.engine == "http":
        q = ThinkDataQuery(a.uri, a.token)
        path = q.get_data_csv({}, a.sql, block_size=a.block_size)
    else:
        q = ThinkDataQuery(a.uri, a.token, [a.host, a.port])
        path = q.get_data_raw_pyhive({}, a.sql, block_size=a.block_size, fetch_size=a.fetch_size,
                                     retry_count=a.retries, read_timeout=a.read_timeout)
    print(path)


def cmd_spark(a):
    import json

    from orvane.pyspark_k8s.jobfoundry import Jobfoundry

    params = dict(p.split("=", 1) for p in a.param)
    kwargs = dict(is_async=a.is_async, is_log=a.log, max_run_time=a.max_run_time,
                  task_params=params, project_name=a.project, is_debug=a.debug)
    if a.spark_config:
        kwargs["spark_config"] = json.loads(a.spark_config)
    job = Jobfoundry({}, a.code_path, **kwargs)
    job.upload_code()
    ok = job.submit_spark_task()
    print("succeeded" if ok else "failed")
    return 0 if ok else 1


def cmd_pods(a):
    from orvane.pyspark_k8s.podwarden import Podwarden

    pw = Podwarden({}, a.kubeconfig)
    if a.action == "list":
        for pod in pw.get_all_pods():
            print(f"{pod['name']}\t{pod['status']}\t{pod['create_time']}")
    elif a.action == "log":
        print(pw.get_pod_log(a.name, a.tail))
    else:
        pw.delete_pod(a.name)
        print(f"deleted {a.name}")


def build_parser():
    p = argparse.ArgumentParser(prog="python -m orvane", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="group", required=True, metavar="{s3,oss,query,spark,pods}")

    s3 = sub.add_parser("s3", help="folder transfer with S3",
                        description="Upload a local folder to an S3 prefix, or download a prefix.")
    s3.add_argument("action", choices=["upload", "download"])
    s3.add_argument("local", help="local folder")
    s3.add_argument("remote", help="key prefix of the remote folder")
    s3.add_argument("--bucket", default=env("ORVANE_S3_BUCKET"), help="bucket (ORVANE_S3_BUCKET)")
    s3.add_argument("--access-key", default=env("AWS_ACCESS_KEY_ID", ""), help="(AWS_ACCESS_KEY_ID)")
    s3.add_argument("--secret-key", default=env("AWS_SECRET_ACCESS_KEY", ""), help="(AWS_SECRET_ACCESS_KEY)")
    s3.add_argument("--region", default=env("AWS_DEFAULT_REGION", "us-east-1"), help="(AWS_DEFAULT_REGION)")
    s3.add_argument("--endpoint-url", default=env("AWS_ENDPOINT_URL_S3"),
                    help="S3-compatible endpoint instead of AWS (AWS_ENDPOINT_URL_S3)")
    s3.add_argument("--workers", type=int, default=50, help="thread-pool size (default 50)")
    s3.add_argument("--retries", type=int, default=5, help="attempts per file (default 5)")
    s3.add_argument("--flat", action="store_true", help="top level only, not sub-folders")
    s3.add_argument("--delete", action="store_true", help="delete the source after the transfer")
    s3.add_argument("--success", action="store_true", help="upload: add the _SUCCESS marker")
    s3.add_argument("--empty", action="store_true", help="upload: add _EMPTY for an empty folder")
    s3.set_defaults(func=cmd_s3)

    oss = sub.add_parser("oss", help="folder transfer with OSS",
                         description="Upload a local folder to an OSS prefix, or download a prefix.")
    oss.add_argument("action", choices=["upload", "download"])
    oss.add_argument("local", help="local folder")
    oss.add_argument("remote", help="key prefix, ending in '/'")
    oss.add_argument("--bucket", default=env("ORVANE_OSS_BUCKET"), help="(ORVANE_OSS_BUCKET)")
    oss.add_argument("--access-key-id", default=env("ORVANE_OSS_ACCESS_KEY_ID"), help="(ORVANE_OSS_ACCESS_KEY_ID)")
    oss.add_argument("--access-key-secret", default=env("ORVANE_OSS_ACCESS_KEY_SECRET"),
                     help="(ORVANE_OSS_ACCESS_KEY_SECRET)")
    oss.add_argument("--endpoint", default=env("ORVANE_OSS_ENDPOINT"), help="(ORVANE_OSS_ENDPOINT)")
    oss.add_argument("--workers", type=int, default=200, help="thread-pool size (default 200)")
    oss.add_argument("--retry-sleep", type=float, default=None,
                     help="seconds between attempts of a file (default: random 60-120)")
    oss.add_argument("--recursive", action="store_true", help="whole tree, not only the top level")
    oss.add_argument("--delete", action="store_true", help="delete the source after the transfer")
    oss.add_argument("--success", action="store_true", help="upload: add the _SUCCESS marker")
    oss.add_argument("--empty", action="store_true", help="upload: add _EMPTY for an empty folder")
    oss.set_defaults(func=cmd_oss)

    q = sub.add_parser("query", help="SQL result to a CSV file",
                       description="Run SQL on the analytics platform; prints the CSV file's path.")
    q.add_argument("engine", choices=["http", "presto"])
    q.add_argument("sql")
    q.add_argument("--uri", default=env("ORVANE_QUERY_URI", ""), help="HTTP query endpoint (ORVANE_QUERY_URI)")
    q.add_argument("--token", default=env("ORVANE_QUERY_TOKEN", ""), help="(ORVANE_QUERY_TOKEN)")
    q.add_argument("--host", default=env("ORVANE_PRESTO_HOST", "127.0.0.1"), help="(ORVANE_PRESTO_HOST)")
    q.add_argument("--port", type=int, default=int(env("ORVANE_PRESTO_PORT", "8080")), help="(ORVANE_PRESTO_PORT)")
    q.add_argument("--block-size", type=int, default=100000, help="rows per CSV append")
    q.add_argument("--fetch-size", type=int, default=10000, help="presto: rows per fetch")
    q.add_argument("--retries", type=int, default=5, help="presto: attempts")
    q.add_argument("--read-timeout", type=int, default=300, help="presto: read time-out in seconds")
    q.set_defaults(func=cmd_query)

    sp = sub.add_parser("spark", help="PySpark job on Kubernetes",
                        description="Upload a job's code and run it with spark-submit; exit 1 when it fails.")
    sp.add_argument("action", choices=["submit"])
    sp.add_argument("code_path", help="the job's code folder (below the host's task-code root)")
    sp.add_argument("--project", default="mr", choices=["mr", "kv"], help="tenant (default mr)")
    sp.add_argument("--async", dest="is_async", action="store_true", help="do not wait for the job")
    sp.add_argument("--log", action="store_true", help="capture spark-submit's output")
    sp.add_argument("--debug", action="store_true", help="debug mode of the job manager")
    sp.add_argument("--max-run-time", type=int, default=7200, help="seconds (default 7200)")
    sp.add_argument("--param", action="append", default=[], metavar="K=V", help="task parameter")
    sp.add_argument("--spark-config", help="JSON object replacing the default Spark settings")
    sp.set_defaults(func=cmd_spark)

    pods = sub.add_parser("pods", help="pods of a cluster", description="List, read or delete pods.")
    pods.add_argument("action", choices=["list", "log", "delete"])
    pods.add_argument("name", nargs="?", help="pod name (log, delete)")
    pods.add_argument("--kubeconfig", default=env("KUBECONFIG", "~/.kube/config"), help="(KUBECONFIG)")
    pods.add_argument("--tail", type=int, default=1000, help="log lines (default 1000)")
    pods.set_defaults(func=cmd_pods)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    if getattr(args, "action", None) in ("log", "delete") and args.group == "pods" and not args.name:
        build_parser().error("pods log/delete need a pod name")
    try:
        return args.func(args) or 0
    except Exception as e:  # the package's errors carry their message in getmsg()
        msg = e.getmsg() if hasattr(e, "getmsg") else e
        print(f"orvane: {type(e).__name__}: {msg}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
