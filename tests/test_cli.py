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
import orvane.s3.blobwerk as blobwerk
from tests.plugins.s3 import S3_AK, S3_SK
from tests.plugins.programs import python_env, sigint_default


@pytest.fixture(autouse=True)
def no_pause(monkeypatch):
    monkeypatch.setattr(defines.time, "sleep", lambda s: None)


class Store:
    """A remote folder on one of the stand-ins, as the tests see it."""

    def __init__(self, group, args, put, keys, requests):
        self.group, self.args = group, args
        self.put, self.keys, self.requests = put, keys, requests


@pytest.fixture(params=["s3", "oss"])
def store(request):
    if request.param == "s3":
        b = request.getfixturevalue("s3_bucket")
        args = ["--bucket", b.name, "--access-key", S3_AK, "--secret-key", S3_SK]
        return Store("s3", args, b.put, b.keys, b.requests)
    srv = request.getfixturevalue("oss_server")
    args = ["--bucket", srv.bucket, "--access-key-id", srv.access_key_id, "--access-key-secret",
            srv.access_key_secret, "--endpoint", srv.url, "--recursive"]
    return Store("oss", args, srv.put_object, srv.list_keys, lambda: srv.requests)


@pytest.fixture
def folder(tmp_path):
    """A local folder of three files, 1000 + 2000 + 3000 bytes, one in a sub-folder."""
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    for name, size in [("a.bin", 1000), ("b.bin", 2000), ("sub/c.bin", 3000)]:
        (src / name).write_bytes(b"x" * size)
    return src


