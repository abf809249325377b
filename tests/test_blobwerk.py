"""Blobwerk against the S3 stand-in: set-up, objects and listings, folder upload and download."""

import concurrent.futures
import gzip
import inspect
import os
import pathlib
import time
import types

import botocore.exceptions
import numpy
import pytest

from orvane.common import defines
from orvane.s3 import blobwerk
from orvane.s3.blobwerk import Blobwerk
from tests.plugins.s3 import S3_AK, S3_REGION, S3_SK
from tests.plugins.files import make_tree, tree_of as local_files

Et = defines.Et
CTX = {"task_type": "sptask", "trid": 1, "index": 0}


# ---------------------------------------------------------------------------------------------
# fixtures


@pytest.fixture
def pauses(monkeypatch):
    """Retry pauses recorded instead of slept; randint always draws 61."""
    rec = types.SimpleNamespace(sleeps=[], draws=[])

    def randint(a, b):
        rec.draws.append((a, b))
        return 61

    monkeypatch.setattr(blobwerk, "time", types.SimpleNamespace(time=time.time, sleep=rec.sleeps.append))
    monkeypatch.setattr(blobwerk, "random", types.SimpleNamespace(randint=randint))
    return rec


@pytest.fixture
def logs(clog_spy):
    """BMOBJ.clog replaced by a recorder of (ctx, values)."""
    return clog_spy(blobwerk.BMOBJ)


@pytest.fixture
def bw(s3_bucket, pauses, pools, logs):
    return Blobwerk(CTX, S3_AK, S3_SK, s3_bucket.name, S3_REGION)


def texts(logs):
    """The single-value log entries (per-file lines)."""
    return [v[0] for _, v in logs if len(v) == 1]


TREE = {
    "a.txt": b"alpha\n",
    "sub/b.bin": bytes(range(256)) * 64,
    "sub/deep/c d ü.txt": "grüße\n".encode(),
}


# ---------------------------------------------------------------------------------------------
# connection set-up


def test_module_frame_and_docstrings():
    for name in ("boto3", "time", "random", "pathlib", "os", "shutil", "uuid", "gzip", "pprint", "BMOBJ",
                 "Et", "ClientError", "ThreadPoolExecutor", "as_completed", "wait", "ALL_COMPLETED",
                 "FIRST_COMPLETED", "StringIO", "BytesIO", "Config"):
        assert hasattr(blobwerk, name), name
    assert blobwerk.BMOBJ is defines.BMOBJ and blobwerk.Et is Et
    assert Blobwerk.__doc__ == "\n    @des: S3的公共操作, 上传文件\n    "
    assert Blobwerk.upload_folder.__doc__ == "\n        @des: 上传到s3---多线程上传---上传文件夹\n        "
    assert Blobwerk._download_i.__doc__ == "\n        @des: 多线程批量下载\n        "
    assert Blobwerk.find_prefix.__doc__.startswith(
        "\n        @des: 遍历s3文件夹，找到所有文件路径列表\n        @params: isrm ------是否递归查找子目录下的文件\n")
    assert Blobwerk.upload_folder.__qualname__ == "Blobwerk.upload_folder"
    assert str(inspect.signature(Blobwerk.download_folder)) == (
        "(self, /, local_path, remote_path, max_workers=50, isrm=True, isdel=True, retry_count=5)")


def test_construction_and_factories(s3_bucket):
    a, b = Blobwerk(), Blobwerk(bucket=s3_bucket.name)
    assert a.ctx is b.ctx == {}
    w = Blobwerk(CTX, "k", "s", "bkt", "eu-west-1")
    assert (w.ctx, w.access_key, w.secret_key, w.bucket, w.region_name) == (CTX, "k", "s", "bkt", "eu-west-1")

    c1, c2 = w.get_s3_config(), w.get_s3_config()
    assert c1 is not c2
    assert (c1.connect_timeout, c1.read_timeout, c1.retries, c1.max_pool_connections) == (
        60, 600, {"max_attempts": 0}, 10)

    session = w.get_s3_session()
    creds = session.get_credentials()
    assert (creds.access_key, creds.secret_key, session.region_name) == ("k", "s", "eu-west-1")

    k1, k2 = w.get_s3_client(), w.get_s3_client()
    assert len({id(k1), id(k2), id(w.s3_client)}) == 3
    assert (k1.meta.config.connect_timeout, k1.meta.config.read_timeout) == (60, 600)
    assert k1.meta.config.retries["total_max_attempts"] == 1  # no retries by the library
    assert k1.meta.config.max_pool_connections == 10
    resource_cfg = w.get_s3_resource().meta.client.meta.config
    assert resource_cfg.read_timeout == 60  # the library's default: no config for the resource
    assert w.get_s3_bucket().name == "bkt"


