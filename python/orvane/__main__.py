"""orvane from a shell: folder transfers, queries, Spark jobs and pods.

Every subcommand builds the package's own classes and calls them; credentials and endpoints come
from options or from the environment variables named in each option's help.

exit codes: 0 done, 1 failed, 2 usage error or refusal (nothing was changed), 130 interrupted
(Ctrl-C), 143 terminated (SIGTERM)
"""
import argparse
import os
import signal
import sys
import threading

from orvane import _transfer_cli as tc

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_TERMINATED = 0, 1, 2, 130, 143


def env(*names):
    for name in names:
        value = os.environ.get(name)
        if value:
            return value
    return None


def version():
    try:
        return tc.engine().__version__
    except ImportError:  # pragma: no cover - a build without the transfer engine
        from importlib import metadata

        return metadata.version("orvane")


one_line = tc.one_line


class Parser(argparse.ArgumentParser):
    """Usage errors on one line, exit code 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {one_line(message)}\n")


def option(parser, flag, *envs, help="", **kw):
    """An option whose default comes from the first environment variable set among `envs`."""
    names = " or ".join(envs)
    parser.add_argument(flag, default=env(*envs), help=f"{help} ({names})" if help else f"({names})", **kw)


# ---------------------------------------------------------------------------------------------
# Folder transfers


RUNNING = {"progress": None, "deletes": 0}  # the transfer in progress, for the interrupt line


class Failed(Exception):
    """A transfer that could not start; the message is one line."""


def build_store(a, remote):
    if remote.scheme == "s3":
        if a.endpoint_url:
            os.environ["AWS_ENDPOINT_URL_S3"] = a.endpoint_url
        return tc.s3_store(remote, a.access_key, a.secret_key, a.region, a.workers)
    return tc.oss_store(remote, a.access_key_id, a.access_key_secret, a.endpoint, a.workers)


def marker_of(a):
    if a.success and a.empty:
        return "both"
    return "success" if a.success else "empty" if a.empty else None


def transfer(a, direction, remote, local):
    """Refusals, dry run, progress and the run of one folder transfer."""
    T = tc.engine()
    local = tc.check_local(local, direction)
    try:
        store = build_store(a, remote)
    except Exception as e:  # the libraries check names and endpoints when the client is made
        raise tc.Refused(f"{remote.url()}: {tc.error_text(e)}")
    upload = direction == "upload"
    source, dest = (local, remote.url()) if upload else (remote.url(), local)
    try:
        plan = T.plan(store, direction, local, remote.prefix, flat=a.flat, replace=a.replace,
                      marker=marker_of(a) if upload else None, delete_source=a.delete)
    except Exception as e:  # the package's errors (Et); a store that does not answer is a failure
        if tc.has_store_cause(e):
            raise Failed(f"cannot plan the transfer: {tc.error_text(e)}")
        raise tc.Refused(tc.error_text(e))
    if plan.files == 0 and plan.same == 0 and not (upload and a.empty):
        what = "has no files" if upload else "lists nothing"
        hint = "" if upload else "; check the URL (cp takes SOURCE then DEST)"
        raise tc.Refused(f"{source} {what}{' below its top level' if a.flat else ''}{hint}; nothing was changed")
    if plan.existing and not a.replace:
        raise tc.Refused(f"{dest} is not empty ({tc.plural(plan.existing, 'file')} there): add --replace to make it "
                         f"an exact copy of {source}, or --dry-run to list what would change")

    def as_url(key):
        return remote.url(key)

    show = (str, as_url) if upload else (as_url, str)
    if a.dry_run:
        tc.print_plan(plan, *show, sys.stdout)
        return EXIT_OK
    progress = tc.Progress(plan.files, plan.bytes, quiet=a.quiet, verbose=a.verbose)
    progress.show, progress.same = show, plan.same
    RUNNING.update(progress=progress, deletes=sum(1 for s in plan.steps if s[0] == "delete"), replace=a.replace)
    progress.begin(f"{'uploading' if upload else 'downloading'} {tc.plural(plan.files, 'file')} "
                   f"({tc.human(plan.bytes)}) from {source} to {dest}"
                   + (f", {plan.same} already identical" if plan.same else ""))
    try:
        result = plan.run(events=progress, workers=a.workers, retries=a.retries, retry_pause=a.retry_pause)
    finally:
        progress.end()
    if not a.quiet:
        verb, where = ("uploaded", f"to {dest}") if upload else ("downloaded", f"from {source} to {dest}")
        print(progress.summary(verb, where, result or {}), flush=True)
    return EXIT_OK


def cmd_cp(a):
    src, dst = tc.Remote.parse(a.source), tc.Remote.parse(a.dest)
    if src is not None:
        return transfer(a, "download", src, a.dest)
    return transfer(a, "upload", dst, a.source)


def check_cp(parser, a):
    src, dst = tc.Remote.parse(a.source), tc.Remote.parse(a.dest)
    for text, url in ((a.source, src), (a.dest, dst)):
        if url is None and tc.looks_remote(text):
            parser.error(f"{text}: the stores are s3://BUCKET/PREFIX and oss://BUCKET/PREFIX")
    if (src is None) == (dst is None):
        parser.error("one of SOURCE and DEST must be a URL s3://BUCKET/PREFIX or oss://BUCKET/PREFIX, "
                     "the other a local folder")
    check_remote(parser, a, src or dst)


def check_remote(parser, a, remote):
    if a.workers < 1 or a.retries < 1:
        parser.error("--workers and --retries must be at least 1")
    if a.retry_pause is not None and a.retry_pause < 0:
        parser.error("--retry-pause cannot be negative")
    if not remote.bucket:
        parser.error(f"{remote.url()} names no bucket")
    if not remote.prefix:
        parser.error("the remote prefix must name a folder, not the bucket's root")
    if remote.scheme == "oss":
        for flag, names in OSS_REQUIRED:
            if not getattr(a, flag.lstrip("-").replace("-", "_")):
                parser.error(f"{flag} is required for oss://: give it or set {names}")


def alias_remote(parser, a, scheme):
    """The remote folder of `s3`/`oss` ACTION LOCAL REMOTE: a prefix of --bucket, or a URL."""
    if tc.Remote.parse(a.local) is not None or tc.looks_remote(a.local):
        parser.error(f"{a.local} is a URL: here the local folder comes first (LOCAL REMOTE); "
                     f"`cp SOURCE DEST` takes them in copy order")
    remote = tc.Remote.parse(a.remote)
    if remote is None:
        if not a.bucket:
            parser.error(f"--bucket is required: give it or set {'ORVANE_S3_BUCKET' if scheme == 's3' else 'ORVANE_OSS_BUCKET'}")
        remote = tc.Remote(scheme, a.bucket, a.remote)
    elif remote.scheme != scheme:
        parser.error(f"{a.remote} is not an {scheme}:// URL")
    return remote


def check_alias(parser, a):
    a.remote_folder = alias_remote(parser, a, a.group)
    check_remote(parser, a, a.remote_folder)


def cmd_alias(a):
    return transfer(a, a.action, a.remote_folder, a.local)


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

CP_DOC = """\
Copy a local folder to a remote prefix or a remote prefix into a local folder: exactly one of
SOURCE and DEST is a URL s3://BUCKET/PREFIX or oss://BUCKET/PREFIX; the direction follows.
The whole tree is copied (--flat: the top level only). A source that is missing or lists
nothing is refused, and so is a destination that is not empty unless --replace is given.

