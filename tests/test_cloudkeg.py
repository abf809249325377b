import gzip
import logging
import os
import pathlib
import re

import numpy
import oss2
import pytest

import orvane.common.defines as defines
import orvane.oss.cloudkeg as cloudkeg
from orvane.common.defines import Et
from orvane.oss.cloudkeg import AliyunOss, OssSession
from tests.plugins.files import make_tree, tree_of
from tests.plugins.tasklog import LogTap

CTX = {"task_type": "sptask", "trid": 7, "index": 2}
FLOAT = r"\d+\.\d+(e-\d+)?"


class Dice:
    """Stands in for the `random` module: randint records its bounds and returns 77."""

    def __init__(self):
        self.calls = []

    def randint(self, a, b):
        self.calls.append((a, b))
        return 77


@pytest.fixture
def clog(monkeypatch, sleep_log):
    """Task-log lines as (ctx, values), recorded in front of the real clog (its pause patched)."""
    sleep_log(defines)
    tap = LogTap(defines.BMOBJ)
    monkeypatch.setattr(cloudkeg, "BMOBJ", tap)
    return tap.lines


@pytest.fixture
def pauses(monkeypatch, sleep_log):
    clock, dice = sleep_log(cloudkeg), Dice()
    monkeypatch.setattr(cloudkeg, "random", dice)
    return clock, dice


@pytest.fixture
def aoss(oss_server, clog, pauses):
    return AliyunOss(oss_server.bucket, oss_server.access_key_id, oss_server.access_key_secret, oss_server.url)


@pytest.fixture
def markers():
    """The fixed local marker folder /mydata, created for the test if the machine lacks it."""
    root = pathlib.Path("/mydata")
    created = not root.exists()
    root.mkdir(exist_ok=True)
    before = {p: p.exists() for p in (root / "_SUCCESS", root / "_EMPTY")}
    yield root
    for p, existed in before.items():
        if not existed and p.exists():
            p.unlink()
    if created and not any(root.iterdir()):
        root.rmdir()


def texts(lines):
    return [v for _, values in lines for v in values]


# --- set-up ------------------------------------------------------------------------------------


def test_session_mounts_its_own_sized_pools():
    s = OssSession()
    assert isinstance(s, oss2.Session)
    http, https = s.session.adapters["http://"], s.session.adapters["https://"]
    assert http is not https
    assert [(a._pool_connections, a._pool_maxsize) for a in (http, https)] == [(10, 10), (10, 10)]


@pytest.mark.parametrize("extra, pools, timeout, retry", [
    ({}, (210, 210), None, None),
    ({"pool_connections": 3, "pool_maxsize": 40, "timeout": 7, "retry_time_sleep": 0}, (3, 40), 7, 0),
])
@pytest.mark.parametrize("endpoint", ["http://127.0.0.1:9", "oss-cn-hangzhou.aliyuncs.com"])
def test_client_setup(monkeypatch, extra, pools, timeout, retry, endpoint):
    made = []
    real_bucket = oss2.Bucket

    def spy(*args, **kwargs):
        made.append((args, kwargs))
        return real_bucket(*args, **kwargs)

    monkeypatch.setattr(cloudkeg.oss2, "Bucket", spy)
    a = AliyunOss("bkt-1", "id", "secret", endpoint, **extra)
    assert (a.bucket_name, a.access_key_id, a.access_key_secret, a.endpoint) == ("bkt-1", "id", "secret", endpoint)
    assert a.retry_time_sleep == retry
    (args, kwargs), = made
    creds = args[0].credentials_provider.get_credentials()
    assert (creds.access_key_id, creds.access_key_secret, args[1], args[2]) == ("id", "secret", endpoint, "bkt-1")
    assert kwargs["connect_timeout"] == timeout
    session = kwargs["session"]
    assert type(session) is OssSession and a.bucket.session is session
    for scheme in ("http://", "https://"):
        adapter = session.session.adapters[scheme]
        assert (adapter._pool_connections, adapter._pool_maxsize) == pools


SCRATCH_NAME = r"[0-9a-f]{64}\.json"