def test_factories_go_through_self(monkeypatch, s3_bucket):
    made = []
    orig = Blobwerk.get_s3_session

    def session(self):
        made.append(self)
        return orig(self)

    monkeypatch.setattr(Blobwerk, "get_s3_session", session)
    w = Blobwerk()  # the constructor builds s3_client through set_s3_client -> get_s3_client
    w.get_s3_bucket()
    assert made == [w, w]


# ---------------------------------------------------------------------------------------------
# objects and listings


def test_find_prefix_depth_and_empty(bw, s3_bucket):
    for key in ("a/b/1.txt", "a/b/c/2.txt", "a/b2/x", "a/bc"):
        s3_bucket.put(key)
    assert bw.find_prefix("a/b") == ["a/b/1.txt", "a/b/c/2.txt", "a/b2/x", "a/bc"]
    # one level below the prefix taken as a folder; it is a string prefix, so a/b2/x counts too
    assert bw.find_prefix("a/b", isrm=False) == ["a/b/1.txt", "a/b2/x"]
    assert bw.find_prefix("a/b", False) == bw.find_prefix("a/b", isrm=0)
    assert bw.find_prefix("nothing/here") == []
    assert bw.find_prefix("nothing/here", isrm=False) == []


def test_list_folder(bw, s3_bucket, logs):
    for key in ("a/x/1", "a/y/2", "a/3"):
        s3_bucket.put(key)
    assert bw.list_folder("a") == ["a/x/", "a/y/"]
    assert bw.list_folder("a/x") == []  # no sub-folders
    assert bw.list_folder("zz") == []
    assert logs == []

    bw.bucket = "no-such-bucket-here"
    assert bw.list_folder("a") == []
    (ctx, (msg, err)), = logs
    assert ctx is CTX and msg == "get s3 folders error:"
    assert isinstance(err, botocore.exceptions.ClientError)


def test_single_object_round_trip(bw, s3_bucket, logs, tmp_path):
    src = tmp_path / "in.bin"
    src.write_bytes(os.urandom(5000))
    assert bw.upload_file(str(src), "o/in.bin") is True
    buf = blobwerk.BytesIO(b"xxhello")
    buf.seek(2)
    assert bw.upload_fileobj(buf, "o/mem.txt") is True
    assert s3_bucket.get("o/mem.txt") == b"hello"

    dst = tmp_path / "out.bin"
    assert bw.download_file(str(dst), "o/in.bin") is True  # local path first
    assert dst.read_bytes() == src.read_bytes()
    assert logs == [(CTX, (111, None))]

    assert bw.is_exists("o/in.bin") is True
    assert bw.delete_file("o/in.bin") is True
    assert bw.is_exists("o/in.bin") is False
    assert bw.delete_file("o/in.bin") is True  # S3 deletes missing keys without complaint

    assert bw.download_file(str(tmp_path / "x"), "o/missing") is False
    msg, err = logs[-1][1]
    assert msg == "download s3 file error:" and err.response["Error"]["Code"] == "404"


@pytest.mark.parametrize("status,exists", [(403, True), (500, True), (404, False)])
def test_is_exists_by_error_code(bw, s3_bucket, status, exists, logs):
    s3_bucket.put("k")
    s3_bucket.server.fail("k", methods={"HEAD"}, status=status)
    assert bw.is_exists("k") is exists
    assert logs == []


class _Refusing:
    """A client whose every call is refused by S3."""

    def __getattr__(self, name):
        def call(*a, **kw):
            raise botocore.exceptions.ClientError({"Error": {"Code": "403", "Message": "no"}}, name)
        return call


