"""The folder-transfer engine, one behaviour per test, run against both of its backends (the S3 and
OSS stand-ins).

One file failing for good ends the call: queued files are never tried, running ones finish their
attempt, pauses end, the pool's threads are joined, and only then the failure is raised. After
the raise nothing more reaches the store and nothing more is logged. Nothing is deleted and no
marker is written until what it stands for is verified.
"""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import gzip

import pytest

import orvane._transfer as engine
from orvane.common import defines
from orvane.oss import cloudkeg
from orvane.s3 import blobwerk
from tests.plugins.s3 import S3_AK, S3_REGION, S3_SK
from tests.plugins.files import make_tree, text_tree_of as tree_of
from tests.plugins.programs import python_env, sigint_default
from tests.plugins.tasklog import LogTap

Et = defines.Et
CTX = {"task_type": "sptask", "trid": 5, "index": 0}


class Dice:
    """Stands in for `random`: the retry pause in seconds is pause(last line of the thread)."""

    def __init__(self, tap):
        self.tap, self.pause = tap, lambda line: 0

    def randint(self, a, b):
        return self.pause(getattr(self.tap.last, "text", ""))


class S3Store:
    kind = "s3"
    module = blobwerk

    def __init__(self, bucket):
        self.bucket = bucket
        self.client = blobwerk.Blobwerk(CTX, S3_AK, S3_SK, bucket.name, S3_REGION)

    def upload(self, src, prefix, **kw):
        self.client.upload_folder(str(src), prefix, retry_count=2, **kw)

    def download(self, dst, prefix, **kw):
        self.client.download_folder(str(dst), prefix, retry_count=2, **kw)

    def put(self, key, data=b"x"):
        self.bucket.put(key, data)

    def keys(self):
        return self.bucket.keys()

    def fail(self, key, n, delay=0):
        self.bucket.server.fail(key, count=n, methods={"PUT", "HEAD", "GET"}, delay=delay)

    def slow(self, seconds):
        self.bucket.server.slow_down(seconds)

    def requests(self):
        """(arrival time, key) of every request on an object."""
        return [(r["time"], r["key"]) for r in self.bucket.requests() if r["key"]]

    def listings(self):
        return [r for r in self.bucket.requests("GET") if not r["key"]]

    def put_plain(self, key, data):
        """An object described by its ETag only, as older clients store them."""
        self.bucket.server.put_plain(self.bucket.name, key, data)

    def get(self, key):
        return self.bucket.get(key)

    def refuse_delete(self, key):
        self.bucket.server.refuse_delete(key)

    def corrupt(self, key, n):
        self.bucket.server.corrupt_next(key, count=n)


class OssStore:
    kind = "oss"
    module = cloudkeg

    def __init__(self, server):
        self.server = server
        self.client = cloudkeg.AliyunOss(server.bucket, server.access_key_id, server.access_key_secret, server.url)

    def upload(self, src, prefix, **kw):
        self.client.upload_oss(CTX, str(src), prefix + "/", isrm=True, **kw)

    def download(self, dst, prefix, **kw):
        self.client.download_oss(CTX, str(dst), prefix + "/", isrm=True, **kw)

    def put(self, key, data=b"x"):
        self.server.put_object(key, data)

    def keys(self):
        return self.server.list_keys()

    def fail(self, key, n, delay=0):
        if delay:
            self.server.slow_down(delay, key, n=n)
        self.server.fail_next(key, n=n)

    def slow(self, seconds):
        self.server.slow_down(seconds)

    def requests(self):
        return [(r.time, r.key) for r in self.server.requests_for() if r.key]

    def listings(self):
        return [r for r in self.server.requests_for() if r.method == "GET" and not r.key]

    def put_plain(self, key, data):
        self.server.put_object(key, data)

    def get(self, key):
        return self.server.get_object(key)

    def refuse_delete(self, key):
        self.server.refuse_delete(key)

    def corrupt(self, key, n):
        self.server.corrupt_next(key, count=n)