def test_scratch_files_in_local_environment(monkeypatch, tmp_path):
    a = AliyunOss("bkt-1", "id", "secret", "http://127.0.0.1:9")
    monkeypatch.setenv("HOME", str(tmp_path))
    first, second = a.gen_local_unique_file("json"), a.gen_local_unique_file("json")
    assert first != second
    assert os.path.dirname(first) == str(tmp_path / "tmp/orvane") and os.path.isdir(os.path.dirname(first))
    assert re.fullmatch(SCRATCH_NAME, os.path.basename(first)) and not os.path.exists(first)

    monkeypatch.delenv("HOME")
    monkeypatch.chdir(tmp_path)
    assert os.path.dirname(a.gen_local_unique_file()) == "tmp/orvane"

    # a folder that appears between the existence test and the creation is fine
    monkeypatch.setattr(cloudkeg.os.path, "exists", lambda p: False)
    assert a.gen_local_unique_file().endswith(".csv")


def test_scratch_files_on_the_server(host_db):
    a = AliyunOss("bkt-1", "id", "secret", "http://127.0.0.1:9")
    path = a.gen_local_unique_file("json")
    assert os.path.dirname(path) == os.path.join(host_db.MEDIA_ROOT, "data")
    assert re.fullmatch(SCRATCH_NAME, os.path.basename(path))


# --- prefix listing and deletion -----------------------------------------------------------------

LISTING = ["a/x.txt", "a/sub/", "a/sub/y.txt", "ab.txt"]


@pytest.fixture
def listing(oss_server, aoss):
    for key in LISTING:
        oss_server.put_object(key, b"")
    return aoss


@pytest.mark.parametrize("prefix, isrm, ftype, expected", [
    ("a", False, "file", ["a/x.txt"]),
    ("a/", False, "file", ["a/x.txt"]),
    ("a/", True, "file", ["a/sub/y.txt", "a/x.txt"]),
    ("a/", False, "folder", ["a/sub/"]),
    ("a/", True, "folder", ["a/sub/"]),
    ("a", False, "all", ["a/sub/", "a/x.txt"]),
    ("a", True, "all", ["a/sub/", "a/sub/y.txt", "a/x.txt"]),
    ("a", True, "files", []),
])
def test_find_prefix_oss(listing, prefix, isrm, ftype, expected):
    assert listing.find_prefix_oss(CTX, prefix, isrm=isrm, ftype=ftype) == expected


def test_find_prefix_oss_reads_every_page(oss_server, aoss):
    keys = sorted(f"big/{i:04d}" for i in range(250))
    for k in keys:
        oss_server.put_object(k, b"")
    assert aoss.find_prefix_oss({}, "big") == keys
    assert len(oss_server.requests_for("ListObjects")) == 3


def test_empty_prefix_fails_before_any_request(oss_server, aoss):
    with pytest.raises(IndexError):
        aoss.find_prefix_oss({}, "")
    assert oss_server.requests == []


@pytest.mark.parametrize("call, result, left", [
    (lambda a: a.delete_prefix_oss({}, "a"), None, ["a/sub/", "a/sub/y.txt", "ab.txt"]),
    (lambda a: a.delete_prefix_oss({}, "a/", isrm=True), None, ["a/sub/", "ab.txt"]),
    (lambda a: a.delete_path("a"), True, ["a/sub/", "a/sub/y.txt", "ab.txt"]),
    (lambda a: a.delete_path("a/"), True, ["a/sub/", "a/sub/y.txt", "ab.txt"]),
])
def test_prefix_deletion(oss_server, listing, call, result, left):
    assert call(listing) is result
    assert oss_server.list_keys() == left


# --- single objects ------------------------------------------------------------------------------