@pytest.mark.parametrize("method,args,message", [
    ("upload_file", ("/l", "k"), "upload s3 file error:"),
    ("upload_fileobj", (None, "k"), "upload s3 file error:"),
    ("download_file", ("/l", "k"), "download s3 file error:"),
    ("delete_file", ("k",), "delete s3 file error:"),
])
def test_client_errors_reported_as_false(monkeypatch, logs, method, args, message):
    w = Blobwerk(CTX, region_name=S3_REGION)
    monkeypatch.setattr(Blobwerk, "get_s3_client", lambda self: _Refusing())
    assert getattr(w, method)(*args) is False
    (ctx, (msg, err)), = logs
    assert (ctx, msg) == (CTX, message) and isinstance(err, botocore.exceptions.ClientError)


def test_other_errors_propagate(bw, tmp_path):
    with pytest.raises(FileNotFoundError):
        bw.upload_file(str(tmp_path / "missing"), "k")


def test_delete_folder(bw, s3_bucket):
    for key in ("d/1", "d/s/2", "d2/3", "e/4"):
        s3_bucket.put(key)
    assert bw.delete_folder("d/") is True
    assert s3_bucket.keys() == ["d2/3", "e/4"]


def test_find_prefix_and_delete_across_pages(bw, s3_bucket, monkeypatch, tmp_path):
    keys = [f"many/{i:04d}" for i in range(1003)]
    with concurrent.futures.ThreadPoolExecutor(16) as ex:
        list(ex.map(s3_bucket.put, keys))
    assert bw.find_prefix("many") == keys

    # downloaded keys are deleted in batches of at most 1000
    done = []
    monkeypatch.setattr(bw, "_download_i", lambda r, l, n: done.append(r))
    bw.download_folder(str(tmp_path / "out"), "many")
    assert sorted(done) == keys
    assert s3_bucket.keys("many") == []
    assert len([r for r in s3_bucket.requests("POST") if "delete" in r["query"]]) == 2


# ---------------------------------------------------------------------------------------------
# folder upload


def test_upload_folder_round_trip(bw, s3_bucket, logs, tmp_path, monkeypatch):
    src = make_tree(tmp_path / "src", TREE)
    s3_bucket.put("dst/stale.txt", b"old")
    s3_bucket.put("dst2/keep.txt", b"neighbour")
    clients = []
    orig = Blobwerk.get_s3_client
    monkeypatch.setattr(Blobwerk, "get_s3_client", lambda self: clients.append(1) or orig(self))

    assert bw.upload_folder(str(src), "dst", add_success=True) is None

    assert s3_bucket.keys() == ["dst/_SUCCESS", "dst/a.txt", "dst/sub/b.bin", "dst/sub/deep/c d ü.txt",
                                "dst2/keep.txt"]
    for rel, data in TREE.items():
        assert s3_bucket.get("dst/" + rel) == data
    assert gzip.decompress(s3_bucket.get("dst/_SUCCESS")) == b""
    assert not src.exists()  # isdel: uploaded files and the folders they leave empty
    assert len(clients) == len(TREE) + 1  # one client per file, one for the marker

    info, listing = logs[0][1]
    total = 0
    for rel, data in TREE.items():
        total += round(len(data) / 1024 / 1024, 4)
    assert info == f"upload file info *  file total count 3  file total size {total}M"
    assert sorted(listing.split("\n")) == sorted(
        f"{round(len(d) / 1024 / 1024, 4)}M {pathlib.PurePath(r).name}" for r, d in TREE.items())
    done = sorted(t for t in texts(logs))
    assert [t.split(" upload success, sub time ")[0] for t in done] == sorted(str(src / r) for r in TREE)
    assert all(float(t.rsplit(" ", 1)[1]) >= 0 for t in done)
    ctx, (last, seconds) = logs[-1]
    assert ctx is CTX and last == "dst upload all time" and isinstance(seconds, float)