@pytest.fixture(params=["s3", "oss"])
def store(request, monkeypatch):
    if request.param == "s3":
        st = S3Store(request.getfixturevalue("s3_bucket"))
    else:
        st = OssStore(request.getfixturevalue("oss_server"))
    st.log = LogTap(defines.BMOBJ, forward=False)
    st.dice = Dice(st.log)
    monkeypatch.setattr(st.module, "BMOBJ", st.log)
    monkeypatch.setattr(st.module, "random", st.dice)
    return st


def pool_threads():
    return {t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")}


NAMES = [f"f{i:02d}.txt" for i in range(24)]


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_a_file_failing_for_good_stops_the_whole_call(store, tmp_path, direction):
    src = make_tree(tmp_path / "src", {n: n for n in NAMES})
    out = tmp_path / "out"
    if direction == "download":
        for n in NAMES:
            store.put("p/" + n, n.encode())
    remote_before = store.keys()
    store.slow(0.2)  # several files in flight at any time
    store.fail("p/f05.txt", n=100)
    threads, start = pool_threads(), time.time()
    with pytest.raises(Et) as err:
        if direction == "upload":
            store.upload(src, "p", add_success=True, max_workers=4)
        else:
            store.download(out, "p", max_workers=4)
    raised = time.time()
    local = (src if direction == "upload" else out) / "f05.txt"
    assert (err.value.state, err.value.getmsg()) == (2, f"{direction} fail p/f05.txt {local}")
    assert pool_threads() <= threads
    keys, lines = store.keys(), len(store.log.lines)

    time.sleep(1)
    assert [k for t, k in store.requests() if t > raised] == []
    assert store.keys() == keys and len(store.log.lines) == lines
    tried = {k for t, k in store.requests() if t >= start}
    assert len(tried) < len(NAMES)  # the queued rest was never tried
    assert not (out / "f05.txt").exists()
    if direction == "upload":
        assert "p/_SUCCESS" not in keys and tree_of(src) == {n: n for n in NAMES}
    else:
        assert keys == remote_before  # nothing deleted


def test_an_immediate_retry_leaves_exactly_its_own_files(store, tmp_path):
    store.slow(0.2)
    store.fail("p/old03.txt", n=100)
    with pytest.raises(Et):
        store.upload(make_tree(tmp_path / "first", {f"old{i:02d}.txt": "old" for i in range(24)}), "p",
                     add_success=True, max_workers=4)
    store.upload(make_tree(tmp_path / "second", {f"new{i}.txt": "new" for i in range(5)}), "p",
                 add_success=True, max_workers=4)
    expected = ["p/_SUCCESS"] + [f"p/new{i}.txt" for i in range(5)]
    assert store.keys() == expected
    time.sleep(1)
    assert store.keys() == expected


def test_a_standard_pause_ends_when_the_call_stops(store, tmp_path):
    src = make_tree(tmp_path / "src", {"a.txt": "a", "b.txt": "b"})
    store.fail("p/a.txt", n=100, delay=1)  # fails for good, slowly, with no pause
    store.fail("p/b.txt", n=100)  # fails at once, then waits a real pause of 100 s
    store.dice.pause = lambda line: 0 if line.startswith(str(src / "a.txt")) else 100
    threads, start = pool_threads(), time.time()
    with pytest.raises(Et) as err:
        store.upload(src, "p")
    assert err.value.getmsg().startswith("upload fail p/a.txt ")
    assert time.time() - start < 15 and pool_threads() <= threads
    assert [line.split(", error")[0][-8:] for line in store.log.texts(str(src / "b.txt"))] == ["repeat 0"]
    assert [k for _, k in store.requests()].count("p/b.txt") == 1


def test_a_worker_patched_to_raise_anything_stops_the_call(store, tmp_path, monkeypatch):
    name = "_upload_i" if store.kind == "s3" else "_upload_oss"
    real = getattr(type(store.client), name)
    stop = SystemExit(3)

    def worker(self, *args):
        if any(str(a).endswith("f02.txt") for a in args):
            raise stop
        return real(self, *args)

    monkeypatch.setattr(type(store.client), name, worker)
    store.slow(0.1)
    threads = pool_threads()
    with pytest.raises(SystemExit) as err:
        store.upload(make_tree(tmp_path / "src", {n: n for n in NAMES}), "p", max_workers=2)
    assert err.value is stop
    assert pool_threads() <= threads and len(store.keys()) < len(NAMES)


# ---------------------------------------------------------------------------------------------
# Ctrl-C


SCRIPT = textwrap.dedent("""
    import sys, time
    from orvane.common import defines

    class Quiet:
        def clog(self, ctx, *values):
            pass
        def __getattr__(self, name):
            return getattr(defines.BMOBJ, name)

    kind, src = sys.argv[1], sys.argv[2]
    if kind == "s3":
        from orvane.s3 import blobwerk
        blobwerk.BMOBJ = Quiet()
        w = blobwerk.Blobwerk({}, "ak", "sk", sys.argv[3], "us-east-1")
        run = lambda: w.upload_folder(src, "p", max_workers=8)
    else:
        from orvane.oss import cloudkeg
        cloudkeg.BMOBJ = Quiet()
        a = cloudkeg.AliyunOss(*sys.argv[3:7])
        run = lambda: a.upload_oss({}, src, "p/", max_workers=8)
    print("go", flush=True)
    run()
    print("done", flush=True)
""")


def start_upload(store, src, tmp_path):
    """The upload of `src` to "p" in a Python process of its own."""
    script = tmp_path / "upload.py"
    script.write_text(SCRIPT)
    env = python_env()
    if store.kind == "s3":
        env.update(store.bucket.server.env(), AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull)
        extra = [store.bucket.name]
    else:
        s = store.server
        extra = [s.bucket, s.access_key_id, s.access_key_secret, s.url]
    return subprocess.Popen([sys.executable, str(script), store.kind, str(src)] + extra, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)


def test_ctrl_c_ends_a_transfer_with_files_in_flight(store, tmp_path):
    src = make_tree(tmp_path / "src", {f"f{i:03d}.txt": "x" for i in range(200)})
    store.slow(0.2)
    proc = start_upload(store, src, tmp_path)
    try:
        assert proc.stdout.readline() == "go\n"
        deadline = time.time() + 60
        while len({k for _, k in store.requests() if k.startswith("p/f")}) < 10:
            assert time.time() < deadline and proc.poll() is None
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        sent = time.time()
        _, err = proc.communicate(timeout=30)
        gone = time.time()
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in err
    assert gone - sent < 10  # one in-flight file and the interpreter exit, not the queued rest
    late = [k for t, k in store.requests() if t > gone]
    assert late == [] and len(store.keys()) < 200


# ---------------------------------------------------------------------------------------------
# downloads place every key before the local folder is touched


@pytest.mark.parametrize("keys, kinds", [
    (["p/x", "p//x"], {"s3", "oss"}),
    (["p/y", "p/./y"], {"s3", "oss"}),
    (["p/x", "p/x/y"], {"s3", "oss"}),  # x would be a file and a folder
    (["p/x/", "p/x"], {"s3"}),  # a folder placeholder beside a file (OSS lists files only)
])
def test_download_refuses_keys_that_share_a_local_path(store, tmp_path, keys, kinds):
    if store.kind not in kinds:
        pytest.skip("not a case for this store")
    for key in ["p/ok.txt"] + keys:
        store.put(key, b"" if key.endswith("/") else key.encode())
    out = make_tree(tmp_path / "out", {"keep.txt": "k"})
    remote = store.keys()
    start = time.time()
    with pytest.raises(Et) as err:
        store.download(out, "p")
    assert err.value.state == 2 and all(k in err.value.getmsg() for k in keys)
    assert tree_of(out) == {"keep.txt": "k"} and store.keys() == remote
    assert [k for t, k in store.requests() if t >= start] == []


def test_a_listing_error_leaves_the_local_folder(store, tmp_path, monkeypatch):
    lister = "find_prefix" if store.kind == "s3" else "find_prefix_oss"

    def broken(self, *a, **kw):
        raise ConnectionError("listing failed")

    monkeypatch.setattr(type(store.client), lister, broken)
    out = make_tree(tmp_path / "out", {"keep.txt": "k"})
    with pytest.raises(ConnectionError):
        store.download(out, "p")
    assert tree_of(out) == {"keep.txt": "k"}


# ---------------------------------------------------------------------------------------------
# nothing deleted and nothing marked until it is verified


def test_a_marker_that_fails_ends_the_call_and_keeps_the_local_files(store, tmp_path):
    src = make_tree(tmp_path / "src", {"a.txt": "a", "s/b.txt": "b"})
    markers = lambda: {n for n in os.listdir("/mydata") if n.startswith(("_SUCCESS.", "_EMPTY."))}
    before = markers()  # another process may hold its own meanwhile
    store.fail("p/_SUCCESS", n=100)
    with pytest.raises(Et) as err:
        store.upload(src, "p", add_success=True)  # isdel: the local files would go
    assert err.value.getmsg().startswith("upload fail p/_SUCCESS")
    assert tree_of(src) == {"a.txt": "a", "s/b.txt": "b"}
    assert store.keys() == ["p/a.txt", "p/s/b.txt"]
    assert markers() <= before  # this call's own marker file is gone


def test_a_key_the_pre_clear_cannot_delete_ends_the_call_before_any_upload(store, tmp_path):
    store.put("p/yesterday.txt", b"old")
    store.refuse_delete("p/yesterday.txt")
    src = make_tree(tmp_path / "src", {"a.txt": "a"})
    with pytest.raises(Exception) as err:  # S3: Et naming the key; OSS: the store's AccessDenied
        store.upload(src, "p", add_success=True)
    if store.kind == "s3":
        assert err.value.getmsg().startswith("delete fail 1 of 1 keys under p/, first: {'Key': 'p/yesterday.txt'")
    else:
        assert err.value.status == 403
    assert store.keys() == ["p/yesterday.txt"] and tree_of(src) == {"a.txt": "a"}


def test_a_damaged_download_never_gets_its_name_and_keeps_its_object(store, tmp_path):
    store.put_plain("p/good.txt", b"good")
    store.put_plain("p/bad.txt", b"payload")
    attempts = 2 if store.kind == "s3" else 3
    store.corrupt("p/bad.txt", attempts)  # every attempt arrives with one byte flipped
    out = tmp_path / "out"
    with pytest.raises(Et) as err:
        store.download(out, "p")
    assert err.value.getmsg() == f"download fail p/bad.txt {out / 'bad.txt'}"
    assert store.keys() == ["p/bad.txt", "p/good.txt"] and store.get("p/bad.txt") == b"payload"
    assert "bad.txt" not in tree_of(out) and not [n for n in os.listdir(out) if "bad" in n]
    failed = store.log.texts(str(out / "bad.txt"))
    assert len(failed) == attempts + 1  # each attempt, then the last word


def test_a_destination_that_could_not_be_emptied_stops_the_download(store, tmp_path, monkeypatch):
    store.put("p/new.txt", b"new")
    out = make_tree(tmp_path / "out", {"ro/stale.txt": "old"})
    monkeypatch.setattr(store.log, "remove_folder", lambda path: None, raising=False)  # it could not
    with pytest.raises(Et) as err:
        store.download(out, "p")
    assert err.value.getmsg() == f"download refused: {out} could not be emptied: {out / 'ro'} is still there"
    assert tree_of(out) == {"ro/stale.txt": "old"} and store.keys() == ["p/new.txt"]


def test_a_local_file_that_changed_after_it_was_sent_is_kept(store, tmp_path):
    src = make_tree(tmp_path / "src", {"a.txt": "a", "b.txt": "b"})
    real = store.log.clog

    def clog(ctx, *values):  # a writer still at work on a.txt right after it was sent
        if values and str(values[0]).startswith(f"{src / 'a.txt'} ") and ", sub time " in str(values[0]):
            with open(src / "a.txt", "a") as f:
                f.write("x" * 1000)
        return real(ctx, *values)

    store.log.clog = clog
    with pytest.raises(Et) as err:
        store.upload(src, "p", add_success=True)
    assert err.value.getmsg() == f"kept {src / 'a.txt'}: it changed after it was sent"
    assert tree_of(src) == {"a.txt": "a" + "x" * 1000}
    assert store.keys() == ["p/_SUCCESS", "p/a.txt", "p/b.txt"]


def test_a_failed_attempt_leaves_nothing_under_any_name(store, tmp_path, monkeypatch):
    store.put("p/a.txt", b"abc" * 1000)
    out = tmp_path / "out"
    if store.kind == "oss":  # the get writes half the file, then the connection breaks
        real = type(store.client.bucket).get_object_to_file

        def broken(self, key, filename, *a, **kw):
            assert filename != str(out / "a.txt")  # never the final name
            with open(filename, "wb") as f:
                f.write(b"abc")
            raise ConnectionError("connection reset")

        monkeypatch.setattr(type(store.client.bucket), "get_object_to_file", broken)
    else:
        store.fail("p/a.txt", n=100)
    with pytest.raises(Et):
        store.download(out, "p")
    assert os.listdir(out) == [] and store.keys() == ["p/a.txt"]


def test_concurrent_uploads_write_every_marker_whole(store, tmp_path):
    def upload(i):
        store.upload(make_tree(tmp_path / f"src{i}", {"a.txt": str(i)}), f"m{i}", add_success=True, max_workers=2)

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(8)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert time.time() - start < 30
    assert sorted(k for k in store.keys() if k.endswith("_SUCCESS")) == [f"m{i}/_SUCCESS" for i in range(8)]
    assert all(gzip.decompress(store.get(f"m{i}/_SUCCESS")) == b"" for i in range(8))


# ---------------------------------------------------------------------------------------------
# the command line's plan: replace without destroying first, then resume


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_a_replacing_plan_keeps_what_is_identical_and_removes_the_rest_last(store, tmp_path, direction):
    local = tmp_path / "local"
    if direction == "upload":
        make_tree(local, {"same.txt": "same", "new.txt": "new", "s/deep.txt": "deep"})
        for key, data in [("p/same.txt", b"same"), ("p/stale.txt", b"old"), ("p/_SUCCESS", b"")]:
            store.put(key, data)
    else:
        for key, data in [("p/same.txt", b"same"), ("p/new.txt", b"new"), ("p/s/deep.txt", b"deep")]:
            store.put(key, data)
        make_tree(local, {"same.txt": "same", "stale.txt": "old", "new.txt.1a2b3c4d.orvane-part": "x"})
    before, listed = len(store.requests()), len(store.listings())
    marker = "success" if direction == "upload" else None
    plan = engine.plan(store.client, direction, str(local), "p/", replace=True, marker=marker)
    assert (len(store.requests()), len(store.listings())) == (before, listed + 1)  # one listing, nothing else
    where = (lambda key: key) if direction == "upload" else (lambda key: str(local / key[2:]))
    actions = [(a, t) for a, _, t, _ in plan.steps]
    if direction == "upload":
        assert actions[0] == ("delete", "p/_SUCCESS")  # the old marker first
        assert sorted(actions[1:4]) == [("copy", "p/new.txt"), ("copy", "p/s/deep.txt"), ("same", "p/same.txt")]
        assert actions[4:] == [("delete", "p/stale.txt"), ("marker", "p/_SUCCESS")]
    else:
        assert actions[0] == ("delete", str(local / "new.txt.1a2b3c4d.orvane-part"))
        assert sorted(actions[1:4]) == [("copy", where("p/new.txt")), ("copy", where("p/s/deep.txt")),
                                        ("same", where("p/same.txt"))]
        assert actions[4:] == [("delete", str(local / "stale.txt"))]
    assert (plan.files, plan.same, plan.existing) == (2, 1, 3 if direction == "upload" else 2)

    seen = []
    result = plan.run(events=lambda kind, step, info: seen.append((kind, step[0])), retry_pause=0)
    assert result == {"files": 2, "bytes": plan.bytes, "same": 1, "deleted": 2, "removed": 0}
    assert seen.count(("done", "copy")) == 2 and seen.index(("deleted", "delete"), 1) > seen.index(("done", "copy"))
    if direction == "upload":
        assert store.keys() == ["p/_SUCCESS", "p/new.txt", "p/s/deep.txt", "p/same.txt"]
    else:
        assert tree_of(local) == {"same.txt": "same", "new.txt": "new", "s/deep.txt": "deep"}
    again = engine.plan(store.client, direction, str(local), "p/", replace=True, marker=marker)
    assert {a for a, *_ in again.steps} == {"same"}  # the same command again sends nothing