@pytest.fixture
def home(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path / "tmp/orvane"


@pytest.mark.parametrize("text", ["", "héllo\nwörld\n", "z" * (11 * 1024 * 1024 + 5)])
def test_upload_and_download_round_trip(oss_server, aoss, home, django_log, text):
    assert aoss.upload(text, "t/obj.txt") is True
    assert oss_server.get_object("t/obj.txt") == text.encode()
    multipart = len(text) > 10 * 1024 * 1024
    assert oss_server.object_info("t/obj.txt")["object_type"] == ("Multipart" if multipart else "Normal")
    assert aoss.download("t/obj.txt") == text
    assert os.listdir(home) == []  # scratch files are gone
    log = django_log()
    assert log[:1] == ["upload start"] and log[2:] == [
        "upload end", "download t/obj.txt start", "download t/obj.txt end"]


class Text(str):
    pass


@pytest.mark.parametrize("content", [b"bytes", Text("sub"), None])
def test_upload_refuses_anything_but_str(oss_server, aoss, home, django_log, content):
    with pytest.raises(Et) as err:
        aoss.upload(content, "t/obj.txt")
    assert (err.value.state, err.value.getmsg()) == (2, "file_content must be str")
    assert django_log() == ["upload start"]
    assert oss_server.list_keys() == [] and not home.exists()


def test_download_restores_before_each_attempt(oss_server, aoss, home, pauses):
    oss_server.put_object("cold/a.txt", "frozen", storage_class="Archive")
    oss_server.fail_next("cold/a.txt", n=2, method="GET")
    assert aoss.download("cold/a.txt") == "frozen"
    restores = oss_server.requests_for("RestoreObject", "cold/a.txt")
    assert len(restores) == 3
    assert pauses[0].slept == [10, 10]


def test_download_gives_up_after_18_attempts(oss_server, aoss, home, pauses):
    with pytest.raises(oss2.exceptions.NotFound):
        aoss.download("missing.txt")
    assert pauses[0].slept == [10] * 17
    assert len(oss_server.requests_for("RestoreObject", "missing.txt")) == 18
    assert os.listdir(home) == []


def test_exists(oss_server, aoss):
    oss_server.put_object("here.txt", b"1")
    assert (aoss.exists("here.txt"), aoss.exists("gone.txt")) == (True, False)


def test_wrong_secret_is_refused(oss_server, clog, tmp_path):
    a = AliyunOss(oss_server.bucket, oss_server.access_key_id, "not-the-secret", oss_server.url)
    src = make_tree(tmp_path / "src", {"a.txt": "1"})
    with pytest.raises(oss2.exceptions.ServerError) as err:
        a.upload_oss(CTX, str(src), "p/")
    assert err.value.status == 403
    assert tree_of(src) == {"a.txt": b"1"}


# --- folder upload -------------------------------------------------------------------------------


@pytest.mark.parametrize("local, prefix, isrm, keys", [
    ("d", "p/", False, ["p/a.txt"]),
    ("d", "p/", True, ["p/a.txt", "p/sub/b.txt"]),
    ("d", "p", False, ["pa.txt"]),
    ("d", "p", True, ["p/a.txt", "p/sub/b.txt"]),
    ("d/", "p/", True, ["p/a.txt", "p/sub/b.txt"]),
    ("./d", "p/", True, ["p/d/a.txt", "p/d/sub/b.txt"]),
    ("ABS", "p/", True, ["p/a.txt", "p/sub/b.txt"]),
])
def test_upload_keys(oss_server, aoss, monkeypatch, tmp_path, local, prefix, isrm, keys):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "d", {"a.txt": "A", "sub/b.txt": "B"})
    local = str(tmp_path / "d") if local == "ABS" else local
    aoss.upload_oss(CTX, local, prefix, isrm=isrm, isdel=False)
    assert oss_server.list_keys() == keys


def test_upload_keys_keep_a_repeated_folder_name(oss_server, aoss, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "d", {"d/a.txt": "A", "xd/d/b.txt": "B"})
    aoss.upload_oss(CTX, "d", "p/", isrm=True, isdel=False)
    assert oss_server.list_keys() == ["p/d/a.txt", "p/xd/d/b.txt"]