@pytest.mark.parametrize("kwargs,remote,left", [
    # top level only; the sub-folder is neither uploaded nor removed
    ({"isrm": False}, ["dst/a.txt"], {"sub/b.bin", "sub/deep/c d ü.txt"}),
    ({"isdel": False}, ["dst/a.txt", "dst/sub/b.bin", "dst/sub/deep/c d ü.txt"], set(TREE)),
    ({"isrm": False, "isdel": False, "add_success": True}, ["dst/_SUCCESS", "dst/a.txt"], set(TREE)),
    ({"isrm": False, "max_workers": True, "retry_count": True}, ["dst/a.txt"], {"sub/b.bin", "sub/deep/c d ü.txt"}),
])
def test_upload_folder_options(bw, s3_bucket, tmp_path, kwargs, remote, left):
    src = make_tree(tmp_path / "src", TREE)
    bw.upload_folder(str(src), "dst", **kwargs)
    assert s3_bucket.keys() == remote
    assert set(local_files(src)) == left


def test_upload_folder_keeps_files_it_did_not_upload(bw, s3_bucket, tmp_path, monkeypatch):
    src = make_tree(tmp_path / "src", {"a.txt": b"a", "s/b.txt": b"b"})
    orig = Blobwerk._upload_i

    def upload_and_write_more(self, remote_file, local_file, retry_count):
        orig(self, remote_file, local_file, retry_count)
        (src / "s" / "late.txt").write_bytes(b"late")  # appears after the listing

    monkeypatch.setattr(Blobwerk, "_upload_i", upload_and_write_more)
    bw.upload_folder(str(src), "dst", max_workers=1)
    assert s3_bucket.keys() == ["dst/a.txt", "dst/s/b.txt"]
    assert local_files(src) == {"s/late.txt": b"late"}


@pytest.mark.parametrize("add_empty,remote", [(True, ["dst/_EMPTY"]), (False, [])])
def test_upload_empty_folder(bw, s3_bucket, logs, tmp_path, add_empty, remote):
    src = tmp_path / "empty"
    (src / "nested").mkdir(parents=True)
    s3_bucket.put("dst/old.txt")
    bw.upload_folder(str(src), "dst", add_success=True, add_empty=add_empty)
    assert s3_bucket.keys() == remote
    if add_empty:
        assert gzip.decompress(s3_bucket.get("dst/_EMPTY")) == b""
    assert logs[0][1] == ("upload file info *  file total count 0  file total size 0M", "")
    assert logs[-1][1][0] == "dst upload all time"
    assert not src.exists()


@pytest.mark.parametrize("local,remote,expected", [
    # the folder text goes only once, from the start
    ("data", "dst", ["dst/data/x", "dst/metadata.json"]),
    ("data/", "dst/", ["dst/data/x", "dst/metadata.json"]),
    # a "./" folder is not found in the paths pathlib prints back: the keys keep its name
    ("./data", "dst", ["dst/data/data/x", "dst/data/metadata.json"]),
])
def test_upload_key_names(bw, tmp_path, monkeypatch, local, remote, expected):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "data", {"metadata.json": b"{}", "data/x": b"x"})
    calls = []
    monkeypatch.setattr(bw, "_upload_i", lambda r, l, n: calls.append((r, l, n)))
    bw.upload_folder(local, remote, isdel=False, retry_count=2)
    assert sorted(r for r, _, _ in calls) == expected
    assert sorted(l for _, l, _ in calls) == ["data/data/x", "data/metadata.json"]
    assert {n for _, _, n in calls} == {2}


def test_upload_current_folder_keeps_names_then_refuses_to_delete_it(bw, s3_bucket, tmp_path, monkeypatch):
    make_tree(tmp_path, {".env": b"e", "a.b.txt": b"a", "s/c": b"c"})
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Et) as err:
        bw.upload_folder(".", "dst")
    assert (err.value.state, err.value.getmsg()) == (2, "cannt del root folder")
    assert s3_bucket.keys() == ["dst/.env", "dst/a.b.txt", "dst/s/c"]
    assert set(local_files(tmp_path)) == {".env", "a.b.txt", "s/c"}