--replace makes DEST an exact copy of SOURCE without destroying it first: files already
identical there (size and checksum where the store gives one) are not sent again, the others
are copied, and what SOURCE lacks is deleted only after every file arrived; the marker last.
A run that was stopped leaves old and new side by side: run the same command again to finish.
--dry-run lists exactly these steps and changes nothing. The source is kept unless --delete."""

ALIAS_DOC = """\
Same as `cp`, with the local folder first and the prefix in --bucket (or a URL as REMOTE):
  {group} upload LOCAL PREFIX    = cp LOCAL {group}://BUCKET/PREFIX
  {group} download LOCAL PREFIX  = cp {group}://BUCKET/PREFIX LOCAL"""

OSS_REQUIRED = [
    ("--access-key-id", "OSS_ACCESS_KEY_ID or ORVANE_OSS_ACCESS_KEY_ID"),
    ("--access-key-secret", "OSS_ACCESS_KEY_SECRET or ORVANE_OSS_ACCESS_KEY_SECRET"),
    ("--endpoint", "ORVANE_OSS_ENDPOINT"),
]


def add_transfer_options(p, workers, s3=True, oss=True):
    p.add_argument("--replace", action="store_true",
                   help="make the destination an exact copy: identical files stay, the rest is copied, "
                        "then what the source lacks is deleted (without it a destination that is not "
                        "empty is refused)")
    p.add_argument("--dry-run", action="store_true", help="list every step of the transfer; change nothing")
    p.add_argument("--flat", action="store_true", help="the top level only, not sub-folders")
    p.add_argument("--delete", action="store_true", help="delete the source files once they all arrived")
    p.add_argument("--success", action="store_true", help="upload: write the _SUCCESS marker last")
    p.add_argument("--empty", action="store_true",
                   help="upload: write _EMPTY for an empty folder (an empty source is then not refused)")
    p.add_argument("--workers", type=int, default=workers, help=f"files at a time (default {workers})")
    p.add_argument("--retries", type=int, default=5, help="attempts per file (default 5)")
    p.add_argument("--retry-pause", type=float, default=None, metavar="SECONDS",
                   help="pause between the attempts of a file (default: the store's, random 60-120 s)")
    p.add_argument("-q", "--quiet", action="store_true", help="print errors only")
    p.add_argument("-v", "--verbose", action="store_true", help="a line per file as it arrives or fails")
    if s3:
        g = p.add_argument_group("S3 (s3://)")
        option(g, "--access-key", "AWS_ACCESS_KEY_ID", help="default: boto3's own credentials")
        option(g, "--secret-key", "AWS_SECRET_ACCESS_KEY")
        g.add_argument("--region", default=env("AWS_DEFAULT_REGION") or "us-east-1", help="(AWS_DEFAULT_REGION)")
        option(g, "--endpoint-url", "AWS_ENDPOINT_URL_S3", help="S3-compatible endpoint instead of AWS")
    if oss:
        g = p.add_argument_group("OSS (oss://)")
        option(g, "--access-key-id", "OSS_ACCESS_KEY_ID", "ORVANE_OSS_ACCESS_KEY_ID", help="required for oss://")
        option(g, "--access-key-secret", "OSS_ACCESS_KEY_SECRET", "ORVANE_OSS_ACCESS_KEY_SECRET",
               help="required for oss://")
        option(g, "--endpoint", "ORVANE_OSS_ENDPOINT", help="required for oss://")