def test_upload_logs_inventory_transfers_and_time(oss_server, aoss, clog, tmp_path):
    src = make_tree(tmp_path / "src", {"big.bin": b"\0" * 1048576})
    (src / "empty.txt").touch()
    aoss.upload_oss(CTX, str(src), "p/", isdel=False)
    assert all(ctx is CTX for ctx, _ in clog)
    sizes = {"big.bin": "1.0", "empty.txt": "0.0"}
    listed = [p.name for p in src.glob("*")]  # the order pathlib yields
    assert clog[0][1] == ("upload file info *  file total count 2  file total size 1.0M",
                          "\n".join(f"{sizes[n]}M {n}" for n in listed))
    status = sorted(v[0] for _, v in clog[1:3])
    for name, line in zip(["big.bin", "empty.txt"], status):
        assert re.fullmatch(re.escape(str(src / name)) + " upload status 200, sub time " + FLOAT, line)
    last = clog[-1][1]
    assert last[0] == "p/ upload oss all time" and isinstance(last[1], float)


@pytest.mark.parametrize("files, add_success, add_empty, marker", [
    ({"a.txt": "A"}, True, False, "p/_SUCCESS"),
    ({"a.txt": "A"}, True, True, "p/_SUCCESS"),
    ({"a.txt": "A"}, False, True, None),
    ({}, False, True, "p/_EMPTY"),
    ({}, True, False, None),
])
def test_upload_markers(oss_server, aoss, markers, tmp_path, files, add_success, add_empty, marker):
    oss_server.put_object("p/old.txt", b"old")
    oss_server.put_object("p/deep/keep.txt", b"keep")
    src = make_tree(tmp_path / "src", files)
    aoss.upload_oss(CTX, str(src), "p/", add_success=add_success, add_empty=add_empty, isdel=False)
    expected = {"p/deep/keep.txt"} | {"p/" + k for k in files} | ({marker} if marker else set())
    assert set(oss_server.list_keys()) == expected
    if marker:
        assert gzip.decompress(oss_server.get_object(marker)) == b""
        puts = [r.key for r in oss_server.requests_for("PutObject")]
        assert puts[-1] == marker


def test_upload_of_a_missing_folder_only_clears_the_prefix(oss_server, aoss, tmp_path):
    oss_server.put_object("p/old.txt", b"old")
    aoss.upload_oss(CTX, str(tmp_path / "nope"), "p/")
    assert oss_server.list_keys() == []


@pytest.mark.parametrize("fault", [
    lambda srv: srv.fail_next("p/a.txt", n=2, method="PUT"),
    lambda srv: srv.drop_next("p/a.txt", n=2, method="PUT"),
])
def test_upload_retries_a_failing_file(oss_server, aoss, clog, pauses, tmp_path, fault):
    src = make_tree(tmp_path / "src", {"a.txt": "A", "b.txt": "B"})
    fault(oss_server)
    aoss.upload_oss(CTX, str(src), "p/")
    assert oss_server.get_object("p/a.txt") == b"A" and oss_server.get_object("p/b.txt") == b"B"
    local = str(src / "a.txt")
    repeats = [v for v in texts(clog) if str(v).startswith(local + " upload oss fail, repeat ")]
    assert [r.split("repeat ")[1][:3] for r in repeats] == ["0, ", "1, "]
    assert pauses[0].slept == [77, 77] and pauses[1].calls == [(60, 120)] * 2
    assert not src.exists()


def test_upload_gives_up_after_three_attempts(oss_server, aoss, clog, pauses, markers, tmp_path):
    src = make_tree(tmp_path / "src", {"a.txt": "A"})
    oss_server.fail_next("p/a.txt", n=3, method="PUT", status=503, code="ServiceUnavailable")
    with pytest.raises(Et) as err:
        aoss.upload_oss(CTX, str(src), "p/", add_success=True)
    local = str(src / "a.txt")
    assert (err.value.state, err.value.getmsg()) == (2, f"upload fail p/a.txt {local}")
    lines = texts(clog)
    repeats = [v for v in lines if " upload oss fail, repeat " in str(v)]
    assert [r.startswith(f"{local} upload oss fail, repeat {i}, error: ") for i, r in enumerate(repeats)] == [True] * 3
    assert [v for v in lines if "finally" in str(v)][0].startswith(f"{local} upload oss finally fail: ")
    assert not any("all time" in str(v) for v in lines)
    assert len(pauses[0].slept) == 2
    assert tree_of(src) == {"a.txt": b"A"} and oss_server.list_keys() == []