@pytest.mark.parametrize("remote,kwargs,message", [
    ("dst", {"retry_count": 0}, "retry_count must be 1 or more, got 0"),
    ("dst", {"max_workers": 0}, "max_workers must be 1 or more, got 0"),
    # anything but an int would be refused only after the prefix was emptied
    ("dst", {"retry_count": 1.5}, "retry_count must be an int, got 1.5"),
    ("dst", {"retry_count": numpy.int64(2)}, f"retry_count must be an int, got {numpy.int64(2)!r}"),
    ("dst", {"max_workers": "3"}, "max_workers must be an int, got '3'"),
    ("dst", {"max_workers": None}, "max_workers must be an int, got None"),
    ("", {}, "cannt del root folder"),
    (".", {}, "cannt del root folder"),
    ("/", {}, "cannt del root folder"),
])
def test_upload_folder_refusals_touch_nothing(bw, s3_bucket, pools, tmp_path, remote, kwargs, message):
    src = make_tree(tmp_path / "src", TREE)
    s3_bucket.put("dst/old.txt")
    s3_bucket.put("other.txt")
    with pytest.raises(Et) as err:
        bw.upload_folder(str(src), remote, **kwargs)
    assert (err.value.state, err.value.getmsg()) == (2, message)
    assert s3_bucket.keys() == ["dst/old.txt", "other.txt"]
    assert local_files(src) == TREE
    assert pools == []


def test_upload_transient_fault_retries_and_arrives_intact(bw, s3_bucket, pauses, logs, tmp_path):
    src = make_tree(tmp_path / "src", TREE)
    s3_bucket.server.fail("dst/sub/b.bin", count=2, methods={"PUT"})
    bw.upload_folder(str(src), "dst", retry_count=3)
    for rel, data in TREE.items():
        assert s3_bucket.get("dst/" + rel) == data
    local = str(src / "sub/b.bin")
    fails = [t for t in texts(logs) if "fail" in t]
    assert [t.split(", error: ")[0] for t in fails] == [
        local + " upload  fail, repeat 0", local + " upload  fail, repeat 1"]
    assert "InternalError" in fails[0]
    assert pauses.sleeps == [61, 61] and pauses.draws == [(60, 120)] * 2
    assert not src.exists()


def test_upload_persistent_fault_raises_and_keeps_local(bw, s3_bucket, pauses, pools, logs, tmp_path):
    src = make_tree(tmp_path / "src", TREE)
    s3_bucket.server.fail("dst/a.txt", count=10, methods={"PUT"})
    with pytest.raises(Et) as err:
        bw.upload_folder(str(src), "dst", add_success=True, retry_count=3)
    local = str(src / "a.txt")
    assert (err.value.state, err.value.getmsg()) == (2, f"upload fail dst/a.txt {local}")
    for pool in pools:
        pool.shutdown(wait=True)
    assert local_files(src) == TREE
    assert "dst/_SUCCESS" not in s3_bucket.keys() and "dst/a.txt" not in s3_bucket.keys()
    mine = [t for t in texts(logs) if t.startswith(local)]
    assert [t.split(":")[0].split(", error")[0] for t in mine] == [
        local + " upload  fail, repeat 0", local + " upload  fail, repeat 1",
        local + " upload  fail, repeat 2", local + " upload  finally fail"]
    assert pauses.sleeps == [61, 61]
    assert not any(v[0].endswith("upload all time") for _, v in logs)


# ---------------------------------------------------------------------------------------------
# folder download


def test_download_folder_round_trip(bw, s3_bucket, logs, tmp_path, capsys):
    for rel, data in TREE.items():
        s3_bucket.put("src/" + rel, data)
    s3_bucket.put("src2/other", b"neighbour folder")
    out = make_tree(tmp_path / "out", {"stale.txt": b"old"})

    assert bw.download_folder(str(out), "src") is None

    assert local_files(out) == TREE
    assert capsys.readouterr().out == "src\n"
    assert s3_bucket.keys() == ["src2/other"]
    done = sorted(texts(logs))
    assert [t.split(" download success, sub time ")[0] for t in done] == sorted(str(out / r) for r in TREE)
    ctx, (last, seconds) = logs[-1]
    assert ctx is CTX and last == "src download all time" and isinstance(seconds, float)


