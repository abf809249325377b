"""orvane from a shell: folder transfers, queries, Spark jobs and pods.

Every subcommand builds the package's own classes and calls them; credentials and endpoints come
from options or from the environment variables named in each option's help.

exit codes: 0 done, 1 failed, 2 usage error or refusal (nothing was changed), 130 interrupted
"""
import argparse
import os
import pathlib
import re
import sys
import threading

from orvane import _transfer_cli as tc

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def env(*names):
    for name in names:
        value = os.environ.get(name)
        if value:
            return value
    return None


def version():
    from importlib import metadata

    try:
        return metadata.version("orvane")
    except metadata.PackageNotFoundError:  # a source tree on PYTHONPATH
        project = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
        try:
            m = re.search(r'^version\s*=\s*"([^"]+)"', project.read_text(), re.M)
        except OSError:
            m = None
        return m.group(1) if m else "unknown"


def one_line(text):
    return " ".join(str(text).split())


class Parser(argparse.ArgumentParser):
    """Usage errors on one line, exit code 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {one_line(message)}\n")


def option(parser, flag, *envs, required=False, help="", **kw):
    """An option whose default comes from the first environment variable set among `envs`."""
    names = " or ".join(envs)
    text = f"{help} ({names})" if help else f"({names})"
    if required:
        text += ", required"
    parser.add_argument(flag, default=env(*envs), help=text, **kw)
    if required:
        parser._required_env = getattr(parser, "_required_env", []) + [(flag, names)]


def check_required(parser, args):
    for flag, names in getattr(parser, "_required_env", []):
        if not getattr(args, flag.lstrip("-").replace("-", "_")):
            parser.error(f"{flag} is required: give it or set {names}")


# ---------------------------------------------------------------------------------------------
# Folder transfers


RUNNING = {"progress": None}  # the transfer in progress, for the interrupt line


def quiet_log(progress, verbose):
    """Stands for BMOBJ.clog while a progress bar is shown: the lines go above the bar, or nowhere."""

    def clog(ctx, *values):
        if verbose:
            progress.write(" ".join(str(v) for v in values))

    return clog


def check_local_folder(parser, path, must_exist):
    p = pathlib.Path(path)
    if must_exist and not p.is_dir():
        parser.error(f"local folder {path} does not exist" if not p.exists() else f"{path} is not a folder")
    if not must_exist and p.exists() and not p.is_dir():
        parser.error(f"{path} is not a folder")
    if len(p.parents) == 0 or p.resolve() == pathlib.Path("/"):
        parser.error(f"{path} cannot be the local folder of a transfer")


def count_listing(progress, remote):
    """The download's totals come from the listing the class makes (called through self)."""
    listing = getattr(remote.store, remote.listing_name)

    def listed(*args, **kw):
        keys = listing(*args, **kw)
        if progress.total_files is None:
            files = remote.downloads(keys, remote.sizes(remote.prefix))
            size = None if any(s is None for _, s in files) else sum(s for _, s in files)
            progress.set_total(len(files), size)
        return keys

    setattr(remote.store, remote.listing_name, listed)