def test_retry_time_sleep_replaces_the_random_pause(oss_server, clog, pauses, tmp_path):
    a = AliyunOss(oss_server.bucket, oss_server.access_key_id, oss_server.access_key_secret, oss_server.url,
                  retry_time_sleep=0)
    src = make_tree(tmp_path / "src", {"a.txt": "A"})
    oss_server.fail_next("p/a.txt", n=2, method="PUT")
    a.upload_oss(CTX, str(src), "p/")
    assert pauses[0].slept == [0, 0] and pauses[1].calls == []


@pytest.mark.parametrize("isrm, left", [
    (False, {"sub/b.txt": b"B"}),
    (True, {}),
])
def test_upload_isdel_removes_exactly_what_was_uploaded(oss_server, aoss, monkeypatch, tmp_path, isrm, left):
    src = make_tree(tmp_path / "src", {"a.txt": "A", "sub/b.txt": "B"})
    (src / "empty" / "deeper").mkdir(parents=True)
    real_upload = AliyunOss._upload_oss

    def late_file(self, ctx, td_file, local_file):
        (src / "late.txt").write_text("late")  # appears after the listing
        return real_upload(self, ctx, td_file, local_file)

    monkeypatch.setattr(AliyunOss, "_upload_oss", late_file)
    aoss.upload_oss(CTX, str(src), "p/", isrm=isrm)
    assert tree_of(src) == {**left, "late.txt": b"late"}
    assert not (src / "empty").exists()


def test_upload_isdel_removes_the_emptied_folder(oss_server, aoss, tmp_path):
    src = make_tree(tmp_path / "src", {"a.txt": "A", "sub/b.txt": "B"})
    aoss.upload_oss(CTX, str(src), "p/", isrm=True)
    assert not src.exists()


@pytest.mark.parametrize("max_workers", [0, -3, 1.5, 2.0, "3", numpy.int64(4)])
def test_transfers_refuse_a_pool_size_that_is_not_a_positive_int(oss_server, aoss, tmp_path, max_workers):
    oss_server.put_object("p/old.txt", b"old")
    src = make_tree(tmp_path / "src", {"a.txt": "A"})
    for call in (lambda: aoss.upload_oss(CTX, str(src), "p/", max_workers=max_workers),
                 lambda: aoss.download_oss(CTX, str(src), "p/", max_workers=max_workers)):
        with pytest.raises(Et) as err:
            call()
        assert err.value.state == 2 and "max_workers" in err.value.getmsg()
    assert oss_server.list_keys() == ["p/old.txt"] and tree_of(src) == {"a.txt": b"A"}


@pytest.mark.parametrize("max_workers", [None, True])
def test_transfers_take_no_pool_size_or_a_bool(oss_server, aoss, tmp_path, max_workers):
    src = make_tree(tmp_path / "src", {"a.txt": "A", "b.txt": "B"})
    aoss.upload_oss(CTX, str(src), "p/", max_workers=max_workers)
    aoss.download_oss(CTX, str(tmp_path / "back"), "p/", max_workers=max_workers)
    assert tree_of(tmp_path / "back") == {"a.txt": b"A", "b.txt": b"B"} and oss_server.list_keys() == []


# --- folder download -----------------------------------------------------------------------------


@pytest.fixture
def stocked(oss_server, aoss, tmp_path):
    for key, data in {"a/x.csv": "X", "a/sub/y.csv": "Y", "a/sub/": ""}.items():
        oss_server.put_object(key, data)
    target = make_tree(tmp_path / "L", {"stale.txt": "old"})
    return aoss, target


