import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

import orvane.__main__ as cli
import orvane._transfer_cli as tc
import orvane.common.defines as defines
from tests.plugins.programs import python_env, sigint_default

OSS_ARGS = ["--access-key-id", "id", "--access-key-secret", "secret", "--endpoint", "http://127.0.0.1:9"]


@pytest.fixture(autouse=True)
def no_pause(monkeypatch):
    monkeypatch.setattr(defines.time, "sleep", lambda s: None)


class FakePlan:
    """A plan as the engine hands it over: steps decided, nothing changed; run() replays them."""

    def __init__(self, steps, existing=0, fail=None, stop_after=None):
        self.steps, self.existing = steps, existing
        self.files = sum(1 for s in steps if s[0] == "copy")
        self.bytes = sum(s[3] or 0 for s in steps if s[0] == "copy")
        self.same = sum(1 for s in steps if s[0] == "same")
        self.fail, self.stop_after, self.ran = fail, stop_after, None

    def run(self, events=None, workers=50, retries=5, retry_pause=None):
        self.ran = dict(workers=workers, retries=retries, retry_pause=retry_pause)
        copies = [s for s in self.steps if s[0] == "copy"]
        for n, step in enumerate(copies):
            if n == self.stop_after:
                raise KeyboardInterrupt
            events("started", step, {})
            if self.fail is not None and n == len(copies) - 1:
                events("retry", step, {"attempt": 1, "error": "connection refused", "pause": 0})
                raise self.fail
            events("done", step, {"bytes": step[3]})
        for step in self.steps:
            if step[0] in ("delete", "marker", "remove"):
                events({"delete": "deleted", "remove": "removed"}.get(step[0], step[0]), step, {})
        kinds = [s[0] for s in self.steps]
        return {"files": len(copies), "bytes": self.bytes, "same": self.same,
                "deleted": kinds.count("delete"), "removed": kinds.count("remove")}


class FakeEngine:
    """Stands for orvane._transfer: records plan() calls, hands out the plan a test set."""

    __version__ = "7.8.9"

    def __init__(self):
        self.calls, self.next = [], FakePlan([])

    def plan(self, store, direction, local, prefix, **kw):
        self.calls.append(dict(store=store, direction=direction, local=local, prefix=prefix, **kw))
        if isinstance(self.next, BaseException):
            raise self.next
        return self.next


@pytest.fixture
def fake(monkeypatch):
    engine = FakeEngine()
    monkeypatch.setattr(tc, "engine", lambda: engine)
    return engine


def upload_plan(folder, prefix="up/"):
    return [("copy", f"{folder}/a.bin", prefix + "a.bin", 1000), ("same", f"{folder}/b.bin", prefix + "b.bin", 2000),
            ("copy", f"{folder}/sub/c.bin", prefix + "sub/c.bin", 3000), ("delete", None, prefix + "old.txt", None),
            ("marker", None, prefix + "_SUCCESS", None)]


@pytest.fixture
def folder(tmp_path):
    """A local folder of three files, 1000 + 2000 + 3000 bytes, one in a sub-folder."""
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    for name, size in [("a.bin", 1000), ("b.bin", 2000), ("sub/c.bin", 3000)]:
        (src / name).write_bytes(b"x" * size)
    return src


def run_in_terminal(args, ctrl_c_when=None, timeout=120, program=("-m", "orvane")):
    """`python -m orvane args` on a pseudo-terminal; Ctrl-C typed once the output matches ctrl_c_when.

    Returns (exit code, output, seconds from Ctrl-C to exit).
    """
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    env = python_env(TERM="xterm")

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        sigint_default()  # a foreground job

    proc = subprocess.Popen([sys.executable, *program, *args], stdin=slave, stdout=slave, stderr=slave,
                            env=env, start_new_session=True, preexec_fn=controlling_terminal)
    os.close(slave)
    out, typed, deadline = b"", None, time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed: the process has ended
                    break
                if not chunk:
                    break
                out += chunk
            if ctrl_c_when and typed is None and re.search(ctrl_c_when, out.decode(errors="replace")):
                os.write(master, b"\x03")
                typed = time.monotonic()
        try:
            rc = proc.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            rc = None  # still running: killed below
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(master)
    took = None if typed is None else time.monotonic() - typed
    return rc, out.decode(errors="replace").replace("\r\n", "\n"), took