def run_folder(a, remote, transfer):
    """Refusals, dry run, progress and the call of one folder transfer."""
    from orvane.common.defines import BMOBJ

    if a.action == "upload":
        plan = tc.plan_upload(remote, a.local, a.recursive, a.success, a.empty, a.delete)
        if a.dry_run:
            plan.print("upload", sys.stdout)
            return EXIT_OK
        if plan.clear and not a.replace:
            tc.refuse_replace(remote.url(remote.folder), tc.plural(len(plan.clear), "object"))
        progress = tc.Progress("uploaded", files=len(plan.copy), size=plan.copy_bytes)
        where = f"to {remote.url(remote.prefix)}"
        progress.wrap(remote.store, remote.workers[0], skip=remote.marker_files)
    else:
        if a.dry_run:
            tc.plan_download(remote, a.local, a.recursive, a.delete).print("download", sys.stdout)
            return EXIT_OK
        held = tc.local_contents(a.local)
        if held and not a.replace:
            tc.refuse_replace(a.local, held)
        progress = tc.Progress("downloaded")
        where = f"from {remote.url(remote.prefix)} to {a.local}"
        count_listing(progress, remote)
        progress.wrap(remote.store, remote.workers[1])

    RUNNING["progress"] = progress
    own_clog = vars(BMOBJ).get("clog")
    if progress.show:
        BMOBJ.clog = quiet_log(progress, a.verbose)
    try:
        with progress:
            transfer()
    finally:
        if progress.show:
            if own_clog is None:
                del BMOBJ.clog
            else:
                BMOBJ.clog = own_clog
    print(progress.summary(where), flush=True)
    return EXIT_OK


def cmd_s3(a):
    from orvane.s3.blobwerk import Blobwerk

    if a.endpoint_url:
        os.environ["AWS_ENDPOINT_URL_S3"] = a.endpoint_url
    bw = Blobwerk({}, a.access_key or "", a.secret_key or "", a.bucket, a.region)
    kw = dict(max_workers=a.workers, isrm=a.recursive, isdel=a.delete, retry_count=a.retries)
    if a.action == "upload":
        def transfer():
            bw.upload_folder(a.local, a.remote, add_success=a.success, add_empty=a.empty, **kw)
    else:
        def transfer():
            bw.download_folder(a.local, a.remote, **kw)
    return run_folder(a, tc.S3Folder(bw, a.remote), transfer)


def cmd_oss(a):
    from orvane.oss.cloudkeg import AliyunOss

    oss = AliyunOss(a.bucket, a.access_key_id, a.access_key_secret, a.endpoint, retry_time_sleep=a.retry_sleep)
    if a.action == "upload":
        def transfer():
            if a.recursive:  # the class clears the top level only
                oss.delete_prefix_oss({}, a.remote, True)
            oss.upload_oss({}, a.local, a.remote, add_success=a.success, add_empty=a.empty,
                           max_workers=a.workers, isrm=a.recursive, isdel=a.delete)
    else:
        def transfer():
            oss.download_oss({}, a.local, a.remote, max_workers=a.workers, isrm=a.recursive, isdel=a.delete)
    return run_folder(a, tc.OssFolder(oss, a.remote), transfer)


def check_transfer(parser, a):
    check_required(parser, a)
    if a.workers < 1 or getattr(a, "retries", 1) < 1:
        parser.error("--workers and --retries must be at least 1")
    if a.remote.strip("/") in ("", "."):
        parser.error("the remote prefix must name a folder, not the bucket's root")
    check_local_folder(parser, a.local, must_exist=a.action == "upload")
    a.local = str(pathlib.Path(a.local))  # the form pathlib prints back: the classes compare paths as text
    if a.group == "oss":
        if not a.remote.endswith("/"):
            a.remote += "/"
        if a.action == "upload" and (a.success or a.empty) and not a.dry_run:
            if not os.path.isdir(tc.MARKER_DIR) or not os.access(tc.MARKER_DIR, os.W_OK):
                parser.error(f"--success and --empty write their marker through the folder {tc.MARKER_DIR}, "
                             f"which is missing or not writable here; create it or leave the option out")


# ---------------------------------------------------------------------------------------------
# Queries, Spark jobs, pods


def cmd_query(a):
    from orvane.querymill.querymill import ThinkDataQuery

    if a.engine == "http":
        q = ThinkDataQuery(a.uri, a.token or "")
        path = q.get_data_csv({}, a.sql, block_size=a.block_size)
    else:
        q = ThinkDataQuery(a.uri or "", a.token or "", [a.host, a.port])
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
    return EXIT_OK if ok else EXIT_FAILED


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


# ---------------------------------------------------------------------------------------------
# Parser