@pytest.mark.parametrize("prefix, isrm, isdel, local, left", [
    ("a", False, True, {"x.csv": b"X"}, ["a/sub/", "a/sub/y.csv"]),
    ("a/", False, True, {"x.csv": b"X"}, ["a/sub/", "a/sub/y.csv"]),
    ("a", True, True, {"x.csv": b"X", "sub/y.csv": b"Y"}, ["a/sub/", "a/sub/y.csv"]),
    ("a/", True, False, {"x.csv": b"X", "sub/y.csv": b"Y"}, ["a/sub/", "a/sub/y.csv", "a/x.csv"]),
])
def test_download_oss(oss_server, stocked, clog, prefix, isrm, isdel, local, left):
    aoss, target = stocked
    aoss.download_oss(CTX, str(target), prefix, isrm=isrm, isdel=isdel)
    assert tree_of(target) == local
    assert oss_server.list_keys() == left
    status = [v[0] for _, v in clog if str(v[0]).startswith(f"{target}/x.csv download status ")]
    assert re.fullmatch(re.escape(f"{target}/x.csv") + " download status 200, sub time " + FLOAT, status[0])
    assert clog[-1][1][0] == prefix + " download oss all time" and isinstance(clog[-1][1][1], float)


def test_download_keeps_a_repeated_prefix_name(oss_server, aoss, tmp_path):
    oss_server.put_object("a/a/x.csv", "X")
    oss_server.put_object("a/ba/y.csv", "Y")
    aoss.download_oss(CTX, str(tmp_path / "L"), "a", isrm=True, isdel=False)
    assert tree_of(tmp_path / "L") == {"a/x.csv": b"X", "ba/y.csv": b"Y"}


def test_download_of_an_empty_prefix(oss_server, aoss, clog, monkeypatch, tmp_path):
    monkeypatch.setattr(cloudkeg, "ThreadPoolExecutor", None)  # no pool may be built
    target = make_tree(tmp_path / "L", {"stale.txt": "old"})
    aoss.download_oss(CTX, str(target), "nothing/")
    assert target.is_dir() and tree_of(target) == {}
    assert [v[0] for _, v in clog] == ["nothing/ download oss all time"]


def test_download_deletes_only_what_it_downloaded(oss_server, stocked, monkeypatch):
    aoss, target = stocked
    real_find = AliyunOss.find_prefix_oss

    def listing_then_new_object(self, *args, **kwargs):
        keys = real_find(self, *args, **kwargs)
        oss_server.put_object("a/new.csv", "N")
        return keys

    monkeypatch.setattr(AliyunOss, "find_prefix_oss", listing_then_new_object)
    aoss.download_oss(CTX, str(target), "a")
    assert oss_server.list_keys() == ["a/new.csv", "a/sub/", "a/sub/y.csv"]


@pytest.mark.parametrize("key, isrm", [
    ("a/..", False),
    ("a/sub/../../../outside.csv", True),
    ("a/../x.csv", True),
])
def test_download_refuses_keys_that_leave_the_folder(oss_server, stocked, key, isrm):
    aoss, target = stocked
    oss_server.put_object(key, "evil")
    with pytest.raises(Et) as err:
        aoss.download_oss(CTX, str(target), "a", isrm=isrm)
    assert err.value.state == 2 and key in err.value.getmsg()
    assert tree_of(target) == {"stale.txt": b"old"}
    assert not (target.parent / "outside.csv").exists()
    assert oss_server.requests_for("GetObject") == [] and oss_server.has_object("a/x.csv")


@pytest.mark.parametrize("root", ["", ".", "/"])
def test_download_refuses_a_root_folder(oss_server, aoss, monkeypatch, tmp_path, root):
    removed = []
    tap = LogTap(defines.BMOBJ)
    tap.remove_folder = removed.append  # never a real removal here
    monkeypatch.setattr(cloudkeg, "BMOBJ", tap)
    monkeypatch.chdir(make_tree(tmp_path / "cwd", {"keep.txt": "k"}))
    oss_server.put_object("a/x.csv", "X")
    with pytest.raises(Et) as err:
        aoss.download_oss(CTX, root, "a")
    assert (err.value.state, err.value.getmsg()) == (2, "cannt del root folder")
    assert removed == [] and os.listdir(".") == ["keep.txt"] and oss_server.has_object("a/x.csv")


