"""The OSS stand-in, driven by the real oss2 client over a socket."""
import os
import threading
import time
from urllib.parse import urlsplit, urlunsplit

import oss2
import pytest
import requests

from sandbox.oss_server import OssServer, crc64, crc64_combine
from tests.plugins.programs import stand_in_program
from tests.plugins.threads import errors_in_threads, held_request


class _ToLocalhost(requests.adapters.HTTPAdapter):
    """Sends every request to one local port, keeping the Host header of the URL."""

    def __init__(self, port):
        super().__init__()
        self.port = port

    def send(self, request, **kwargs):
        parts = urlsplit(request.url)
        request.headers["Host"] = parts.netloc
        request.url = urlunsplit(parts._replace(netloc=f"127.0.0.1:{self.port}"))
        return super().send(request, **kwargs)


def _bucket(server, style):
    if style == "path":
        return server.client_bucket()
    # a domain endpoint: the client puts the bucket name into the host name
    auth = oss2.Auth(server.access_key_id, server.access_key_secret)
    return oss2.Bucket(auth, f"http://oss-sandbox.example:{server.port}", server.bucket,
                       session=oss2.Session(adapter=_ToLocalhost(server.port)))


@pytest.mark.parametrize("style", ["path", "virtual-host"])
def test_object_round_trip(oss_server, style):
    bucket = _bucket(oss_server, style)
    data = bytes(range(256)) * 40
    put = bucket.put_object("dir/a b+c%.bin", data, headers={"x-oss-meta-origin": "test"})
    assert put.status == 200 and put.crc == crc64(data)

    got = bucket.get_object("dir/a b+c%.bin")
    assert got.read() == data and got.headers["x-oss-meta-origin"] == "test"
    part = bucket.get_object("dir/a b+c%.bin", byte_range=(10, 19))
    assert part.status == 206 and part.read() == data[10:20]
    assert bucket.get_object("dir/a b+c%.bin", byte_range=(None, 5)).read() == data[-5:]

    head = bucket.head_object("dir/a b+c%.bin")
    assert (head.content_length, head.etag, head.server_crc) == (len(data), put.etag, crc64(data))
    meta = bucket.get_object_meta("dir/a b+c%.bin")
    assert (meta.content_length, meta.etag) == (len(data), put.etag)
    assert oss_server.get_object("dir/a b+c%.bin") == data

    bucket.put_object("empty", b"")
    assert bucket.get_object("empty").read() == b""

    assert bucket.object_exists("dir/a b+c%.bin") and not bucket.object_exists("dir/missing")
    bucket.delete_object("dir/a b+c%.bin")
    bucket.delete_object("dir/a b+c%.bin")  # deleting a missing key is no error
    with pytest.raises(oss2.exceptions.NoSuchKey):
        bucket.get_object("dir/a b+c%.bin")
    with pytest.raises(oss2.exceptions.NotFound):
        bucket.head_object("dir/a b+c%.bin")
    with pytest.raises(oss2.exceptions.NoSuchBucket):
        oss_server.client_bucket("no-such-bucket").get_object("x")