TRANSFER_DOC = """\
Upload a local folder to {store} prefix, or download a prefix into a local folder.

upload   REPLACES the remote folder with the local one: {clears}
         then every local file is copied.
download REPLACES the local folder with the remote one: everything in the local folder
         is deleted first, then every remote file is copied.

A destination that is not empty is replaced only with --replace; otherwise the command is
refused and nothing changes. --dry-run lists what would be deleted and copied. The source
is kept unless --delete is given."""
S3_CLEARS = "all objects under the prefix,\n         sub-folders included, are deleted first,"
OSS_CLEARS = ("the files directly under the\n         prefix (with --recursive: at any depth) are deleted first,")


def add_transfer_options(p, workers, delete_note=""):
    p.add_argument("action", choices=["upload", "download"], help="local to remote, or remote to local")
    p.add_argument("local", help="local folder")
    p.add_argument("--replace", action="store_true",
                   help="replace a destination that is not empty (without it such a transfer is refused)")
    p.add_argument("--dry-run", action="store_true",
                   help="list what would be deleted and copied; change nothing")
    p.add_argument("--workers", type=int, default=workers, help=f"thread-pool size (default {workers})")
    p.add_argument("--delete", action="store_true",
                   help="delete the source files once they are all copied" + delete_note)
    p.add_argument("--success", action="store_true", help="upload: add the _SUCCESS marker")
    p.add_argument("--empty", action="store_true", help="upload: add _EMPTY for an empty folder")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="on a terminal, show the package's log lines above the progress bar")