def last_lines(text):
    """The lines as a terminal would leave them, without the echo of Ctrl-C."""
    lines = (line.rsplit("\r", 1)[-1].replace("^C", "").replace("\x1b[K", "") for line in text.splitlines())
    return [line for line in lines if line.strip()]


# ---------------------------------------------------------------------------------------------
# Parser: help, version, usage errors


@pytest.mark.parametrize("args", [[], ["cp"], ["s3"], ["oss"], ["query"], ["spark"], ["pods"]])
def test_help_reads_well(args):
    out = subprocess.run([sys.executable, "-m", "orvane", *args, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("usage: python -m orvane")
    assert "Traceback" not in out.stderr


def test_version_comes_from_the_build():
    from orvane import _transfer

    out = subprocess.run([sys.executable, "-m", "orvane", "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == f"python -m orvane {_transfer.__version__}\n"
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", _transfer.__version__)


@pytest.mark.parametrize("args, unset, message", [
    (["cp", "{src}", "{src}"], [], "one of SOURCE and DEST must be a URL"),
    (["cp", "s3://b/x", "oss://b/y"], [], "one of SOURCE and DEST must be a URL"),
    (["cp", "{src}", "gs://b/x"], [], "gs://b/x: the stores are s3://BUCKET/PREFIX and oss://BUCKET/PREFIX"),
    (["cp", "{src}", "s3://b/"], [], "the remote prefix must name a folder, not the bucket's root"),
    (["cp", "{src}", "s3:///up"], [], "s3:///up/ names no bucket"),
    (["cp", "{src}", "oss://b/up", "--endpoint", "http://x", "--access-key-id", "i"],
     ["OSS_ACCESS_KEY_SECRET", "ORVANE_OSS_ACCESS_KEY_SECRET"],
     "--access-key-secret is required for oss://: give it or set OSS_ACCESS_KEY_SECRET or ORVANE_OSS_ACCESS_KEY_SECRET"),
    (["cp", "{src}", "s3://b/up", "--workers", "0"], [], "--workers and --retries must be at least 1"),
    (["cp", "{src}", "s3://b/up", "--retry-pause", "-1"], [], "--retry-pause cannot be negative"),
    (["s3", "upload", "{src}", "p"], ["ORVANE_S3_BUCKET"], "--bucket is required: give it or set ORVANE_S3_BUCKET"),
    (["s3", "download", "s3://b/p", "{src}"], [], "s3://b/p is a URL: here the local folder comes first"),
    (["s3", "upload", "{src}", "oss://b/p"], [], "oss://b/p is not an s3:// URL"),
    (["query", "http", "select 1"], ["ORVANE_QUERY_URI"], "--uri is required: give it or set ORVANE_QUERY_URI"),
    (["pods", "log"], [], "pods log needs a pod name"),
])
def test_usage_errors_are_one_line_with_exit_2(args, unset, message, folder, monkeypatch, capsys, fake):
    for name in unset:
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(SystemExit) as exit:
        cli.main([a.format(src=folder) for a in args])
    err = capsys.readouterr().err
    assert exit.value.code == 2 and err.count("\n") == 1, err
    assert message.format(src=folder) in err
    assert fake.calls == []


# ---------------------------------------------------------------------------------------------
# Refusals and the plan, against a stand-in of the engine


def test_the_direction_follows_the_url_and_the_alias_reads_the_same(fake, folder, tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_S3_BUCKET", "bkt")
    fake.next = FakePlan(upload_plan(folder))
    runs = [(["cp", str(folder), "s3://bkt/up"], "upload", str(folder), dict(flat=False, marker=None)),
            (["s3", "upload", str(folder) + "/", "up/", "--success", "--flat"], "upload", str(folder),
             dict(flat=True, marker="success")),
            (["cp", "oss://bkt/deep/up/", str(tmp_path / "new"), *OSS_ARGS], "download", str(tmp_path / "new"),
             dict(flat=False, marker=None)),
            (["oss", "download", str(tmp_path / "new"), "oss://bkt/deep/up", "--recursive", *OSS_ARGS], "download",
             str(tmp_path / "new"), dict(flat=False, marker=None)),
            (["cp", str(folder), "s3://bkt/up", "--empty", "--success", "--delete", "--replace"], "upload",
             str(folder), dict(marker="both", delete_source=True, replace=True))]
    for args, direction, local, want in runs:
        assert cli.main(args) == 0
        call = fake.calls.pop()
        assert (call["direction"], call["local"]) == (direction, local)
        assert call["prefix"] == ("up/" if direction == "upload" else "deep/up/")
        assert {k: call[k] for k in want} == want
    from orvane.oss.cloudkeg import AliyunOss
    from orvane.s3.blobwerk import Blobwerk
    assert isinstance(call["store"], Blobwerk) and call["store"].bucket == "bkt"
    cli.main(["cp", "oss://bkt/up", str(tmp_path / "new"), *OSS_ARGS])
    assert isinstance(fake.calls[-1]["store"], AliyunOss) and fake.calls[-1]["store"].bucket_name == "bkt"


@pytest.mark.parametrize("case, args, plan, message", [
    ("download of a prefix that lists nothing", ["cp", "s3://bkt/nope", "{dst}"], FakePlan([]),
     "s3://bkt/nope/ lists nothing; check the URL (cp takes SOURCE then DEST); nothing was changed"),
    ("upload of an empty folder", ["cp", "{empty}", "s3://bkt/up"], FakePlan([]),
     "{empty} has no files; nothing was changed"),
    ("upload of a missing folder", ["cp", "{src}/missing", "s3://bkt/up"], None,
     "local folder {src}/missing does not exist"),
    ("local side is a file", ["cp", "s3://bkt/up", "{src}/a.bin"], None, "{src}/a.bin is not a folder"),
    ("local side is the root", ["cp", "s3://bkt/up", "/"], None, "/ cannot be the local folder of a transfer"),
    ("bucket name the store rejects", ["cp", "{src}", "oss://b/up", *OSS_ARGS], None,
     "oss://b/up/: ClientError: The bucket_name is invalid"),
    ("local side is the working folder", ["cp", ".", "s3://bkt/up"], None, ". cannot be the local folder"),
    ("destination holds files", ["cp", "{src}", "s3://bkt/up"], FakePlan(upload_plan("{src}"), existing=3),
     "s3://bkt/up/ is not empty (3 files there): add --replace to make it an exact copy of {src}"),
    ("the engine refuses", ["cp", "s3://bkt/up", "{dst}"], defines.Et(2, "key up/../x lands outside {dst}"),
     "key up/../x lands outside {dst}"),
])
def test_refusals_change_nothing_and_exit_2(case, args, plan, message, fake, folder, tmp_path, capsys):
    (tmp_path / "empty").mkdir()
    fmt = dict(src=folder, dst=tmp_path / "dst", empty=tmp_path / "empty")
    if isinstance(plan, FakePlan):
        plan.steps = [tuple(x.format(**fmt) if isinstance(x, str) else x for x in s) for s in plan.steps]
    elif plan is not None:
        plan = defines.Et(2, plan.getmsg().format(**fmt))
    fake.next = plan
    assert cli.main([a.format(**fmt) for a in args]) == 2, case
    err = capsys.readouterr().err
    assert err.startswith("python -m orvane cp: refused: ") and err.count("\n") == 1, err
    assert message.format(**fmt) in err
    assert bool(fake.calls) is (plan is not None)  # a local refusal comes before the store is asked
    assert not isinstance(plan, FakePlan) or plan.ran is None


def test_empty_upload_with_the_empty_marker_goes_ahead(fake, tmp_path):
    (tmp_path / "empty").mkdir()
    fake.next = FakePlan([("marker", None, "up/_EMPTY", None)])
    assert cli.main(["cp", str(tmp_path / "empty"), "s3://bkt/up", "--empty", "-q"]) == 0
    assert fake.next.ran is not None


def test_a_store_that_does_not_answer_while_planning_fails_with_exit_1(fake, folder, capsys):
    try:
        try:
            raise ConnectionRefusedError(111, "Connection refused")
        except OSError as cause:
            raise defines.Et(2, "list fail up/") from cause
    except defines.Et as e:
        fake.next = e
    assert cli.main(["cp", "s3://bkt/up", str(folder / "x")]) == 1
    assert capsys.readouterr().err == "python -m orvane cp: cannot plan the transfer: list fail up/: connection refused\n"


def test_dry_run_prints_the_plan_with_urls_and_runs_nothing(fake, folder, capsys):
    fake.next = plan = FakePlan(upload_plan(folder) + [("remove", f"{folder}/a.bin", None, None)], existing=2)
    assert cli.main(["cp", str(folder), "s3://bkt/up", "--replace", "--dry-run", "--success", "--delete"]) == 0
    assert capsys.readouterr().out == (
        f"copy      {folder}/a.bin -> s3://bkt/up/a.bin (1000 B)\n"
        f"same      {folder}/b.bin = s3://bkt/up/b.bin\n"
        f"copy      {folder}/sub/c.bin -> s3://bkt/up/sub/c.bin (2.9 KiB)\n"
        f"delete    s3://bkt/up/old.txt\n"
        f"marker    s3://bkt/up/_SUCCESS\n"
        f"remove    {folder}/a.bin\n"
        f"dry run: would copy 2 files (3.9 KiB), keep 1 identical, then delete 1 the source lacks, "
        f"write _SUCCESS, then remove 1 source file; nothing was changed\n")
    assert plan.ran is None

    fake.next = FakePlan([("copy", "up/x", f"{folder}/x", 5), ("delete", None, f"{folder}/a.bin", None)])
    assert cli.main(["cp", "oss://bkt/up", str(folder), "--replace", "--dry-run", *OSS_ARGS]) == 0
    assert capsys.readouterr().out.splitlines()[:2] == [f"copy      oss://bkt/up/x -> {folder}/x (5 B)",
                                                         f"delete    {folder}/a.bin"]


# ---------------------------------------------------------------------------------------------
# Runs, against a stand-in of the engine


def test_a_run_hands_its_options_to_the_engine_and_sums_up(fake, folder, capsys):
    fake.next = plan = FakePlan(upload_plan(folder), existing=2)
    assert cli.main(["cp", str(folder), "s3://bkt/up", "--replace", "--workers", "7", "--retries", "2",
                     "--retry-pause", "0.5"]) == 0
    assert plan.ran == dict(workers=7, retries=2, retry_pause=0.5)
    out, err = capsys.readouterr()
    assert re.fullmatch(r"uploaded 2 files \(3\.9 KiB\) to s3://bkt/up/ in \d+\.\d s, [\d.]+ [KMGT]?i?B/s; "
                        r"1 already identical, 1 deleted\n", out), out
    # off a terminal: a line at the start, none per file
    assert err == f"uploading 2 files (3.9 KiB) from {folder} to s3://bkt/up/, 1 already identical\n"

    fake.next = FakePlan(upload_plan(folder), existing=2)
    assert cli.main(["cp", str(folder), "s3://bkt/up", "--replace", "--quiet"]) == 0
    assert capsys.readouterr() == ("", "")


def test_a_failed_file_is_one_line_with_its_cause_and_exit_1(fake, folder, capsys):
    import oss2.exceptions

    raw = oss2.exceptions.ServerError(403, {"x-oss-request-id": "5F0A"}, b"", {
        "Code": "SignatureDoesNotMatch", "Message": "The request signature we calculated does not match",
        "StringToSign": "PUT\n\n\nThu, 01 Jan 1970\n/bk/up/c.bin"})
    try:
        try:
            raise raw
        except oss2.exceptions.OssError as cause:
            raise defines.Et(2, f"upload fail up/sub/c.bin {folder}/sub/c.bin") from cause
    except defines.Et as e:
        fake.next = FakePlan(upload_plan(folder), fail=e)
    assert cli.main(["cp", str(folder), "oss://bkt/up", "--replace", "-q", *OSS_ARGS]) == 1
    assert capsys.readouterr().err == (
        f"python -m orvane cp: Et: upload fail up/sub/c.bin {folder}/sub/c.bin: SignatureDoesNotMatch: "
        f"The request signature we calculated does not match (request 5F0A)\n")


def test_an_interrupt_says_what_the_destination_holds(fake, folder, capsys):
    fake.next = FakePlan(upload_plan(folder), existing=2, stop_after=1)
    assert cli.main(["cp", str(folder), "s3://bkt/up", "--replace", "-q"]) == 130
    assert capsys.readouterr().err == (
        "interrupted: 1/2 files copied (1000 B of 3.9 KiB), 1 already identical; nothing deleted yet: "
        "the old files are still beside the new; run the same command again to finish\n")


# ---------------------------------------------------------------------------------------------
# Progress from events


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_progress_counts_bytes_smooths_the_rate_and_shows_retries():
    import io

    clock, out = Clock(), io.StringIO()
    MiB = 1 << 20
    steps = [("copy", f"f{i}", f"k{i}", 5 * MiB if i < 4 else 4096) for i in range(304)]
    p = tc.Progress(304, 4 * 5 * MiB + 300 * 4096, stream=out, tty=True, clock=clock, width=200)
    for s in steps[:4]:  # the four big files first: a share by bytes, not by files
        p("done", s, {"bytes": s[3]})
    clock.now += 2
    p.tick()
    assert p.bar_text().startswith(" 94%  4/304 files  20.0 MiB of 21.2 MiB  10.0 MiB/s  ETA 00:00")
    for s in steps[4:100]:
        p("done", s, {"bytes": s[3]})
    clock.now += 2
    p.tick()
    assert 0.3 * (96 * 4096 / 2) + 0.7 * 10 * MiB == pytest.approx(p.rate)
    # nothing arrives: the rate decays instead of standing still, and the time left is unknown once it is gone
    for _ in range(60):
        clock.now += 1
        p.tick()
    assert p.rate < 1 and "ETA --:--" in p.bar_text()
    for s in steps[100:103]:
        p("retry", s, {"attempt": 1, "error": "connection refused", "pause": 87 + (s[1] == "f101")})
    assert p.bar_text().endswith("| 3 files waiting to retry: connection refused; next in 87 s")
    clock.now += 10
    p("started", steps[100])
    assert p.bar_text().endswith("| 2 files waiting to retry: connection refused; next in 77 s")
    assert "MB" not in out.getvalue() and "\n" not in out.getvalue()  # one line, redrawn in place


def test_off_a_terminal_a_few_lines():
    import io

    clock, out = Clock(), io.StringIO()
    steps = [("copy", f"f{i}", f"k{i}", 100) for i in range(300)]
    p = tc.Progress(300, 30000, stream=out, tty=False, clock=clock, every=30)
    p.begin("uploading 300 files")
    for n, s in enumerate(steps):
        if n == 150:
            p("retry", s, {"error": "timed out", "pause": 60})
            continue
        p("done", s, {"bytes": 100})
        clock.now += 0.2
        p.tick()
    p.end()
    lines = out.getvalue().splitlines()
    assert lines[0] == "uploading 300 files"
    assert "progress: 150/300 files, 14.6 KiB of 29.3 KiB; 1 file waiting to retry: timed out; next in 60 s" in lines
    assert 3 <= len(lines) <= 6, lines


# ---------------------------------------------------------------------------------------------
# Errors on one line


def test_store_errors_are_one_line():
    import botocore.exceptions
    import oss2.exceptions

    def et_from(cause, msg):
        try:
            try:
                raise cause
            except Exception as c:
                raise defines.Et(2, msg) from c
        except defines.Et as e:
            return e

    signed = oss2.exceptions.ServerError(403, {"x-oss-request-id": "R1"}, b"", {
        "Code": "AccessDenied", "Message": "denied", "StringToSign": "GET\n\n/bk/k"})
    refused = oss2.exceptions.RequestError(ConnectionRefusedError(111, "Connection refused"))
    client = botocore.exceptions.ClientError({"Error": {"Code": "NoSuchBucket", "Message": "gone"},
                                              "ResponseMetadata": {"HTTPStatusCode": 404}}, "PutObject")
    cases = [
        (signed, "AccessDenied: denied (request R1)"),
        (refused, "connection refused"),
        (client, "NoSuchBucket: gone"),
        (et_from(client, "upload fail k f"), "upload fail k f: NoSuchBucket: gone"),
        (et_from(signed, f"download fail k: {signed}"), "download fail k: AccessDenied: denied (request R1)"),
        (et_from(ValueError("x"), "oops {'status': 403, 'details': {'StringToSign': 'GET'}}"),
         "oops (details left out): x"),
        (botocore.exceptions.EndpointConnectionError(endpoint_url="http://127.0.0.1:9/bk"),
         'EndpointConnectionError: Could not connect to the endpoint URL: "http://127.0.0.1:9/bk"'),
    ]
    for error, text in cases:
        assert tc.error_text(error) == text
    # the texts the engine's retry events carry
    assert tc.tidy_error(str(signed)) == "AccessDenied: denied"
    assert tc.tidy_error("Failed to upload /a/b.bin to bkt/up/b.bin: An error occurred (InternalError) when calling "
                         "the PutObject operation (reached max retries: 0): We encountered an internal error.") == \
        "InternalError: We encountered an internal error."


# ---------------------------------------------------------------------------------------------
# The shared S3 client


def test_the_s3_store_shares_one_client_sized_for_the_pool(s3_bucket):
    from concurrent.futures import ThreadPoolExecutor

    from orvane.s3.blobwerk import Blobwerk

    store = tc.s3_store(tc.Remote("s3", s3_bucket.name, "up"), "test-ak", "test-sk", "us-east-1", 50)
    assert isinstance(store, Blobwerk)
    with ThreadPoolExecutor(8) as pool:
        clients = set(map(id, pool.map(lambda _: store.get_s3_client(), range(32))))
    assert clients == {id(store.s3_client)}
    assert store.s3_client.meta.config.max_pool_connections == 50
    assert store.get_s3_config().retries == {"max_attempts": 0}
    # a plain Blobwerk still builds a client per call
    plain = Blobwerk({}, "test-ak", "test-sk", s3_bucket.name, "us-east-1")
    assert plain.get_s3_client() is not plain.get_s3_client()


# ---------------------------------------------------------------------------------------------
# On the stand-ins, with the engine


class Store:
    """A remote folder on one of the stand-ins, as the tests see it."""

    def __init__(self, scheme, url, args, put, keys, requests, fail, clear):
        self.scheme, self.url, self.args = scheme, url, args
        self.put, self.keys, self.requests, self.fail, self.clear = put, keys, requests, fail, clear

    def sent(self):
        """Keys of the objects written (PUT), in the order the stand-in got them."""
        return [k for m, k, _ in self.requests() if m == "PUT"]

    def listings(self):
        return [q for m, k, q in self.requests() if m == "GET" and not k]


@pytest.fixture(params=["s3", "oss"])
def store(request):
    if request.param == "s3":
        b = request.getfixturevalue("s3_bucket")
        server = request.getfixturevalue("s3_server")

        def requests():
            return [(r["method"], r["key"], r["query"]) for r in server.requests if r["bucket"] == b.name]

        return Store("s3", f"s3://{b.name}/up", ["--access-key", "test-ak", "--secret-key", "test-sk"], b.put,
                     b.keys, requests, lambda key: server.fail(key, count=100, methods=["PUT"]), server.clear_faults)
    srv = request.getfixturevalue("oss_server")
    return Store("oss", f"oss://{srv.bucket}/up", ["--access-key-id", srv.access_key_id, "--access-key-secret",
                                                    srv.access_key_secret, "--endpoint", srv.url],
                 srv.put_object, srv.list_keys, lambda: [(r.method, r.key, r.query) for r in srv.requests],
                 lambda key: srv.fail_next(key, n=100, method="PUT"), srv.clear_faults)


def test_replace_keeps_the_old_until_the_new_arrived_and_a_rerun_finishes(store, folder, capsys):
    store.put("up/old.txt", b"old")
    store.put("up/a.bin", b"x" * 1000)  # already identical
    store.put("up/b.bin", b"stale")
    store.fail("up/sub/c.bin")
    args = ["cp", str(folder), store.url, "--replace", "--retries", "2", "--retry-pause", "0", "-q", *store.args]
    before, lists = len(store.sent()), len(store.listings())
    assert cli.main(args) == 1
    assert len(store.listings()) == lists + 1  # the destination is listed once
    err = capsys.readouterr().err
    assert err.startswith("python -m orvane cp: Et: ") and err.count("\n") == 1 and "up/sub/c.bin" in err, err
    assert "{" not in err
    # nothing was deleted: the old files stay beside the new ones, the identical one was not sent
    assert store.keys() == ["up/a.bin", "up/b.bin", "up/old.txt"]
    assert "up/a.bin" not in store.sent()[before:]

    store.clear()
    before = len(store.sent())
    assert cli.main(args) == 0
    assert store.keys() == ["up/a.bin", "up/b.bin", "up/sub/c.bin"]
    assert store.sent()[before:] == ["up/sub/c.bin"]  # the rerun sends only what is not yet identical


def test_download_replace_lists_once_and_keeps_what_is_identical(store, tmp_path, capsys):
    for name, data in [("a.bin", b"a" * 10), ("sub/c.bin", b"c" * 30)]:
        store.put("up/" + name, data)
    local = tmp_path / "dst"
    (local / "sub").mkdir(parents=True)
    (local / "a.bin").write_bytes(b"a" * 10)
    (local / "mine.txt").write_text("mine")
    args = ["cp", store.url + "/", str(local), *store.args]
    assert cli.main(args) == 2
    assert "is not empty" in capsys.readouterr().err and (local / "mine.txt").exists()

    lists = len(store.listings())
    assert cli.main(args + ["--replace"]) == 0
    assert len(store.listings()) == lists + 1  # the source is listed once
    assert sorted(p.relative_to(local).as_posix() for p in local.rglob("*") if p.is_file()) == ["a.bin", "sub/c.bin"]
    out = capsys.readouterr().out
    assert re.fullmatch(rf"downloaded 1 file \(30 B\) from {store.url}/ to {local} in .*; 1 already identical, "
                        r"1 deleted\n", out), out


def test_dry_run_and_run_agree_step_by_step(store, folder, capsys):
    store.put("up/old.txt", b"old")
    store.put("up/a.bin", b"x" * 1000)
    args = ["cp", str(folder), store.url, "--replace", "--success", *store.args]
    assert cli.main(args + ["--dry-run"]) == 0
    planned = capsys.readouterr().out.splitlines()[:-1]
    assert store.keys() == ["up/a.bin", "up/old.txt"]
    assert cli.main(args + ["-v"]) == 0
    done = [line for line in capsys.readouterr().err.splitlines() if not line.startswith(("uploading", "progress"))]
    # the run's line for each step the dry run listed: copy, delete, marker; "same" is not sent
    said = {"copy": "copied", "delete": "deleted", "marker": "marker"}
    want = [f"{said[action]:<9} {rest.rsplit(' (', 1)[0] if action == 'copy' else rest}"
            for action, rest in (p.split(None, 1) for p in planned) if action != "same"]
    assert sorted(done) == sorted(want)
    assert sum(p.startswith("same") for p in planned) == 1
    assert store.keys() == ["up/_SUCCESS", "up/a.bin", "up/b.bin", "up/sub/c.bin"]


@pytest.mark.parametrize("how", ["mistyped prefix", "swapped in the alias", "the printed URL in the alias"])
def test_a_source_that_lists_nothing_empties_nothing(store, tmp_path, how, capsys):
    store.put("up/a.bin", b"a")
    local = tmp_path / "dst"
    local.mkdir()
    (local / "mine.txt").write_text("mine")
    bucket = store.url.split("/")[2]
    args = {"mistyped prefix": ["cp", store.url + "x", str(local), "--replace"],
            "swapped in the alias": [store.scheme, "download", str(local), "upp", "--bucket", bucket, "--replace"],
            "the printed URL in the alias": [store.scheme, "download", str(local), store.url + "/", "--replace"],
            }[how]
    rc = cli.main(args + store.args)
    if how == "the printed URL in the alias":
        assert rc == 0 and sorted(p.name for p in local.iterdir()) == ["a.bin"]
    else:
        assert rc == 2 and "lists nothing" in capsys.readouterr().err
        assert [p.name for p in local.iterdir()] == ["mine.txt"]


def test_ctrl_c_on_a_terminal_shows_the_retries_and_what_the_destination_holds(store, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(4):
        (src / f"f{i}.bin").write_bytes(b"z" * 100)
    for i in range(1, 4):
        store.fail(f"up/f{i}.bin")
    rc, out, took = run_in_terminal(["cp", str(src), store.url, "--workers", "4", "--retry-pause", "300",
                                     *store.args], ctrl_c_when=r"3 files waiting to retry: .*; next in \d+ s")
    assert rc == 130 and took is not None and took < 10, (rc, took, out[-2000:])
    assert last_lines(out)[-1] == ("interrupted: 1/4 files copied (100 B of 400 B); "
                                   "run the same command again with --replace to finish")
    assert "MB" not in out and "Traceback" not in out
    time.sleep(1)
    assert store.keys() == ["up/f0.bin"]  # nothing lands afterwards


# ---------------------------------------------------------------------------------------------
# Signals


FAKE_CHILD = """
import sys, time, threading
sys.path[:0] = {paths!r}
from tests.test_cli import FakeEngine, FakePlan
import orvane._transfer_cli as tc
class Slow(FakePlan):
    def run(self, events=None, **kw):
        events("done", self.steps[0], {{"bytes": 10}})
        print("running", flush=True)
        for s in self.steps[1:]:
            if s[0] == "copy":
                events("retry", s, {{"attempt": 1, "error": "connection refused", "pause": 87}})
        while True:
            time.sleep(0.05)
engine = FakeEngine()
engine.next = Slow([("copy", "a", "up/a", 10), ("copy", "b", "up/b", 10), ("delete", None, "up/old", None)], 1)
tc.engine = lambda: engine
from orvane.__main__ import main
sys.exit(main())
"""


def test_sigterm_stops_a_transfer_like_ctrl_c(folder):
    code = FAKE_CHILD.format(paths=[os.getcwd()])
    proc = subprocess.Popen([sys.executable, "-c", code, "cp", str(folder), "s3://bkt/up", "--replace"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env())
    try:
        assert proc.stdout.readline() == "running\n"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 143, err
    assert err.splitlines()[-1] == ("terminated: 1/2 files copied (10 B of 20 B); nothing deleted yet: the old files "
                                    "are still beside the new; run the same command again to finish")


def test_ctrl_c_ends_a_query(query_server):
    query_server.inject("stall", after_rows=0, delay=30)
    rc, out, took = run_in_terminal(["query", "http", "select * from gen limit 10", "--uri", query_server.query_uri,
                                     "--token", query_server.token], ctrl_c_when="in query")
    assert rc == 130 and last_lines(out)[-1] == "interrupted" and took < 10, out


def test_pods_from_the_shell(k8s_server, capsys):
    k8s_server.add_pod("default", "etl-driver", "Succeeded", log_lines=["a", "b", "c"])
    k8s_server.add_pod("other", "hidden", "Running")
    assert cli.main(["pods", "list", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert capsys.readouterr().out.startswith("etl-driver\tSucceeded\t")
    assert cli.main(["pods", "log", "etl-driver", "--tail", "2", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert capsys.readouterr().out == "b\nc\n\n"
    assert cli.main(["pods", "delete", "etl-driver", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert "etl-driver" not in [n for (_, n) in k8s_server.pods]


def test_ctrl_c_on_a_terminal_after_one_line_of_progress(folder):
    program = ["-c", FAKE_CHILD.format(paths=[os.getcwd()])]
    rc, out, took = run_in_terminal(["cp", str(folder), "s3://bkt/up", "--replace"], program=program,
                                    ctrl_c_when="waiting to retry", timeout=30)
    assert rc == 130 and took < 5, out
    bar = out.split("running\n", 1)[1].rsplit("\r", 2)[-2]
    assert re.match(r" 50%  1/2 files  10 B of 20 B  .* ETA .*  \| 1 file waiting to retry: connection refused; "
                    r"next in 8\d s", bar), bar
    assert last_lines(out)[-1] == ("interrupted: 1/2 files copied (10 B of 20 B); nothing deleted yet: the old files "
                                   "are still beside the new; run the same command again to finish")