def test_file_transfers_and_conditions(oss_server, oss_bucket, tmp_path):
    src = tmp_path / "src.csv"
    src.write_bytes(b"a,b\n1,2\n")
    oss_bucket.put_object_from_file("f.csv", str(src))
    assert oss_server.object_info("f.csv")["content_type"] == "text/csv"
    oss_bucket.get_object_to_file("f.csv", str(tmp_path / "dst.csv"))
    assert (tmp_path / "dst.csv").read_bytes() == src.read_bytes()

    etag = oss_bucket.head_object("f.csv").etag
    assert oss_bucket.get_object("f.csv", headers={"If-Match": etag}).read() == src.read_bytes()
    with pytest.raises(oss2.exceptions.PreconditionFailed):
        oss_bucket.get_object("f.csv", headers={"If-Match": "0" * 32})
    with pytest.raises(oss2.exceptions.PreconditionFailed):
        oss_bucket.get_object("f.csv", headers={"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})


KEYS = ["a/sub/", "a/sub/y.txt", "a/sub2/z.txt", "a/x.txt", "a/y.txt", "ab.txt", "b/q.txt", "sp ace/ü+%.txt"]


@pytest.fixture
def listed_bucket(oss_server, oss_bucket):
    for k in KEYS:
        oss_server.put_object(k, k.encode())
    return oss_bucket


@pytest.mark.parametrize("prefix, delimiter, expected", [
    ("a/", "/", ["a/sub/", "a/sub2/", "a/x.txt", "a/y.txt"]),
    ("a/", "", ["a/sub/", "a/sub/y.txt", "a/sub2/z.txt", "a/x.txt", "a/y.txt"]),
    ("", "/", ["a/", "ab.txt", "b/", "sp ace/"]),
    ("sp ace/", "/", ["sp ace/ü+%.txt"]),
    ("nothing/", "/", []),
])
@pytest.mark.parametrize("max_keys", [1, 2, 100])
def test_listing_pages(listed_bucket, prefix, delimiter, expected, max_keys):
    keys = [o.key for o in oss2.ObjectIterator(listed_bucket, prefix=prefix, delimiter=delimiter,
                                               max_keys=max_keys)]
    assert keys == expected


def test_listing_page_fields(oss_server, listed_bucket):
    first = listed_bucket.list_objects(prefix="a/", delimiter="/", max_keys=2)
    assert first.is_truncated and first.next_marker == "a/sub2/"
    assert first.prefix_list == ["a/sub/", "a/sub2/"] and first.object_list == []
    second = listed_bucket.list_objects(prefix="a/", delimiter="/", marker=first.next_marker, max_keys=2)
    assert not second.is_truncated
    info = second.object_list[0]
    assert (info.key, info.size, info.type, info.storage_class) == ("a/x.txt", 7, "Normal", "Standard")
    assert info.etag == oss_server.object_info("a/x.txt")["etag"]
    with pytest.raises(oss2.exceptions.InvalidArgument):
        listed_bucket.list_objects(max_keys=1001)

    result = listed_bucket.batch_delete_objects(["a/x.txt", "sp ace/ü+%.txt", "never-there"])
    assert result.deleted_keys == ["a/x.txt", "sp ace/ü+%.txt", "never-there"]
    assert oss_server.list_keys("a/") == ["a/sub/", "a/sub/y.txt", "a/sub2/z.txt", "a/y.txt"]
    assert not oss_server.has_object("sp ace/ü+%.txt")


def test_crc64_combine_matches_whole():
    a, b = os.urandom(1000), os.urandom(12345)
    assert crc64(b"123456789") == 0x995DC9BBDF1939FA
    assert crc64_combine(crc64(a), crc64(b), len(b)) == crc64(a + b)


@pytest.mark.parametrize("storage", ["memory", "folder"])
def test_resumable_multipart_round_trip(oss_server, oss_disk_server, tmp_path, storage):
    server = oss_server if storage == "memory" else oss_disk_server
    bucket = server.client_bucket()
    src = tmp_path / "big.bin"
    data = os.urandom(450 * 1024 + 3)
    src.write_bytes(data)

    oss2.resumable_upload(bucket, "big/obj.bin", str(src), store=oss2.ResumableStore(root=str(tmp_path)),
                          multipart_threshold=200 * 1024, part_size=100 * 1024, num_threads=3)
    info = server.object_info("big/obj.bin")
    assert info["object_type"] == "Multipart" and info["etag"].endswith("-5")
    assert server.counters["UploadPart"] == 5 and server.open_uploads() == []
    assert server.get_object("big/obj.bin") == data

    dst = tmp_path / "back.bin"
    oss2.resumable_download(bucket, "big/obj.bin", str(dst), store=oss2.ResumableDownloadStore(root=str(tmp_path)),
                            multiget_threshold=100 * 1024, part_size=100 * 1024, num_threads=3)
    assert dst.read_bytes() == data
    ranged = [r for r in server.requests_for("GetObject") if "range" in r.headers]
    assert len(ranged) == 5


def test_multipart_refusals(oss_server, oss_bucket):
    upload_id = oss_bucket.init_multipart_upload("m").upload_id
    p1 = oss_bucket.upload_part("m", upload_id, 1, b"x" * 10)
    p2 = oss_bucket.upload_part("m", upload_id, 2, b"y" * 10)
    with pytest.raises(oss2.exceptions.ServerError) as small:
        oss_bucket.complete_multipart_upload("m", upload_id, [oss2.models.PartInfo(1, p1.etag),
                                                             oss2.models.PartInfo(2, p2.etag)])
    assert small.value.code == "EntityTooSmall"
    with pytest.raises(oss2.exceptions.ServerError) as wrong:
        oss_bucket.complete_multipart_upload("m", upload_id, [oss2.models.PartInfo(1, "0" * 32)])
    assert wrong.value.code == "InvalidPart"
    assert [p.part_number for p in oss_bucket.list_parts("m", upload_id).parts] == [1, 2]

    oss_bucket.abort_multipart_upload("m", upload_id)
    with pytest.raises(oss2.exceptions.NoSuchUpload):
        oss_bucket.list_parts("m", upload_id)
    assert not oss_server.has_object("m")


@pytest.mark.parametrize("key_id, secret, code", [
    (None, "wrong-secret", "SignatureDoesNotMatch"),
    ("unknown-id", None, "InvalidAccessKeyId"),
])
def test_bad_credentials_refused(oss_server, key_id, secret, code):
    bucket = oss_server.client_bucket(access_key_id=key_id, access_key_secret=secret)
    with pytest.raises(oss2.exceptions.ServerError) as put:
        bucket.put_object("k", b"data")
    assert (put.value.status, put.value.code) == (403, code)
    with pytest.raises(oss2.exceptions.ServerError) as head:
        bucket.head_object("k")  # HEAD carries the error in a header
    assert head.value.code == code
    assert oss_server.list_keys() == []


def test_fail_next(oss_server, oss_bucket):
    oss_server.put_object("k", b"v")
    oss_server.put_object("other", b"o")
    oss_server.fail_next("k", 2, status=503, code="ServiceUnavailable", message="busy")
    for _ in range(2):
        assert oss_bucket.get_object("other").read() == b"o"
        with pytest.raises(oss2.exceptions.ServerError) as err:
            oss_bucket.get_object("k")
        assert (err.value.status, err.value.code, err.value.message) == (503, "ServiceUnavailable", "busy")
    assert oss_bucket.get_object("k").read() == b"v"

    oss_server.fail_next(method="PUT")
    with pytest.raises(oss2.exceptions.ServerError):
        oss_bucket.put_object("new", b"1")
    assert not oss_server.has_object("new")
    assert [(r.op, r.key, r.status) for r in oss_server.requests[-2:]] == [("GetObject", "k", 200),
                                                                         ("PutObject", "new", 500)]


def test_drop_next(oss_server, oss_bucket, tmp_path):
    oss_server.drop_next("up", method="PUT")
    with pytest.raises(oss2.exceptions.RequestError):
        oss_bucket.put_object("up", b"1")
    assert not oss_server.has_object("up")
    oss_bucket.put_object("up", b"1")

    oss_server.put_object("long", b"z" * 100_000)
    oss_server.drop_next("long", after_bytes=1000)
    # urllib3 2 stops at the cut itself; under urllib3 1 oss2 finds the body short of its length
    with pytest.raises((requests.exceptions.RequestException, oss2.exceptions.InconsistentError)):
        oss_bucket.get_object_to_file("long", str(tmp_path / "long"))
    assert oss_bucket.get_object("long").read() == b"z" * 100_000
    assert [r.status for r in oss_server.requests_for(key="long")] == [0, 200]


def test_slow_down(oss_server, oss_bucket):
    oss_server.put_object("k", b"v")
    oss_server.slow_down(0.2, "k", n=1)
    start = time.monotonic()
    assert oss_bucket.get_object("k").read() == b"v"
    assert time.monotonic() - start >= 0.2

    impatient = oss_server.client_bucket(connect_timeout=0.05)
    oss_server.slow_down(0.3)
    with pytest.raises(oss2.exceptions.RequestError) as err:
        impatient.get_object("k")
    assert isinstance(err.value.exception, requests.exceptions.ReadTimeout)
    oss_server.clear_faults()
    assert impatient.get_object("k").read() == b"v"


def test_restore_archived_object(oss_server, oss_bucket):
    oss_server.put_object("cold", b"ice", storage_class="Archive")
    with pytest.raises(oss2.exceptions.ServerError) as err:
        oss_bucket.get_object("cold")
    assert (err.value.status, err.value.code) == (403, "InvalidObjectState")
    assert oss_bucket.restore_object("cold").status == 202
    assert oss_bucket.get_object("cold").read() == b"ice"
    assert oss_bucket.restore_object("cold").status == 200

    oss_server.restore_seconds = 60
    oss_server.put_object("colder", b"x", storage_class="ColdArchive")
    assert oss_bucket.restore_object("colder").status == 202
    with pytest.raises(oss2.exceptions.RestoreAlreadyInProgress):
        oss_bucket.restore_object("colder")
    oss_server.put_object("warm", b"w")
    with pytest.raises(oss2.exceptions.OperationNotSupported):
        oss_bucket.restore_object("warm")
    with pytest.raises(oss2.exceptions.NoSuchKey):
        oss_bucket.restore_object("missing")


def test_many_concurrent_clients(oss_server):
    session = oss2.Session(pool_size=210)
    bucket = oss_server.client_bucket(session=session)
    barrier = threading.Barrier(200)

    def work(i):
        barrier.wait()
        bucket.put_object(f"c/{i}", str(i).encode())
        assert bucket.get_object(f"c/{i}").read() == str(i).encode()

    errors = errors_in_threads(work, 200)
    assert errors == []
    assert len(oss_server.list_keys("c/")) == 200


def test_command_line_entry(tmp_path):
    with stand_in_program("sandbox.oss_server", "--bucket", "one", "--bucket", "two",
                          "--storage-dir", str(tmp_path)) as (proc, first_line):
        url = first_line.strip()
        auth = oss2.Auth("test-access-key-id", "test-access-key-secret")
        oss2.Bucket(auth, url, "two").put_object("k", b"on disk")
        assert oss2.Bucket(auth, url, "two").get_object("k").read() == b"on disk"
        assert len(list((tmp_path / "two").iterdir())) == 1


def test_refused_delete_fails_the_whole_batch(oss_server, oss_bucket):
    for k in ("a", "b", "c"):
        oss_server.put_object(k, k.encode())
    oss_server.refuse_delete("b")
    with pytest.raises(oss2.exceptions.AccessDenied) as single:
        oss_bucket.delete_object("b")
    with pytest.raises(oss2.exceptions.AccessDenied) as batch:
        oss_bucket.batch_delete_objects(["a", "b"])
    assert batch.value.ec == single.value.ec == "0016-00000616"
    assert oss_server.list_keys() == ["a", "b", "c"]
    assert oss_bucket.batch_delete_objects(["a", "c"]).deleted_keys == ["a", "c"]

    oss_server.clear_faults()
    oss_bucket.delete_object("b")
    assert oss_server.list_keys() == []


def test_corrupt_next_flips_one_byte_and_keeps_the_headers(oss_server, oss_bucket, tmp_path):
    data = bytes(range(256)) * 40
    oss_server.put_object("k", data)
    oss_server.corrupt_next("k")
    got = oss_server.client_bucket(enable_crc=False).get_object("k")
    body = got.read()
    assert len(body) == len(data) and sum(a != b for a, b in zip(body, data)) == 1
    assert (got.etag, got.server_crc) == (oss_server.object_info("k")["etag"], crc64(data))
    assert oss_bucket.get_object("k").read() == data  # only the next one

    oss_server.corrupt_next("k")
    with pytest.raises(oss2.exceptions.InconsistentError):
        oss_bucket.get_object_to_file("k", str(tmp_path / "k"))  # the client's CRC check sees it


def test_hang_until_cleared_or_stopped(tmp_path):
    with OssServer() as server:
        server.put_object("k", b"v")
        impatient = server.client_bucket(connect_timeout=0.3)
        server.hang("k", method="GET")
        with pytest.raises(oss2.exceptions.RequestError):
            impatient.get_object("k")
        assert impatient.head_object("k").content_length == 1  # other requests are served

        outcome, t = held_request(server, lambda: server.client_bucket(connect_timeout=30).get_object("k").read())
        started = time.monotonic()
    t.join(5)
    assert time.monotonic() - started < 3 and not t.is_alive()
    assert isinstance(outcome[1], oss2.exceptions.RequestError)