def build_parser(prog=None):
    p = Parser(prog=prog or "python -m orvane", description=__doc__.split("\n\n")[0],
               epilog=__doc__.rsplit("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    sub = p.add_subparsers(dest="group", required=True, metavar="{s3,oss,query,spark,pods}")
    raw = argparse.RawDescriptionHelpFormatter

    s3 = sub.add_parser("s3", help="folder transfer with S3", formatter_class=raw,
                        description=TRANSFER_DOC.format(store="an S3", clears=S3_CLEARS))
    add_transfer_options(s3, 50)
    s3.add_argument("remote", help="key prefix of the remote folder")
    option(s3, "--bucket", "ORVANE_S3_BUCKET", required=True, help="bucket")
    option(s3, "--access-key", "AWS_ACCESS_KEY_ID", help="default: boto3's own credentials")
    option(s3, "--secret-key", "AWS_SECRET_ACCESS_KEY")
    s3.add_argument("--region", default=env("AWS_DEFAULT_REGION") or "us-east-1", help="(AWS_DEFAULT_REGION)")
    option(s3, "--endpoint-url", "AWS_ENDPOINT_URL_S3", help="S3-compatible endpoint instead of AWS")
    s3.add_argument("--retries", type=int, default=5, help="attempts per file (default 5)")
    s3.add_argument("--flat", dest="recursive", action="store_false", help="top level only, not sub-folders")
    s3.set_defaults(func=cmd_s3, check=check_transfer)

    oss = sub.add_parser("oss", help="folder transfer with OSS", formatter_class=raw,
                         description=TRANSFER_DOC.format(store="an OSS", clears=OSS_CLEARS))
    add_transfer_options(oss, 200, " (download: only those directly under the prefix)")
    oss.add_argument("remote", help="key prefix of the remote folder ('/' is added at its end)")
    option(oss, "--bucket", "ORVANE_OSS_BUCKET", required=True)
    option(oss, "--access-key-id", "OSS_ACCESS_KEY_ID", "ORVANE_OSS_ACCESS_KEY_ID", required=True)
    option(oss, "--access-key-secret", "OSS_ACCESS_KEY_SECRET", "ORVANE_OSS_ACCESS_KEY_SECRET", required=True)
    option(oss, "--endpoint", "ORVANE_OSS_ENDPOINT", required=True)
    oss.add_argument("--retry-sleep", type=float, default=None,
                     help="seconds between attempts of a file (default: random 60-120)")
    oss.add_argument("--recursive", action="store_true", help="whole tree, not only the top level")
    oss.set_defaults(func=cmd_oss, check=check_transfer)

    q = sub.add_parser("query", help="SQL result to a CSV file",
                       description="Run SQL on the analytics platform; prints the CSV file's path.")
    q.add_argument("engine", choices=["http", "presto"])
    q.add_argument("sql")
    option(q, "--uri", "ORVANE_QUERY_URI", help="HTTP query endpoint, required for http")
    option(q, "--token", "ORVANE_QUERY_TOKEN")
    q.add_argument("--host", default=env("ORVANE_PRESTO_HOST") or "127.0.0.1", help="(ORVANE_PRESTO_HOST)")
    q.add_argument("--port", type=int, default=int(env("ORVANE_PRESTO_PORT") or "8080"), help="(ORVANE_PRESTO_PORT)")
    q.add_argument("--block-size", type=int, default=100000, help="rows per CSV append")
    q.add_argument("--fetch-size", type=int, default=10000, help="presto: rows per fetch")
    q.add_argument("--retries", type=int, default=5, help="presto: attempts")
    q.add_argument("--read-timeout", type=int, default=300, help="presto: read time-out in seconds")
    q.set_defaults(func=cmd_query, check=check_query)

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
    sp.set_defaults(func=cmd_spark, check=check_spark)

    pods = sub.add_parser("pods", help="pods of a cluster", description="List, read or delete pods.")
    pods.add_argument("action", choices=["list", "log", "delete"])
    pods.add_argument("name", nargs="?", help="pod name (log, delete)")
    pods.add_argument("--kubeconfig", default=env("KUBECONFIG") or "~/.kube/config", help="(KUBECONFIG)")
    pods.add_argument("--tail", type=int, default=1000, help="log lines (default 1000)")
    pods.set_defaults(func=cmd_pods, check=check_pods)

    p._groups = {"s3": s3, "oss": oss, "query": q, "spark": sp, "pods": pods}
    return p


def check_query(parser, a):
    if a.engine == "http" and not a.uri:
        parser.error("--uri is required: give it or set ORVANE_QUERY_URI")


def check_spark(parser, a):
    if any("=" not in p for p in a.param):
        parser.error("--param takes K=V")


def check_pods(parser, a):
    if a.action in ("log", "delete") and not a.name:
        parser.error(f"pods {a.action} needs a pod name")


def prog_name():
    return "orvane" if os.path.basename(sys.argv[0] or "") == "orvane" else "python -m orvane"


def lingering():
    return [t for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon and t.is_alive()]


def interrupted(as_program):
    progress = RUNNING["progress"]
    done = f": {progress.count_text()} done" if progress is not None else ""
    print(f"interrupted{done}", file=sys.stderr, flush=True)
    if as_program and lingering():  # a pool that did not stop would hold the exit
        sys.stdout.flush()
        os._exit(EXIT_INTERRUPTED)
    return EXIT_INTERRUPTED


def main(argv=None):
    """Runs one command; argv None means the process's own command line (the process is ours)."""
    RUNNING["progress"] = None
    try:
        parser = build_parser(prog_name())
        args = parser.parse_args(argv)
        group = parser._groups[args.group]
        args.check(group, args)
        try:
            return args.func(args) or EXIT_OK
        except tc.Refused as e:
            print(f"{group.prog}: refused: {e}", file=sys.stderr)
            return EXIT_USAGE
        except Exception as e:  # the package's errors carry their message in getmsg()
            msg = e.getmsg() if hasattr(e, "getmsg") else e
            print(f"{group.prog}: {type(e).__name__}: {one_line(msg)}", file=sys.stderr)
            return EXIT_FAILED
    except KeyboardInterrupt:
        return interrupted(as_program=argv is None)


if __name__ == "__main__":
    sys.exit(main())