def build_parser(prog=None):
    p = Parser(prog=prog or "python -m orvane", description=__doc__.split("\n\n")[0],
               epilog=__doc__.rsplit("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    sub = p.add_subparsers(dest="group", required=True, metavar="{cp,s3,oss,query,spark,pods}")
    raw = argparse.RawDescriptionHelpFormatter

    cp = sub.add_parser("cp", help="copy a folder to or from s3:// or oss://", formatter_class=raw,
                        description=CP_DOC)
    cp.add_argument("source", help="local folder, or s3://BUCKET/PREFIX or oss://BUCKET/PREFIX")
    cp.add_argument("dest", help="local folder, or s3://BUCKET/PREFIX or oss://BUCKET/PREFIX")
    add_transfer_options(cp, 50)
    cp.set_defaults(func=cmd_cp, check=check_cp)

    aliases = {}
    for group, store, workers in (("s3", "S3", 50), ("oss", "OSS", 200)):
        alias = sub.add_parser(group, help=f"folder transfer with {store} (cp with LOCAL REMOTE)", formatter_class=raw,
                               description=ALIAS_DOC.format(group=group))
        alias.add_argument("action", choices=["upload", "download"], help="local to remote, or remote to local")
        alias.add_argument("local", help="local folder")
        alias.add_argument("remote", help=f"key prefix of the remote folder, or an {group}:// URL")
        option(alias, "--bucket", f"ORVANE_{store}_BUCKET", help="bucket of the prefix")
        add_transfer_options(alias, workers, s3=group == "s3", oss=group == "oss")
        alias.set_defaults(func=cmd_alias, check=check_alias)
        aliases[group] = alias
    s3, oss = aliases["s3"], aliases["oss"]
    oss.add_argument("--retry-sleep", dest="retry_pause", type=float, help=argparse.SUPPRESS)
    oss.add_argument("--recursive", action="store_true", help=argparse.SUPPRESS)  # the whole tree is the default
    oss.set_defaults(func=cmd_alias, check=check_alias)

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

    p._groups = {"cp": cp, "s3": s3, "oss": oss, "query": q, "spark": sp, "pods": pods}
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


def interrupted(as_program, code):
    progress = RUNNING["progress"]
    word = "interrupted" if code == EXIT_INTERRUPTED else "terminated"
    done = f": {progress.interrupted_text(RUNNING['deletes'], RUNNING.get('replace', True))}" if progress is not None else ""
    print(f"{word}{done}", file=sys.stderr, flush=True)
    if as_program and lingering():  # a pool that did not stop would hold the exit
        sys.stdout.flush()
        os._exit(code)
    return code


class Terminated(KeyboardInterrupt):
    """SIGTERM, stopping the work the way Ctrl-C does."""


def on_sigterm(signum, frame):
    RUNNING["signal"] = EXIT_TERMINATED
    raise Terminated()


def main(argv=None):
    """Runs one command; argv None means the process's own command line (the process is ours)."""
    RUNNING.update(progress=None, deletes=0, signal=EXIT_INTERRUPTED)
    as_program = argv is None
    previous = signal.signal(signal.SIGTERM, on_sigterm) if as_program else None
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
        except Failed as e:
            print(f"{group.prog}: {e}", file=sys.stderr)
            return EXIT_FAILED
        except Exception as e:  # the package's errors carry their message in getmsg()
            kind = f"{type(e).__name__}: " if hasattr(e, "getmsg") else ""
            print(f"{group.prog}: {kind}{tc.error_text(e)}", file=sys.stderr)
            return EXIT_FAILED
    except KeyboardInterrupt as e:
        code = EXIT_TERMINATED if isinstance(e, Terminated) else RUNNING["signal"]
        return interrupted(as_program, code)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