@pytest.mark.parametrize("remote,kwargs,local,left", [
    ("src", {"isrm": False, "isdel": False}, {"a.txt"}, ["src/a.txt", "src/s/b.txt"]),
    # only what was downloaded is deleted
    ("src", {"isrm": False}, {"a.txt"}, ["src/s/b.txt"]),
    ("src", {"isdel": False}, {"a.txt", "s/b.txt"}, ["src/a.txt", "src/s/b.txt"]),
    ("src/", {}, {"a.txt", "s/b.txt"}, []),
])
def test_download_folder_options(bw, s3_bucket, tmp_path, remote, kwargs, local, left):
    s3_bucket.put("src/a.txt", b"a")
    s3_bucket.put("src/s/b.txt", b"b")
    out = tmp_path / "out"
    bw.download_folder(str(out), remote, **kwargs)
    assert set(local_files(out)) == local
    assert s3_bucket.keys() == left


def test_download_local_names(bw, s3_bucket, tmp_path):
    # the prefix is taken as a folder and its text goes only once, from the start
    for key in ("data/metadata.json", "data/data/x", "data.csv", "data2/y"):
        s3_bucket.put(key, key.encode())
    out = tmp_path / "out"
    bw.download_folder(str(out), "data")
    assert local_files(out) == {"metadata.json": b"data/metadata.json", "data/x": b"data/data/x"}
    assert s3_bucket.keys() == ["data.csv", "data2/y"]


@pytest.mark.parametrize("remote", ["src", "src/"])
def test_download_folder_placeholders(bw, s3_bucket, tmp_path, remote):
    for key in ("src/", "src/empty/", "src/s/", "src/s/b.txt"):
        s3_bucket.put(key, b"" if key.endswith("/") else b"b")
    out = tmp_path / "out"
    bw.download_folder(str(out), remote)
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*")) == ["empty", "s", "s/b.txt"]
    assert (out / "empty").is_dir() and (out / "s" / "b.txt").read_bytes() == b"b"
    assert s3_bucket.keys() == []


def test_download_deletes_only_listed_keys(bw, s3_bucket, tmp_path, monkeypatch):
    s3_bucket.put("src/a.txt", b"a")
    orig = Blobwerk.find_prefix

    def listing_then_write(self, *a, **kw):
        keys = orig(self, *a, **kw)
        s3_bucket.put("src/late.txt", b"late")
        return keys

    monkeypatch.setattr(Blobwerk, "find_prefix", listing_then_write)
    bw.download_folder(str(tmp_path / "out"), "src")
    assert s3_bucket.keys() == ["src/late.txt"]


@pytest.mark.parametrize("key,isrm", [
    ("src/../../evil.txt", True),
    ("src/s/../a.txt", True),
    ("src/..", False),
])
def test_download_refuses_keys_outside_folder(bw, s3_bucket, pools, tmp_path, key, isrm):
    s3_bucket.put("src/ok.txt", b"ok")
    s3_bucket.put(key, b"bad")
    out = make_tree(tmp_path / "w" / "out", {"keep.txt": b"keep"})
    with pytest.raises(Et) as err:
        bw.download_folder(str(out), "src", isrm=isrm)
    assert err.value.state == 2 and key in err.value.getmsg()
    assert local_files(tmp_path) == {"w/out/keep.txt": b"keep"}
    assert s3_bucket.keys() == sorted(["src/ok.txt", key])
    assert pools == []


@pytest.mark.parametrize("local,kwargs,message", [
    ("out", {"retry_count": 0}, "retry_count must be 1 or more, got 0"),
    ("out", {"max_workers": -1}, "max_workers must be 1 or more, got -1"),
    ("out", {"retry_count": 2.0}, "retry_count must be an int, got 2.0"),
    ("out", {"max_workers": numpy.int32(5)}, f"max_workers must be an int, got {numpy.int32(5)!r}"),
    ("", {}, "cannt del root folder"),
    (".", {}, "cannt del root folder"),
    ("/", {}, "cannt del root folder"),
])
def test_download_folder_refusals_touch_nothing(bw, s3_bucket, pools, tmp_path, monkeypatch, local, kwargs,
                                                message):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path, {"out/keep.txt": b"k", "cwd.txt": b"c"})
    s3_bucket.put("src/a.txt", b"a")
    with pytest.raises(Et) as err:
        bw.download_folder(local, "src", **kwargs)
    assert (err.value.state, err.value.getmsg()) == (2, message)
    assert local_files(tmp_path) == {"out/keep.txt": b"k", "cwd.txt": b"c"}
    assert s3_bucket.keys() == ["src/a.txt"]
    assert pools == []