def run_in_terminal(args, ctrl_c_when=None, timeout=120):
    """`python -m orvane args` on a pseudo-terminal; Ctrl-C typed once the output matches ctrl_c_when.

    Returns (exit code, output, seconds from Ctrl-C to exit).
    """
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    env = python_env(TERM="xterm")

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        sigint_default()  # a foreground job

    proc = subprocess.Popen([sys.executable, "-m", "orvane", *args], stdin=slave, stdout=slave, stderr=slave,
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
    return [line.rsplit("\r", 1)[-1].replace("^C", "") for line in text.splitlines() if line.strip()]


# ---------------------------------------------------------------------------------------------
# Parser: help, version, usage errors


@pytest.mark.parametrize("args", [[], ["s3"], ["oss"], ["query"], ["spark"], ["pods"]])
def test_help_reads_well(args):
    out = subprocess.run([sys.executable, "-m", "orvane", *args, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("usage: python -m orvane")
    assert "Traceback" not in out.stderr


def test_version_and_the_help_of_transfers():
    out = subprocess.run([sys.executable, "-m", "orvane", "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and re.fullmatch(r"python -m orvane \d+\.\d+\.\d+\S*\n", out.stdout)
    for group in ("s3", "oss"):
        text = " ".join(subprocess.run([sys.executable, "-m", "orvane", group, "--help"], capture_output=True,
                                       text=True).stdout.split())
        assert "upload REPLACES the remote folder" in text and "download REPLACES the local folder" in text
        assert "--replace" in text and "--dry-run" in text


@pytest.mark.parametrize("args, unset, message", [
    (["s3", "upload", "{src}", "p"], ["ORVANE_S3_BUCKET"], "--bucket is required: give it or set ORVANE_S3_BUCKET"),
    (["oss", "upload", "{src}", "p/", "--bucket", "b", "--access-key-id", "i", "--endpoint", "http://x"],
     ["OSS_ACCESS_KEY_SECRET", "ORVANE_OSS_ACCESS_KEY_SECRET"],
     "--access-key-secret is required: give it or set OSS_ACCESS_KEY_SECRET or ORVANE_OSS_ACCESS_KEY_SECRET"),
    (["query", "http", "select 1"], ["ORVANE_QUERY_URI"], "--uri is required: give it or set ORVANE_QUERY_URI"),
    (["pods", "log"], [], "pods log needs a pod name"),
    (["s3", "upload", "{src}/missing", "p", "--bucket", "b"], [], "local folder {src}/missing does not exist"),
    (["oss", "upload", "{src}/a.bin", "p/", "--bucket", "b", "--access-key-id", "i", "--access-key-secret", "s",
      "--endpoint", "http://x"], [], "{src}/a.bin is not a folder"),
    (["s3", "download", "/", "p", "--bucket", "b"], [], "/ cannot be the local folder of a transfer"),
    (["s3", "upload", "{src}", "/", "--bucket", "b"], [], "the remote prefix must name a folder"),
])
def test_usage_errors_are_one_line_with_exit_2(args, unset, message, folder, monkeypatch, capsys):
    for name in unset:
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(SystemExit) as exit:
        cli.main([a.format(src=folder) for a in args])
    err = capsys.readouterr().err
    assert exit.value.code == 2 and err.count("\n") == 1
    assert message.format(src=folder) in err


def test_oss_reads_the_standard_key_variables(oss_server, folder, monkeypatch, capsys):
    monkeypatch.setenv("OSS_ACCESS_KEY_ID", oss_server.access_key_id)
    monkeypatch.setenv("OSS_ACCESS_KEY_SECRET", oss_server.access_key_secret)
    assert cli.main(["oss", "upload", str(folder), "up", "--bucket", oss_server.bucket,
                     "--endpoint", oss_server.url]) == 0
    assert oss_server.list_keys() == ["up/a.bin", "up/b.bin"]  # a prefix without "/" is a folder too


# ---------------------------------------------------------------------------------------------
# Refusals, dry run, replace


def test_a_missing_local_folder_is_refused_before_the_store_is_touched(store, tmp_path):
    store.put("up/old.txt", b"old")
    before = len(store.requests())
    rc, out, _ = run_in_terminal([store.group, "upload", str(tmp_path / "nope"), "up/", *store.args])
    assert rc == 2 and last_lines(out) == [f"python -m orvane {store.group}: error: local folder "
                                           f"{tmp_path / 'nope'} does not exist"]
    assert len(store.requests()) == before and store.keys() == ["up/old.txt"]


def test_upload_over_a_non_empty_folder_needs_replace(store, folder, capsys):
    for key in ("up/old1", "up/old2", "up/deep/old3", "upper/keep"):
        store.put(key, b"old")
    assert cli.main([store.group, "upload", str(folder), "up/", *store.args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "not empty: the transfer would remove 3 objects there; add --replace" in err
    assert store.keys() == ["up/deep/old3", "up/old1", "up/old2", "upper/keep"]

    assert cli.main([store.group, "upload", str(folder), "up/", "--replace", *store.args]) == 0
    # exactly the upload: no stale object stays under the folder, a neighbour prefix is untouched
    assert store.keys() == ["up/a.bin", "up/b.bin", "up/sub/c.bin", "upper/keep"]
    assert folder.exists()


def test_download_over_a_non_empty_folder_needs_replace(store, tmp_path, capsys):
    store.put("up/x.txt", b"new")
    local = tmp_path / "dst"
    (local / "d").mkdir(parents=True)
    (local / "mine.txt").write_text("mine")
    (local / "d" / "too.txt").write_text("too")
    assert cli.main([store.group, "download", str(local), "up/", *store.args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "would remove 2 files and 1 folder there" in err
    assert (local / "mine.txt").read_text() == "mine"

    assert cli.main([store.group, "download", str(local), "up/", "--replace", *store.args]) == 0
    assert sorted(p.name for p in local.rglob("*")) == ["x.txt"]
    assert store.keys() == ["up/x.txt"]  # the source is kept without --delete


def test_dry_run_lists_and_changes_nothing(store, folder, tmp_path, capsys):
    store.put("up/old.txt", b"old")
    store.put("up/s/y.txt", b"yy")
    assert cli.main([store.group, "upload", str(folder), "up/", "--dry-run", "--delete", *store.args]) == 0
    out = capsys.readouterr().out
    url = f"{store.group}://{store.args[1]}/"
    assert f"delete    {url}up/old.txt\n" in out and f"delete    {url}up/s/y.txt\n" in out
    assert f"upload    {folder}/sub/c.bin -> {url}up/sub/c.bin (2.9 KiB)\n" in out
    assert f"delete    {folder}/a.bin\n" in out  # --delete: the source afterwards
    assert out.endswith("dry run: would delete 5 items, upload 3 files (5.9 KiB); nothing was changed\n")

    local = tmp_path / "dst"
    local.mkdir()
    (local / "mine.txt").write_text("mine")
    assert cli.main([store.group, "download", str(local), "up/", "--dry-run", *store.args]) == 0
    out = capsys.readouterr().out
    assert f"delete    {local}/mine.txt\n" in out
    assert f"download  {url}up/s/y.txt -> {local}/s/y.txt (2 B)\n" in out
    assert store.keys() == ["up/old.txt", "up/s/y.txt"] and [p.name for p in local.iterdir()] == ["mine.txt"]


@pytest.mark.parametrize("missing", [False, True])
def test_oss_markers_need_their_local_folder(oss_server, folder, tmp_path, monkeypatch, capsys, missing):
    marker_dir = tmp_path / ("absent" if missing else "markers")
    if not missing:
        marker_dir.mkdir()
    monkeypatch.setattr(tc, "MARKER_DIR", str(marker_dir))
    args = ["oss", "upload", str(folder), "up/", "--success", "--bucket", oss_server.bucket, "--access-key-id",
            oss_server.access_key_id, "--access-key-secret", oss_server.access_key_secret,
            "--endpoint", oss_server.url]
    if missing:
        with pytest.raises(SystemExit) as exit:
            cli.main(args)
        err = capsys.readouterr().err
        assert exit.value.code == 2 and err.count("\n") == 1 and f"folder {marker_dir}, which is missing" in err
        assert oss_server.requests == []
    else:
        assert cli.main(args) == 0  # the class itself writes /mydata/_SUCCESS, which this machine has
        assert oss_server.list_keys() == ["up/_SUCCESS", "up/a.bin", "up/b.bin"]


# ---------------------------------------------------------------------------------------------
# Transfers: progress, summary, failures


@pytest.mark.parametrize("action", ["upload", "download"])
def test_progress_on_a_terminal(store, folder, tmp_path, action):
    if action == "download":
        for name, size in [("a.bin", 1000), ("b.bin", 2000), ("sub/c.bin", 3000)]:
            store.put("up/" + name, b"y" * size)
        args = [store.group, "download", str(tmp_path / "dst"), "up/", "-v", *store.args]
    else:
        args = [store.group, "upload", str(folder), "up/", *store.args]
    rc, out, _ = run_in_terminal(args)
    assert rc == 0, out
    # the bar counts files and bytes against the totals (the download's from its listing)
    assert re.search(r"3/3 files: 100%\|[^\r\n]*\| 5\.86k/5\.86k \[\d\d:\d\d<\d\d:\d\d, [\d.]+k?B/s\]", out), out
    summary = last_lines(out)[-1]
    verb = "uploaded" if action == "upload" else "downloaded"
    assert re.fullmatch(rf"{verb} 3 files \(5\.9 KiB\) .* in \d+\.\d s, .*/s", summary), summary
    assert "Traceback" not in out
    # the package's log lines stay off the terminal unless -v (given to the downloads) asks for them
    assert bool(re.search(r"/c\.bin (up|down)load (success|status)", out)) == (action == "download")
    if action == "download":
        assert (tmp_path / "dst" / "sub" / "c.bin").read_bytes() == b"y" * 3000


def test_off_a_terminal_the_package_lines_and_a_summary(oss_server, folder, tmp_path, capsys):
    creds = ["--bucket", oss_server.bucket, "--access-key-id", oss_server.access_key_id,
             "--access-key-secret", oss_server.access_key_secret, "--endpoint", oss_server.url]
    assert cli.main(["oss", "upload", str(folder), "up/", "--recursive", *creds]) == 0
    assert cli.main(["oss", "download", str(tmp_path / "back"), "up/", "--recursive", *creds]) == 0
    assert (tmp_path / "back" / "sub" / "c.bin").stat().st_size == 3000
    out = capsys.readouterr().out
    assert "upload file info *  file total count 3" in out
    assert re.search(r"^uploaded 3 files \(5\.9 KiB\) to oss://", out, re.M)
    assert re.search(r"^downloaded 3 files \(5\.9 KiB\) from oss://", out, re.M)


def test_a_failed_transfer_is_one_line_with_exit_1(s3_bucket, s3_server, folder, sleep_log, capsys):
    sleep_log(blobwerk)
    s3_server.fail("up/b.bin", count=10, methods=["PUT"])
    args = ["s3", "upload", str(folder), "up", "--retries", "2", "--bucket", s3_bucket.name,
            "--access-key", S3_AK, "--secret-key", S3_SK]
    assert cli.main(args) == 1
    err = capsys.readouterr().err
    assert err == f"python -m orvane s3: Et: upload fail up/b.bin {folder}/b.bin\n"


def test_ctrl_c_ends_a_transfer(store, s3_server, oss_server, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(4):
        (src / f"f{i}.bin").write_bytes(b"z" * 100)
    # three files fail and wait 60-120 s before their next attempt; one gets through
    for i in range(1, 4):
        if store.group == "s3":
            s3_server.fail(f"up/f{i}.bin", count=100, methods=["PUT"])
        else:
            oss_server.fail_next(f"up/f{i}.bin", n=100, method="PUT")
    rc, out, took = run_in_terminal([store.group, "upload", str(src), "up/", "--workers", "4", *store.args],
                                    ctrl_c_when=r"1/4 files")
    assert rc == 130 and took is not None and took < 10, (rc, took, out[-2000:])
    assert last_lines(out)[-1] == "interrupted: 1/4 files done"
    time.sleep(1)
    assert store.keys() == ["up/f0.bin"]  # nothing lands afterwards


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