@pytest.mark.parametrize("fault", [
    lambda srv: srv.fail_next("a/x.csv", n=2, method="GET"),
    lambda srv: srv.drop_next("a/x.csv", n=2, method="GET", after_bytes=0),
])
def test_download_retries_a_failing_file(oss_server, stocked, clog, pauses, fault):
    aoss, target = stocked
    fault(oss_server)
    aoss.download_oss(CTX, str(target), "a")
    assert tree_of(target) == {"x.csv": b"X"}
    repeats = [v for v in texts(clog) if " download oss fail, repeat " in str(v)]
    assert [r.split("repeat ")[1][0] for r in repeats] == ["0", "1"]
    assert pauses[0].slept == [77, 77]


@pytest.mark.parametrize("fault", [
    lambda srv: srv.fail_next("a/x.csv", n=3, method="GET"),
    lambda srv: srv.drop_next("a/x.csv", n=3, method="GET", after_bytes=0),
])
def test_download_gives_up_after_three_attempts(oss_server, stocked, clog, pauses, fault):
    aoss, target = stocked
    fault(oss_server)
    with pytest.raises(Et) as err:
        aoss.download_oss(CTX, str(target), "a")
    assert (err.value.state, err.value.getmsg()) == (2, f"download fail a/x.csv {target}/x.csv")
    lines = texts(clog)
    assert len([v for v in lines if " download oss fail, repeat " in str(v)]) == 3
    assert len([v for v in lines if f"{target}/x.csv download oss finally fail: " in str(v)]) == 1
    assert not any("all time" in str(v) for v in lines)
    assert oss_server.list_keys() == ["a/sub/", "a/sub/y.csv", "a/x.csv"]
    assert not (target / "x.csv").exists()  # no empty or partial file under the final name


# --- round trips ---------------------------------------------------------------------------------


@pytest.mark.parametrize("pool, workers, warns", [(210, 200, False), (2, 40, True)])
def test_folder_round_trip_on_one_shared_pool(oss_server, clog, caplog, tmp_path, pool, workers, warns):
    caplog.set_level(logging.WARNING, logger="urllib3")
    a = AliyunOss(oss_server.bucket, oss_server.access_key_id, oss_server.access_key_secret, oss_server.url,
                  pool_connections=pool, pool_maxsize=pool)
    files = {f"d{i % 7}/f{i:03d}.bin": os.urandom(i * 37 % 5000) for i in range(300)}
    files["empty.txt"] = b""
    src = make_tree(tmp_path / "src", files)
    oss_server.slow_down(0.02)
    a.upload_oss(CTX, str(src), "rt/", isrm=True, isdel=True, max_workers=workers)
    assert not src.exists()
    assert len(oss_server.list_keys("rt/")) == len(files)
    a.download_oss(CTX, str(tmp_path / "back"), "rt/", isrm=True, isdel=False, max_workers=workers)
    assert tree_of(tmp_path / "back") == dict(sorted(files.items()))
    full = [r for r in caplog.records if "Connection pool is full" in r.getMessage()]
    assert bool(full) is warns


def test_folder_upload_logs_into_the_task_record(oss_server, make_record, sleep_log, tmp_path):
    from sandbox.host import task_ctx

    sleep_log(defines)
    record = make_record("sptask")
    ctx = task_ctx(record, index=3)
    src = make_tree(tmp_path / "src", {f"f{i:02d}.txt": str(i) for i in range(30)})
    a = AliyunOss(oss_server.bucket, oss_server.access_key_id, oss_server.access_key_secret, oss_server.url)
    a.upload_oss(ctx, str(src), "p/", max_workers=20)
    lines = type(record).objects.get_records(record.pk, 3)
    assert lines[0] == "upload file info *  file total count 30  file total size 0.0M"
    assert sum(" upload status 200, sub time " in line for line in lines) == 30
    assert lines[-2] == "p/ upload oss all time" and float(lines[-1]) > 0
    assert len(lines) == 34