def test_download_whole_bucket_refuses_to_delete_it(bw, s3_bucket, logs, tmp_path):
    s3_bucket.put("a.txt", b"a")
    s3_bucket.put("s/b.txt", b"b")
    with pytest.raises(Et) as err:
        bw.download_folder(str(tmp_path / "out"), "")
    assert err.value.getmsg() == "cannt del root folder"
    assert local_files(tmp_path / "out") == {"a.txt": b"a", "s/b.txt": b"b"}
    assert s3_bucket.keys() == ["a.txt", "s/b.txt"]
    assert not any(v[0].endswith("download all time") for _, v in logs)


def test_download_transient_fault_retries_and_arrives_intact(bw, s3_bucket, pauses, logs, tmp_path):
    for rel, data in TREE.items():
        s3_bucket.put("src/" + rel, data)
    s3_bucket.server.fail("src/sub/b.bin", count=2, methods={"HEAD", "GET"})
    out = tmp_path / "out"
    bw.download_folder(str(out), "src", retry_count=3)
    assert local_files(out) == TREE
    local = str(out / "sub/b.bin")
    assert [t.split(", error: ")[0] for t in texts(logs) if "fail" in t] == [
        local + " download  fail, repeat 0", local + " download  fail, repeat 1"]
    assert pauses.sleeps == [61, 61]
    assert s3_bucket.keys() == []


def test_download_persistent_fault_raises_and_keeps_remote(bw, s3_bucket, pauses, pools, logs, tmp_path, capsys):
    for rel, data in TREE.items():
        s3_bucket.put("src/" + rel, data)
    s3_bucket.server.fail("src/a.txt", count=10, methods={"HEAD", "GET"})
    out = tmp_path / "out"
    with pytest.raises(Et) as err:
        bw.download_folder(str(out), "src", retry_count=2)
    assert (err.value.state, err.value.getmsg()) == (2, f"download fail src/a.txt {out / 'a.txt'}")
    for pool in pools:
        pool.shutdown(wait=True)
    assert s3_bucket.keys() == sorted("src/" + r for r in TREE)
    assert capsys.readouterr().out == ""
    mine = [t for t in texts(logs) if t.startswith(str(out / "a.txt"))]
    assert [t.split(", error")[0].split(":")[0] for t in mine] == [
        f"{out / 'a.txt'} download  fail, repeat 0", f"{out / 'a.txt'} download  fail, repeat 1",
        f"{out / 'a.txt'} download  finally fail"]
    assert pauses.sleeps == [61]


# ---------------------------------------------------------------------------------------------
# driven by a host task


def test_folder_round_trip_logs_into_task_record(s3_bucket, pauses, pools, make_record, tmp_path, monkeypatch):
    from sandbox.host import record_model, task_ctx

    monkeypatch.setattr(defines, "time", types.SimpleNamespace(time=time.time, sleep=lambda s: None))
    rec = make_record("dtask")
    w = Blobwerk(task_ctx(rec, 3), S3_AK, S3_SK, s3_bucket.name, S3_REGION)
    src = make_tree(tmp_path / "src", TREE)
    w.upload_folder(str(src), "job/out", add_success=True)
    out = tmp_path / "back"
    w.download_folder(str(out), "job/out")
    assert {k: v for k, v in local_files(out).items() if k != "_SUCCESS"} == TREE
    assert s3_bucket.keys() == []

    lines = record_model("dtask").objects.get_records(rec.pk, 3)
    assert lines[0] == "upload file info *  file total count 3  file total size 0.0156M"
    up = lines.index("job/out upload all time")
    assert float(lines[up + 1]) > 0
    assert sum(" upload success, sub time " in line for line in lines[:up]) == 3
    assert lines[-2] == "job/out download all time"
    assert sum(" download success, sub time " in line for line in lines[up:]) == 4
