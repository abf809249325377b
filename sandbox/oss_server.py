"""An object-storage server speaking the OSS REST protocol, for tests, demos and benches.

The real ``oss2`` client talks to it over a socket.  What it serves:

* buckets created through :meth:`OssServer.create_bucket` (or a PUT on the bucket);
* objects: PUT, GET (with ``Range``, ``If-Match``, ``If-Unmodified-Since``), HEAD,
  HEAD or GET ``?objectMeta``, DELETE, POST ``?delete`` (many keys), POST ``?restore``;
* listings: GET on the bucket with ``prefix``, ``delimiter``, ``marker``, ``max-keys``
  and ``encoding-type=url``;
* multipart uploads: initiate, upload part, list parts, complete, abort;
* ``ETag``, ``Last-Modified`` and ``x-oss-hash-crc64ecma`` as the client checks them;
* the V1 request signature (``Authorization: OSS <id>:<signature>``);
* errors as XML bodies (on HEAD in the ``x-oss-err`` header) with ``x-oss-request-id``.

Both addressing styles are understood: path style (``/<bucket>/<key>``, what the client
sends to an IP endpoint) and virtual-host style (``Host: <bucket>.<domain>``).

Objects live in memory, or in a folder when ``storage_dir`` is given (metadata always
stays in memory).  Bodies travel in chunks and are never joined into one string, so a
large object costs one copy in memory or one file on disk.

Faults for tests, set on the server object: :meth:`OssServer.fail_next`,
:meth:`OssServer.drop_next` and :meth:`OssServer.slow_down`.  Every answered request is
recorded in :attr:`OssServer.requests` and counted in :attr:`OssServer.counters`.
"""

from __future__ import annotations

import argparse
import base64
import bisect
import collections
import hashlib
import hmac
import ipaddress
import os
import socket
import socketserver
import sys
import traceback
import threading
import time
import uuid
from dataclasses import dataclass, field
from email.utils import formatdate, parsedate_to_datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterator, Optional, Union
from urllib.parse import parse_qsl, quote, unquote
from xml.etree import ElementTree
from xml.sax.saxutils import escape as _xml_escape

import crcmod

__all__ = ["OssServer", "RequestRecord", "crc64", "crc64_combine"]

CHUNK = 1 << 20
DEFAULT_BUCKET = "test-bucket"
DEFAULT_ACCESS_KEY_ID = "test-access-key-id"
DEFAULT_ACCESS_KEY_SECRET = "test-access-key-secret"
OWNER_ID = "1000000000000000"
ARCHIVE_CLASSES = ("Archive", "ColdArchive", "DeepColdArchive")
STORAGE_CLASSES = ("Standard", "IA") + ARCHIVE_CLASSES

# sub-resources that take part in the V1 signature
_SUBRESOURCES = frozenset(
    """response-content-type response-content-language response-cache-control logging
    response-content-encoding acl uploadId uploads partNumber group link delete website
    location objectInfo objectMeta response-expires response-content-disposition cors
    lifecycle restore qos referer stat bucketInfo append position security-token live comp
    status vod startTime endTime x-oss-process symlink callback callback-var tagging
    encryption versions versioning versionId policy requestPayment x-oss-traffic-limit
    qosInfo asyncFetch x-oss-request-payer sequential inventory inventoryId
    continuation-token worm wormId wormExtend replication replicationLocation
    replicationProgress transferAcceleration cname metaQuery x-oss-ac-source-ip
    x-oss-ac-subnet-mask x-oss-ac-vpc-id x-oss-ac-forward-allow resourceGroup style
    styleName x-oss-async-process regionList""".split()
)

# ---------------------------------------------------------------------------
# CRC-64/ECMA-182 as the service reports it (reflected, init and xor-out all ones)

crc64 = crcmod.mkCrcFun(0x142F0E1EBA9EA3693, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)
_POLY_REV = 0xC96C5795D7870F42


def _gf2_times(mat: list[int], vec: int) -> int:
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _gf2_square(mat: list[int]) -> list[int]:
    return [_gf2_times(mat, m) for m in mat]


_zero_ops: list[list[int]] = []
_zero_ops_lock = threading.Lock()


def crc64_combine(crc1: int, crc2: int, len2: int) -> int:
    """CRC of A+B from crc(A), crc(B) and len(B)."""
    with _zero_ops_lock:
        if not _zero_ops:
            op = [_POLY_REV] + [1 << (n - 1) for n in range(1, 64)]  # one zero bit
            op = _gf2_square(_gf2_square(_gf2_square(op)))  # one zero byte
            for _ in range(48):
                _zero_ops.append(op)
                op = _gf2_square(op)
    k = 0
    while len2:
        if len2 & 1:
            crc1 = _gf2_times(_zero_ops[k], crc1)
        len2 >>= 1
        k += 1
    return crc1 ^ crc2


# ---------------------------------------------------------------------------
# stored data


class _Blob:
    """The bytes of an object or part: a list of segments, each bytes or a (path, size) file."""

    __slots__ = ("segments", "sizes", "starts", "size")

    def __init__(self, segments: list):
        self.segments = segments
        self.sizes = [len(s) if isinstance(s, (bytes, bytearray)) else s[1] for s in segments]
        self.starts = []
        pos = 0
        for n in self.sizes:
            self.starts.append(pos)
            pos += n
        self.size = pos

    @classmethod
    def concat(cls, blobs: list["_Blob"]) -> "_Blob":
        return cls([s for b in blobs for s in b.segments])

    def open_range(self, start: int, stop: int) -> Iterator[bytes]:
        """Chunks of bytes ``start``..``stop``; files are opened now, read lazily."""
        pieces = []
        i = max(0, bisect.bisect_right(self.starts, start) - 1)
        while i < len(self.segments) and start < stop:
            seg_start, seg_size = self.starts[i], self.sizes[i]
            lo, hi = start - seg_start, min(stop - seg_start, seg_size)
            if hi > lo:
                seg = self.segments[i]
                if isinstance(seg, (bytes, bytearray)):
                    pieces.append((memoryview(seg)[lo:hi], None))
                else:
                    f = open(seg[0], "rb")
                    f.seek(lo)
                    pieces.append((f, hi - lo))
                start = seg_start + hi
            i += 1
        return _read_pieces(pieces)

    def read_all(self) -> bytes:
        return b"".join(bytes(c) for c in self.open_range(0, self.size))

    def release(self) -> None:
        for seg in self.segments:
            if not isinstance(seg, (bytes, bytearray)):
                try:
                    os.unlink(seg[0])
                except OSError:
                    pass


def _read_pieces(pieces) -> Iterator[bytes]:
    try:
        for src, n in pieces:
            if n is None:
                for off in range(0, len(src), CHUNK):
                    yield src[off:off + CHUNK]
            else:
                while n > 0:
                    data = src.read(min(CHUNK, n))
                    if not data:
                        raise IOError("stored file is shorter than recorded")
                    n -= len(data)
                    yield data
    finally:
        for src, n in pieces:
            if n is not None:
                src.close()


@dataclass
class _Object:
    key: str
    blob: _Blob
    etag: str  # upper-case hex, without quotes
    crc: int
    mtime: float
    content_type: str
    storage_class: str = "Standard"
    object_type: str = "Normal"
    meta: dict = field(default_factory=dict)  # x-oss-meta-* headers, lower-case names
    restore: Optional[tuple] = None  # ("ongoing", ready_at) or ("done", ready_at)

    @property
    def size(self) -> int:
        return self.blob.size

    def readable(self, now: float) -> bool:
        if self.storage_class not in ARCHIVE_CLASSES:
            return True
        return self.restore is not None and now >= self.restore[1]


@dataclass
class _Part:
    number: int
    blob: _Blob
    etag: str
    crc: int
    mtime: float


@dataclass
class _Upload:
    upload_id: str
    key: str
    content_type: str
    storage_class: str
    meta: dict
    initiated: float
    parts: dict = field(default_factory=dict)  # number -> _Part


class _Bucket:
    def __init__(self, name: str):
        self.name = name
        self.objects: dict[str, _Object] = {}
        self.uploads: dict[str, _Upload] = {}
        self._sorted: Optional[list[str]] = None

    def sorted_keys(self) -> list[str]:
        if self._sorted is None:
            self._sorted = sorted(self.objects)
        return self._sorted

    def set(self, obj: _Object) -> Optional[_Object]:
        old = self.objects.get(obj.key)
        if old is None:
            self._sorted = None
        self.objects[obj.key] = obj
        return old

    def pop(self, key: str) -> Optional[_Object]:
        old = self.objects.pop(key, None)
        if old is not None:
            self._sorted = None
        return old


# ---------------------------------------------------------------------------
# requests log and faults


@dataclass
class RequestRecord:
    """One request as the server saw it."""

    method: str
    path: str
    bucket: str
    key: str
    query: dict
    op: str
    status: int  # 0 while unanswered, and when the connection was dropped or the answer cut short
    headers: dict  # lower-case names
    time: float


KeyMatch = Union[None, str, Callable[[str], bool]]


@dataclass
class _Fault:
    kind: str  # "fail", "drop" or "slow"
    key: KeyMatch
    method: Optional[str]
    bucket: Optional[str]
    remaining: Optional[int]  # None: until cleared
    status: int = 500
    code: str = "InternalError"
    message: str = "We encountered an internal error. Please try again."
    seconds: float = 0.0
    after_bytes: Optional[int] = None

    def matches(self, method: str, bucket: str, key: str) -> bool:
        if self.method is not None and self.method.upper() != method:
            return False
        if self.bucket is not None and self.bucket != bucket:
            return False
        if self.key is None:
            return True
        if callable(self.key):
            return bool(self.key(key))
        return self.key == key


class OssError(Exception):
    """An error answer: HTTP status, OSS code, message and extra XML elements."""

    def __init__(self, status: int, code: str, message: str, **extra):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message, self.extra = status, code, message, extra


def _no_such_bucket(name):
    return OssError(404, "NoSuchBucket", "The specified bucket does not exist.", BucketName=name)


def _no_such_key(key):
    return OssError(404, "NoSuchKey", "The specified key does not exist.", Key=key)


def _no_such_upload(upload_id):
    return OssError(404, "NoSuchUpload",
                    "The specified upload does not exist. The upload ID may be invalid, "
                    "or the upload may have been aborted or completed.", UploadId=upload_id)


# ---------------------------------------------------------------------------
# the server


class OssServer:
    """OSS-protocol server on 127.0.0.1, run in a background thread.

    ``storage_dir``: keep object bodies as files in this folder instead of in memory.
    ``credentials``: extra ``{access_key_id: secret}`` pairs besides the default pair.
    ``check_signature``: refuse requests whose signature is wrong (default on).
    ``min_part_size``: smallest size of a multipart part other than the last.
    ``restore_seconds``: how long a restore of an archived object takes.
    ``log_limit``: keep only about this many entries in :attr:`requests` (None: all).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *,
                 bucket: str = DEFAULT_BUCKET,
                 access_key_id: str = DEFAULT_ACCESS_KEY_ID,
                 access_key_secret: str = DEFAULT_ACCESS_KEY_SECRET,
                 credentials: Optional[dict] = None,
                 storage_dir: Optional[str] = None,
                 check_signature: bool = True,
                 min_part_size: int = 100 * 1024,
                 restore_seconds: float = 0.0,
                 log_limit: Optional[int] = None):
        self.host = host
        self._port = port
        self.bucket = bucket
        self.access_key_id = access_key_id
        self.access_key_secret = access_key_secret
        self._extra_credentials = dict(credentials or {})
        self.storage_dir = os.fspath(storage_dir) if storage_dir is not None else None
        self._defaults = dict(check_signature=check_signature, min_part_size=min_part_size,
                              restore_seconds=restore_seconds)
        self.check_signature = check_signature
        self.min_part_size = min_part_size
        self.restore_seconds = restore_seconds
        self.log_limit = log_limit
        self.credentials: dict[str, str] = {}
        self._lock = threading.RLock()
        self._buckets: dict[str, _Bucket] = {}
        self._faults: list[_Fault] = []
        self.requests: list[RequestRecord] = []
        self.counters: collections.Counter = collections.Counter()
        self._httpd: Optional[_HttpServer] = None
        self._thread: Optional[threading.Thread] = None
        self._stopping = threading.Event()
        self.reset()

    # -- life cycle ---------------------------------------------------------

    @property
    def port(self) -> int:
        return self._httpd.server_address[1] if self._httpd else self._port

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    endpoint = url

    def start(self) -> "OssServer":
        if self._httpd is not None:
            return self
        if self.storage_dir is not None:
            os.makedirs(self.storage_dir, exist_ok=True)
        self._stopping.clear()
        self._httpd = _HttpServer((self.host, self._port), _Handler, self)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"oss-server-{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        httpd, self._httpd = self._httpd, None
        if httpd is None:
            return
        self._port = httpd.server_address[1]
        self._stopping.set()
        httpd.shutdown()
        httpd.server_close()
        httpd.close_connections()
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None

    def __enter__(self) -> "OssServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def reset(self) -> None:
        """Back to the state after construction: one empty bucket, no faults, empty log."""
        with self._lock:
            for b in self._buckets.values():
                for obj in b.objects.values():
                    obj.blob.release()
                for up in b.uploads.values():
                    for part in up.parts.values():
                        part.blob.release()
            self._buckets = {self.bucket: _Bucket(self.bucket)}
            self.credentials = {self.access_key_id: self.access_key_secret, **self._extra_credentials}
            self._faults = []
            self.requests = []
            self.counters = collections.Counter()
            for name, value in self._defaults.items():
                setattr(self, name, value)

    # -- client helper --------------------------------------------------------

    def client_bucket(self, bucket_name: Optional[str] = None, *, access_key_id: Optional[str] = None,
                      access_key_secret: Optional[str] = None, **kwargs):
        """An ``oss2.Bucket`` on this server (keyword arguments go to ``oss2.Bucket``)."""
        import oss2

        auth = oss2.Auth(access_key_id or self.access_key_id,
                         self.access_key_secret if access_key_secret is None else access_key_secret)
        return oss2.Bucket(auth, self.url, bucket_name or self.bucket, **kwargs)

    # -- direct access (no HTTP) ----------------------------------------------

    def create_bucket(self, name: str) -> None:
        with self._lock:
            self._buckets.setdefault(name, _Bucket(name))

    def bucket_names(self) -> list[str]:
        with self._lock:
            return sorted(self._buckets)

    def add_credentials(self, access_key_id: str, access_key_secret: str) -> None:
        with self._lock:
            self.credentials[access_key_id] = access_key_secret

    def put_object(self, key: str, data: Union[bytes, str], bucket: Optional[str] = None, *,
                   storage_class: str = "Standard", content_type: str = "application/octet-stream",
                   mtime: Optional[float] = None, meta: Optional[dict] = None) -> None:
        if isinstance(data, str):
            data = data.encode("utf-8")
        blob = self._store_bytes(bucket or self.bucket, [bytes(data)] if data else [])
        obj = _Object(key=key, blob=blob, etag=hashlib.md5(data).hexdigest().upper(), crc=crc64(data),
                      mtime=time.time() if mtime is None else mtime, content_type=content_type,
                      storage_class=storage_class,
                      meta={f"x-oss-meta-{k.lower()}": v for k, v in (meta or {}).items()})
        self._commit(bucket or self.bucket, obj)

    def get_object(self, key: str, bucket: Optional[str] = None) -> bytes:
        with self._lock:
            obj = self._bucket(bucket or self.bucket).objects.get(key)
            if obj is None:
                raise KeyError(key)
            chunks = obj.blob.open_range(0, obj.size)
        return b"".join(bytes(c) for c in chunks)

    def has_object(self, key: str, bucket: Optional[str] = None) -> bool:
        with self._lock:
            return key in self._bucket(bucket or self.bucket).objects

    def object_info(self, key: str, bucket: Optional[str] = None) -> dict:
        with self._lock:
            obj = self._bucket(bucket or self.bucket).objects[key]
            return dict(key=obj.key, size=obj.size, etag=obj.etag, crc64=obj.crc, mtime=obj.mtime,
                        content_type=obj.content_type, storage_class=obj.storage_class,
                        object_type=obj.object_type, meta=dict(obj.meta), restore=obj.restore)

    def list_keys(self, prefix: str = "", bucket: Optional[str] = None) -> list[str]:
        with self._lock:
            return [k for k in self._bucket(bucket or self.bucket).sorted_keys() if k.startswith(prefix)]

    def delete_object(self, key: str, bucket: Optional[str] = None) -> None:
        with self._lock:
            old = self._bucket(bucket or self.bucket).pop(key)
        if old is not None:
            old.blob.release()

    def open_uploads(self, bucket: Optional[str] = None) -> list[str]:
        """Keys of the multipart uploads not completed nor aborted."""
        with self._lock:
            return sorted(u.key for u in self._bucket(bucket or self.bucket).uploads.values())

    # -- faults -----------------------------------------------------------------

    def fail_next(self, key: KeyMatch = None, n: int = 1, *, status: int = 500,
                  code: str = "InternalError",
                  message: str = "We encountered an internal error. Please try again.",
                  method: Optional[str] = None, bucket: Optional[str] = None) -> None:
        """Answer the next ``n`` matching requests with an error instead of serving them.

        ``key``: an exact object key ("" for requests on the bucket itself), a predicate
        on the key, or None for any request.
        """
        self._add_fault(_Fault("fail", key, method, bucket, n, status=status, code=code, message=message))

    def drop_next(self, key: KeyMatch = None, n: int = 1, *, method: Optional[str] = None,
                  bucket: Optional[str] = None, after_bytes: Optional[int] = None) -> None:
        """Close the connection of the next ``n`` matching requests.

        By default nothing is answered.  With ``after_bytes`` a GET is answered with its
        headers and the first ``after_bytes`` bytes of the body before the connection closes.
        """
        self._add_fault(_Fault("drop", key, method, bucket, n, after_bytes=after_bytes))

    def slow_down(self, seconds: float, key: KeyMatch = None, n: Optional[int] = None, *,
                  method: Optional[str] = None, bucket: Optional[str] = None) -> None:
        """Hold matching answers back by ``seconds`` (all of them until cleared, or the next ``n``)."""
        self._add_fault(_Fault("slow", key, method, bucket, n, seconds=seconds))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults = []

    def _add_fault(self, fault: _Fault) -> None:
        with self._lock:
            self._faults.append(fault)

    def _take_faults(self, method: str, bucket: str, key: str) -> tuple[float, Optional[_Fault]]:
        """Total delay and the failing fault (fail or drop) that apply to one request."""
        delay, failing = 0.0, None
        with self._lock:
            for f in self._faults:
                if f.remaining == 0 or not f.matches(method, bucket, key):
                    continue
                if f.kind == "slow":
                    delay += f.seconds
                elif failing is None:
                    failing = f
                else:
                    continue
                if f.remaining is not None:
                    f.remaining -= 1
            self._faults = [f for f in self._faults if f.remaining != 0]
        return delay, failing

    # -- log ----------------------------------------------------------------------

    def _record(self, rec: RequestRecord) -> None:
        with self._lock:
            self.requests.append(rec)
            self.counters[rec.op] += 1
            if self.log_limit is not None and len(self.requests) > self.log_limit:
                del self.requests[:len(self.requests) - self.log_limit]

    def requests_for(self, op: Optional[str] = None, key: Optional[str] = None) -> list[RequestRecord]:
        with self._lock:
            return [r for r in self.requests
                    if (op is None or r.op == op) and (key is None or r.key == key)]

    # -- storage internals ----------------------------------------------------------

    def _bucket(self, name: str) -> _Bucket:
        b = self._buckets.get(name)
        if b is None:
            raise _no_such_bucket(name)
        return b

    def _new_file(self, bucket: str) -> str:
        folder = os.path.join(self.storage_dir, bucket)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, uuid.uuid4().hex)

    def _store_bytes(self, bucket: str, chunks: list[bytes]) -> _Blob:
        if self.storage_dir is None:
            return _Blob(chunks)
        path = self._new_file(bucket)
        with open(path, "wb") as f:
            for c in chunks:
                f.write(c)
        return _Blob([(path, sum(len(c) for c in chunks))])

    def _commit(self, bucket: str, obj: _Object) -> None:
        with self._lock:
            try:
                old = self._bucket(bucket).set(obj)
            except OssError:
                obj.blob.release()
                raise
        if old is not None:
            old.blob.release()


class _HttpServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 1024
    allow_reuse_address = True

    def __init__(self, address, handler, oss: OssServer):
        self.oss = oss
        self._conns: set = set()
        self._conns_lock = threading.Lock()
        super().__init__(address, handler)

    def server_bind(self):
        # skip the name lookup of HTTPServer.server_bind
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def track(self, sock, add: bool) -> None:
        with self._conns_lock:
            (self._conns.add if add else self._conns.discard)(sock)

    def close_connections(self) -> None:
        with self._conns_lock:
            conns, self._conns = list(self._conns), set()
        for sock in conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---------------------------------------------------------------------------
# request handling


class _Body:
    """The request body, read in chunks as it arrives (Content-Length or chunked)."""

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in headers.get("Transfer-Encoding", "").lower()
        length = headers.get("Content-Length")
        self.length = int(length) if length is not None and not self.chunked else None
        self.remaining = self.length or 0
        self.done = not self.chunked and not self.remaining

    def chunks(self) -> Iterator[bytes]:
        if self.chunked:
            while not self.done:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    self.done = True
                    return
                while size:
                    data = self.rfile.read(min(CHUNK, size))
                    if not data:
                        raise ConnectionError("request body ended early")
                    size -= len(data)
                    yield data
                self.rfile.readline()
        else:
            while self.remaining:
                data = self.rfile.read(min(CHUNK, self.remaining))
                if not data:
                    raise ConnectionError("request body ended early")
                self.remaining -= len(data)
                yield data
            self.done = True

    def read(self) -> bytes:
        return b"".join(self.chunks())

    def drain(self) -> None:
        for _ in self.chunks():
            pass


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host.strip("[]"))
        return True
    except ValueError:
        return host == "localhost"


def _iso8601(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))


def _http_date(t: float) -> str:
    return formatdate(int(t), usegmt=True)


def _xml(root: str, items: list) -> bytes:
    """XML document from nested (tag, value) pairs; a list value makes child elements."""

    def emit(pairs, out):
        for tag, value in pairs:
            if value is None:
                continue
            if isinstance(value, list):
                out.append(f"<{tag}>")
                emit(value, out)
                out.append(f"</{tag}>")
            else:
                out.append(f"<{tag}>{_xml_escape(str(value))}</{tag}>")

    out = ['<?xml version="1.0" encoding="UTF-8"?>\n', f"<{root}>"]
    emit(items, out)
    out.append(f"</{root}>")
    return "".join(out).encode("utf-8")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OssSandbox"
    sys_version = ""
    disable_nagle_algorithm = True
    server: _HttpServer

    # -- plumbing -------------------------------------------------------------

    def setup(self):
        super().setup()
        self.server.track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)

    def log_message(self, format, *args):  # quiet
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout, OSError):
            self.close_connection = True

    def do_GET(self):
        self._dispatch()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    # -- dispatch -------------------------------------------------------------

    def _dispatch(self):
        oss = self.server.oss
        self.request_id = uuid.uuid4().hex[:24].upper()
        self.body = _Body(self.rfile, self.headers)
        self.started = False
        self.cut_after = None
        raw_path, _, raw_query = self.path.partition("?")
        self.query = dict(parse_qsl(raw_query, keep_blank_values=True))
        self.bucket_name, self.key = self._address(raw_path)
        self.op = self._operation()
        # logged on arrival; the status is filled in when the answer starts
        self.record = RequestRecord(
            method=self.command, path=raw_path, bucket=self.bucket_name, key=self.key,
            query=self.query, op=self.op, status=0,
            headers={k.lower(): v for k, v in self.headers.items()}, time=time.time())
        oss._record(self.record)
        try:
            try:
                self._authenticate()
            except OssError:
                self.body.drain()
                raise
            delay, fault = oss._take_faults(self.command, self.bucket_name, self.key)
            if delay and oss._stopping.wait(delay):
                self.body.drain()
                self.close_connection = True
                return
            if fault is not None and fault.kind == "fail":
                self.body.drain()
                raise OssError(fault.status, fault.code, fault.message)
            if fault is not None and fault.kind == "drop" and (fault.after_bytes is None or self.op != "GetObject"):
                self.body.drain()
                self.close_connection = True
                return
            self.cut_after = fault.after_bytes if fault is not None else None
            handler = getattr(self, "_op_" + self.op, None)
            if handler is None:
                self.body.drain()
                raise OssError(501, "NotImplemented", "A header you provided implies functionality that is not implemented.")
            handler()
        except OssError as e:
            self._answer_error(e)
        except (ConnectionError, socket.timeout):  # the client went away
            self.close_connection = True
        except Exception as e:  # a fault of this server: answer it like the service would
            traceback.print_exc(file=sys.stderr)
            if self.started:
                self.close_connection = True
            else:
                self._answer_error(OssError(500, "InternalError", f"{type(e).__name__}: {e}"))
        finally:
            if not self.body.done:
                self.close_connection = True

    def _answer_error(self, e: OssError):
        try:
            self.body.drain()
        except (ConnectionError, ValueError, socket.timeout):
            self.close_connection = True
            return
        self._send_error(e)

    def _address(self, raw_path: str) -> tuple[str, str]:
        host = self.headers.get("Host") or ""
        host = host[1:host.find("]")] if host.startswith("[") else host.split(":")[0]
        if host and not _is_ip(host) and "." in host:
            first = host.split(".", 1)[0]
            with self.server.oss._lock:
                known = first in self.server.oss._buckets
            if known or self.command == "PUT" and raw_path in ("", "/"):
                return first, unquote(raw_path[1:])
        bucket, _, key = raw_path[1:].partition("/")
        return unquote(bucket), unquote(key)

    def _operation(self) -> str:
        q, m = self.query, self.command
        if not self.bucket_name:
            return "Service"
        if not self.key:
            if m == "GET" and not any(k in q for k in _SUBRESOURCES):
                return "ListObjectsV2" if "list-type" in q else "ListObjects"
            if m == "POST" and "delete" in q:
                return "DeleteMultipleObjects"
            if m == "PUT" and not q:
                return "PutBucket"
            return "Bucket" + m.title()
        if "uploads" in q:
            return "InitiateMultipartUpload" if m == "POST" else "Object" + m.title()
        if "uploadId" in q:
            return {"PUT": "UploadPart" if "partNumber" in q else "ObjectPut",
                    "POST": "CompleteMultipartUpload", "DELETE": "AbortMultipartUpload",
                    "GET": "ListParts"}.get(m, "Object" + m.title())
        if m == "POST" and "restore" in q:
            return "RestoreObject"
        if m in ("HEAD", "GET") and "objectMeta" in q:  # older clients send GET
            return "GetObjectMeta"
        if m == "HEAD":
            return "HeadObject"
        if any(k in q for k in _SUBRESOURCES if not k.startswith("response-") and k != "versionId"):
            return "Object" + m.title()
        return {"PUT": "PutObject", "GET": "GetObject", "DELETE": "DeleteObject"}.get(m, "Object" + m.title())

    # -- authentication ---------------------------------------------------------

    def _authenticate(self):
        oss = self.server.oss
        auth = self.headers.get("Authorization")
        if not auth:
            raise OssError(403, "AccessDenied", "You have no right to access this object because of bucket acl.")
        if not auth.startswith("OSS ") or ":" not in auth:
            raise OssError(400, "InvalidArgument", "Authorization header is invalid.",
                           ArgumentName="Authorization", ArgumentValue=auth)
        key_id, _, signature = auth[4:].strip().rpartition(":")
        with oss._lock:
            secret = oss.credentials.get(key_id)
        if secret is None:
            raise OssError(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.",
                           OSSAccessKeyId=key_id)
        if not oss.check_signature:
            return
        to_sign = self._string_to_sign()
        expected = base64.b64encode(hmac.new(secret.encode("utf-8"), to_sign, hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(expected, signature):
            raise OssError(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided. "
                           "Check your key and signing method.",
                           StringToSign=to_sign.decode("utf-8", "replace"), OSSAccessKeyId=key_id)

    def _string_to_sign(self) -> bytes:
        h = self.headers
        canon = sorted((k.lower(), v) for k, v in h.items() if k.lower().startswith("x-oss-"))
        headers = "".join(f"{k}:{v}\n" for k, v in canon)
        if self.bucket_name:
            resource = f"/{self.bucket_name}/{self.key}"
        else:
            resource = "/"
        sub = sorted((k, v) for k, v in self.query.items() if k in _SUBRESOURCES)
        if sub:
            resource += "?" + "&".join(f"{k}={v}" if v else k for k, v in sub)
        date = h.get("x-oss-date") or h.get("Date") or ""
        return "\n".join([self.command, h.get("Content-MD5", ""), h.get("Content-Type", ""), date,
                          headers + resource]).encode("utf-8")

    # -- answers --------------------------------------------------------------------

    def _start(self, status: int, headers: list, length: int):
        self.record.status = status
        self.started = True
        self.send_response(status)
        self.send_header("x-oss-request-id", self.request_id)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")

    def _send(self, status: int, headers: list = (), body: bytes = b"", content_type: Optional[str] = None):
        headers = list(headers)
        if content_type:
            headers.append(("Content-Type", content_type))
        self._start(status, headers, len(body))
        if body and self.command != "HEAD":
            # headers and a small body leave in one write
            self._headers_buffer.append(b"\r\n" + body)
            self.flush_headers()
        else:
            self.end_headers()

    def _send_xml(self, body: bytes, status: int = 200, headers: list = ()):
        self._send(status, headers, body, "application/xml")

    def _send_error(self, e: OssError):
        items = [("Code", e.code), ("Message", e.message), ("RequestId", self.request_id),
                 ("HostId", self.headers.get("Host", ""))] + list(e.extra.items())
        body = _xml("Error", items)
        if self.command == "HEAD":
            self._start(e.status, [("Content-Type", "application/xml"),
                                   ("x-oss-err", base64.b64encode(body).decode())], 0)
            self.end_headers()
        else:
            self._send(e.status, [], body, "application/xml")

    def _object_headers(self, obj: _Object) -> list:
        headers = [("ETag", f'"{obj.etag}"'), ("Last-Modified", _http_date(obj.mtime)),
                   ("x-oss-object-type", obj.object_type), ("x-oss-storage-class", obj.storage_class),
                   ("x-oss-hash-crc64ecma", str(obj.crc))]
        if obj.restore is not None:
            if time.time() >= obj.restore[1]:
                expiry = _http_date(obj.restore[1] + 86400)
                headers.append(("x-oss-restore", f'ongoing-request="false", expiry-date="{expiry}"'))
            else:
                headers.append(("x-oss-restore", 'ongoing-request="true"'))
        headers.extend(sorted(obj.meta.items()))
        return headers

    # -- object reads ---------------------------------------------------------------

    def _lookup(self) -> _Object:
        oss = self.server.oss
        with oss._lock:
            obj = oss._bucket(self.bucket_name).objects.get(self.key)
        if obj is None:
            raise _no_such_key(self.key)
        return obj

    def _check_conditions(self, obj: _Object):
        if_match = self.headers.get("If-Match")
        if if_match is not None and if_match.strip().strip('"') != obj.etag:
            raise OssError(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.",
                           Condition="If-Match")
        since = self.headers.get("If-Unmodified-Since")
        if since is not None:
            try:
                limit = parsedate_to_datetime(since).timestamp()
            except (TypeError, ValueError):
                limit = None
            if limit is not None and int(obj.mtime) > limit:
                raise OssError(412, "PreconditionFailed",
                               "At least one of the pre-conditions you specified did not hold.",
                               Condition="If-Unmodified-Since")

    def _range(self, size: int) -> Optional[tuple[int, int]]:
        """(start, stop) of a valid ``Range``; None means the whole object."""
        value = self.headers.get("Range")
        if not value or not value.startswith("bytes=") or "," in value:
            return None
        first, _, last = value[6:].strip().partition("-")
        try:
            if first == "":
                n = int(last)
                return (max(0, size - n), size) if n > 0 and size else None
            start = int(first)
            stop = int(last) + 1 if last else size
        except ValueError:
            return None
        if start >= size or stop <= start:
            if self.headers.get("x-oss-range-behavior") == "standard":
                raise OssError(416, "InvalidRange", "The requested range cannot be satisfied", ActualObjectSize=size)
            return None
        return start, min(stop, size)

    def _op_GetObject(self):
        oss = self.server.oss
        obj = self._lookup()
        self._check_conditions(obj)
        if not obj.readable(time.time()):
            raise OssError(403, "InvalidObjectState", "The operation is not valid for the object's state")
        rng = self._range(obj.size)
        start, stop = rng or (0, obj.size)
        headers = self._object_headers(obj) + [("Accept-Ranges", "bytes"), ("Content-Type", obj.content_type)]
        if rng:
            headers.append(("Content-Range", f"bytes {start}-{stop - 1}/{obj.size}"))
        with oss._lock:
            chunks = obj.blob.open_range(start, stop)
        cut = self.cut_after
        if cut is not None:
            self.close_connection = True
        sent = 0
        try:
            self._start(206 if rng else 200, headers, stop - start)
            if cut is not None and cut < stop - start:
                self.record.status = 0
            self.end_headers()
            for c in chunks:
                if cut is not None and sent + len(c) >= cut:
                    self.wfile.write(c[:cut - sent])
                    return
                self.wfile.write(c)
                sent += len(c)
        finally:
            chunks.close()

    def _op_HeadObject(self):
        obj = self._lookup()
        self._check_conditions(obj)
        self._start(200, self._object_headers(obj) + [("Accept-Ranges", "bytes"),
                                                      ("Content-Type", obj.content_type)], obj.size)
        self.end_headers()

    def _op_GetObjectMeta(self):
        obj = self._lookup()
        self._start(200, [("ETag", f'"{obj.etag}"'), ("Last-Modified", _http_date(obj.mtime)),
                          ("x-oss-last-access-time", _http_date(obj.mtime)),
                          ("x-oss-hash-crc64ecma", str(obj.crc))],
                    obj.size if self.command == "HEAD" else 0)  # a GET answers with no body
        self.end_headers()

    # -- object writes --------------------------------------------------------------

    def _validate_key(self):
        if len(self.key.encode("utf-8")) > 1023 or self.key.startswith(("/", "\\")):
            self.body.drain()
            raise OssError(400, "InvalidObjectName", "The specified object is not valid.", ObjectName=self.key)

    def _receive(self) -> tuple[_Blob, str, int, bytes]:
        """Read the body into storage: (blob, md5 hex upper, crc64, md5 digest)."""
        oss = self.server.oss
        if self.body.length is None and not self.body.chunked:
            raise OssError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        md5, crc = hashlib.md5(), 0
        path, f, chunks, size = None, None, [], 0
        try:
            if oss.storage_dir is not None:
                path = oss._new_file(self.bucket_name)
                f = open(path, "wb")
            for c in self.body.chunks():
                md5.update(c)
                crc = crc64(c, crc)
                size += len(c)
                if f is not None:
                    f.write(c)
                else:
                    chunks.append(c)
        except BaseException:
            if f is not None:
                f.close()
                os.unlink(path)
            raise
        if f is not None:
            f.close()
            blob = _Blob([(path, size)] if size else [])
            if not size:
                os.unlink(path)
        else:
            blob = _Blob(chunks)
        digest = md5.digest()
        given = self.headers.get("Content-MD5")
        if given is not None and given != base64.b64encode(digest).decode():
            blob.release()
            raise OssError(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
        return blob, digest.hex().upper(), crc, digest

    def _storage_class(self) -> str:
        sc = self.headers.get("x-oss-storage-class", "Standard")
        if sc not in STORAGE_CLASSES:
            self.body.drain()
            raise OssError(400, "InvalidArgument", "Invalid storage class.",
                           ArgumentName="x-oss-storage-class", ArgumentValue=sc)
        return sc

    def _meta_headers(self) -> dict:
        return {k.lower(): v for k, v in self.headers.items() if k.lower().startswith("x-oss-meta-")}

    def _op_PutObject(self):
        oss = self.server.oss
        with oss._lock:
            oss._bucket(self.bucket_name)
        self._validate_key()
        storage_class = self._storage_class()
        blob, etag, crc, _ = self._receive()
        obj = _Object(key=self.key, blob=blob, etag=etag, crc=crc, mtime=time.time(),
                      content_type=self.headers.get("Content-Type") or "application/octet-stream",
                      storage_class=storage_class, meta=self._meta_headers())
        oss._commit(self.bucket_name, obj)
        self._send(200, [("ETag", f'"{etag}"'), ("x-oss-hash-crc64ecma", str(crc)),
                         ("Content-MD5", base64.b64encode(bytes.fromhex(etag)).decode())])

    def _op_DeleteObject(self):
        oss = self.server.oss
        with oss._lock:
            old = oss._bucket(self.bucket_name).pop(self.key)
        if old is not None:
            old.blob.release()
        self._send(204)

    def _op_RestoreObject(self):
        oss = self.server.oss
        self.body.drain()
        now = time.time()
        with oss._lock:
            obj = oss._bucket(self.bucket_name).objects.get(self.key)
            if obj is None:
                raise _no_such_key(self.key)
            if obj.storage_class not in ARCHIVE_CLASSES:
                raise OssError(400, "OperationNotSupported", "The operation is not supported for this resource")
            if obj.restore is None:
                obj.restore = ("ongoing", now + oss.restore_seconds)
                status = 202
            elif now < obj.restore[1]:
                raise OssError(409, "RestoreAlreadyInProgress", "The restore operation is in progress.")
            else:
                obj.restore = ("done", obj.restore[1])
                status = 200
        self._send(status)

    # -- bucket operations -------------------------------------------------------------

    def _op_PutBucket(self):
        self.body.drain()
        self.server.oss.create_bucket(self.bucket_name)
        self._send(200, [("Location", f"/{self.bucket_name}")])

    def _op_ListObjects(self):
        oss = self.server.oss
        q = self.query
        prefix, delimiter, marker = q.get("prefix", ""), q.get("delimiter", ""), q.get("marker", "")
        try:
            max_keys = int(q.get("max-keys") or 100)
        except ValueError:
            max_keys = -1
        if not 0 < max_keys <= 1000:
            raise OssError(400, "InvalidArgument", "Argument max-keys must be an integer between 1 and 1000.",
                           ArgumentName="max-keys", ArgumentValue=q.get("max-keys"))
        url = q.get("encoding-type") == "url"
        enc = (lambda s: quote(s, safe="")) if url else (lambda s: s)
        with oss._lock:
            b = oss._bucket(self.bucket_name)
            keys = b.sorted_keys()
            i = max(bisect.bisect_right(keys, marker), bisect.bisect_left(keys, prefix))
            if delimiter and marker.startswith(prefix) and marker.endswith(delimiter) \
                    and marker.find(delimiter, len(prefix)) == len(marker) - len(delimiter):
                # the marker is a common prefix: everything under it was listed already
                while i < len(keys) and keys[i].startswith(marker):
                    i += 1
            contents, prefixes, last, truncated = [], [], None, False
            while i < len(keys):
                k = keys[i]
                if not k.startswith(prefix):
                    break
                cut = k.find(delimiter, len(prefix)) if delimiter else -1
                entry = k[:cut + len(delimiter)] if cut >= 0 else k
                if cut >= 0 and prefixes and prefixes[-1] == entry:
                    i += 1
                    continue
                if len(contents) + len(prefixes) == max_keys:
                    truncated = True
                    break
                if cut >= 0:
                    prefixes.append(entry)
                else:
                    contents.append(b.objects[k])
                last = entry
                i += 1
        items = [("Name", self.bucket_name), ("Prefix", enc(prefix)), ("Marker", enc(marker)),
                 ("MaxKeys", max_keys), ("Delimiter", enc(delimiter)),
                 ("EncodingType", "url" if url else None),
                 ("IsTruncated", "true" if truncated else "false"),
                 ("NextMarker", enc(last) if truncated else None)]
        for obj in contents:
            items.append(("Contents", [("Key", enc(obj.key)), ("LastModified", _iso8601(obj.mtime)),
                                       ("ETag", f'"{obj.etag}"'), ("Type", obj.object_type),
                                       ("Size", obj.size), ("StorageClass", obj.storage_class),
                                       ("Owner", [("ID", OWNER_ID), ("DisplayName", OWNER_ID)])]))
        for p in prefixes:
            items.append(("CommonPrefixes", [("Prefix", enc(p))]))
        self._send_xml(_xml("ListBucketResult", items))

    def _op_DeleteMultipleObjects(self):
        oss = self.server.oss
        with oss._lock:
            oss._bucket(self.bucket_name)
        data = self.body.read()
        given = self.headers.get("Content-MD5")
        if given is None:
            raise OssError(400, "InvalidRequest", "Missing required header for this request: Content-MD5")
        if given != base64.b64encode(hashlib.md5(data).digest()).decode():
            raise OssError(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
        try:
            root = ElementTree.fromstring(data)
            keys = [o.findtext("Key") for o in root.findall("Object")]
        except ElementTree.ParseError:
            root, keys = None, []
        if root is None or root.tag != "Delete" or not keys or len(keys) > 1000 or any(k is None for k in keys):
            raise OssError(400, "MalformedXML", "The XML you provided was not well-formed or did not validate "
                                                "against our published schema.")
        quiet = (root.findtext("Quiet") or "false").strip().lower() == "true"
        released = []
        with oss._lock:
            b = oss._bucket(self.bucket_name)
            for k in keys:
                old = b.pop(k)
                if old is not None:
                    released.append(old)
        for old in released:
            old.blob.release()
        url = self.query.get("encoding-type") == "url"
        items = [("EncodingType", "url" if url else None)]
        if not quiet:
            items += [("Deleted", [("Key", quote(k, safe="") if url else k)]) for k in keys]
        self._send_xml(_xml("DeleteResult", items))

    # -- multipart uploads -------------------------------------------------------------

    def _upload(self, b: _Bucket) -> _Upload:
        upload_id = self.query.get("uploadId", "")
        up = b.uploads.get(upload_id)
        if up is None or up.key != self.key:
            raise _no_such_upload(upload_id)
        return up

    def _op_InitiateMultipartUpload(self):
        oss = self.server.oss
        self._validate_key()
        storage_class = self._storage_class()
        self.body.drain()
        up = _Upload(upload_id=uuid.uuid4().hex.upper(), key=self.key,
                     content_type=self.headers.get("Content-Type") or "application/octet-stream",
                     storage_class=storage_class, meta=self._meta_headers(), initiated=time.time())
        with oss._lock:
            oss._bucket(self.bucket_name).uploads[up.upload_id] = up
        self._send_xml(_xml("InitiateMultipartUploadResult", [
            ("Bucket", self.bucket_name), ("Key", self.key), ("UploadId", up.upload_id)]))

    def _op_UploadPart(self):
        oss = self.server.oss
        try:
            number = int(self.query.get("partNumber", ""))
        except ValueError:
            number = 0
        if not 1 <= number <= 10000:
            self.body.drain()
            raise OssError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive.",
                           ArgumentName="partNumber", ArgumentValue=self.query.get("partNumber"))
        with oss._lock:
            try:
                self._upload(oss._bucket(self.bucket_name))
            except OssError:
                self.body.drain()
                raise
        blob, etag, crc, _ = self._receive()
        part = _Part(number=number, blob=blob, etag=etag, crc=crc, mtime=time.time())
        with oss._lock:
            try:
                up = self._upload(oss._bucket(self.bucket_name))
            except OssError:
                blob.release()
                raise
            old = up.parts.get(number)
            up.parts[number] = part
        if old is not None:
            old.blob.release()
        self._send(200, [("ETag", f'"{etag}"'), ("x-oss-hash-crc64ecma", str(crc))])

    def _op_CompleteMultipartUpload(self):
        oss = self.server.oss
        data = self.body.read()
        try:
            root = ElementTree.fromstring(data)
            wanted = [(int(p.findtext("PartNumber")), (p.findtext("ETag") or "").strip().strip('"'))
                      for p in root.findall("Part")]
        except (ElementTree.ParseError, TypeError, ValueError):
            root, wanted = None, []
        if root is None or root.tag != "CompleteMultipartUpload" or not wanted:
            raise OssError(400, "MalformedXML", "The XML you provided was not well-formed or did not validate "
                                                "against our published schema.")
        numbers = [n for n, _ in wanted]
        if numbers != sorted(set(numbers)):
            raise OssError(400, "InvalidPartOrder", "The list of parts was not in ascending order. "
                                                    "Parts list must specified in order by part number.")
        with oss._lock:
            b = oss._bucket(self.bucket_name)
            up = self._upload(b)
            parts = []
            for n, etag in wanted:
                part = up.parts.get(n)
                if part is None or part.etag != etag.upper():
                    raise OssError(400, "InvalidPart", "One or more of the specified parts could not be found or "
                                                       "the specified entity tag might not have matched the part's "
                                                       "entity tag.", PartNumber=n, ETag=etag)
                parts.append(part)
            for part in parts[:-1]:
                if part.blob.size < oss.min_part_size:
                    raise OssError(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum "
                                                          "allowed size.", PartNumber=part.number,
                                   MinSizeAllowed=oss.min_part_size)
            del b.uploads[up.upload_id]
            unused = [p for n, p in up.parts.items() if n not in set(numbers)]
        crc = 0
        for part in parts:
            crc = crc64_combine(crc, part.crc, part.blob.size)
        md5s = b"".join(bytes.fromhex(p.etag) for p in parts)
        etag = f"{hashlib.md5(md5s).hexdigest().upper()}-{len(parts)}"
        obj = _Object(key=self.key, blob=_Blob.concat([p.blob for p in parts]), etag=etag, crc=crc,
                      mtime=time.time(), content_type=up.content_type, storage_class=up.storage_class,
                      object_type="Multipart", meta=up.meta)
        oss._commit(self.bucket_name, obj)
        for p in unused:
            p.blob.release()
        url = self.query.get("encoding-type") == "url"
        self._send_xml(_xml("CompleteMultipartUploadResult", [
            ("EncodingType", "url" if url else None),
            ("Location", f"{self.headers.get('Host', '')}/{self.bucket_name}/{quote(self.key)}"),
            ("Bucket", self.bucket_name), ("Key", quote(self.key, safe="") if url else self.key),
            ("ETag", f'"{etag}"')]), headers=[("ETag", f'"{etag}"'), ("x-oss-hash-crc64ecma", str(crc))])

    def _op_AbortMultipartUpload(self):
        oss = self.server.oss
        self.body.drain()
        with oss._lock:
            b = oss._bucket(self.bucket_name)
            up = self._upload(b)
            del b.uploads[up.upload_id]
        for part in up.parts.values():
            part.blob.release()
        self._send(204)

    def _op_ListParts(self):
        oss = self.server.oss
        try:
            marker = int(self.query.get("part-number-marker") or 0)
            max_parts = int(self.query.get("max-parts") or 1000)
        except ValueError:
            raise OssError(400, "InvalidArgument", "part-number-marker and max-parts must be integers.")
        with oss._lock:
            up = self._upload(oss._bucket(self.bucket_name))
            parts = [up.parts[n] for n in sorted(up.parts) if n > marker]
        page, truncated = parts[:max_parts], len(parts) > max_parts
        items = [("Bucket", self.bucket_name), ("Key", self.key), ("UploadId", up.upload_id),
                 ("PartNumberMarker", marker),
                 ("NextPartNumberMarker", page[-1].number if page else marker),
                 ("MaxParts", max_parts), ("IsTruncated", "true" if truncated else "false")]
        for p in page:
            items.append(("Part", [("PartNumber", p.number), ("LastModified", _iso8601(p.mtime)),
                                   ("ETag", f'"{p.etag}"'), ("HashCrc64ecma", p.crc), ("Size", p.blob.size)]))
        self._send_xml(_xml("ListPartsResult", items))


# ---------------------------------------------------------------------------
# command line


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(prog="python -m sandbox.oss_server",
                                     description="Serve an OSS-protocol object store on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bucket", action="append", default=None,
                        help="bucket to create (repeatable); the first is the default bucket")
    parser.add_argument("--access-key-id", default=DEFAULT_ACCESS_KEY_ID)
    parser.add_argument("--access-key-secret", default=DEFAULT_ACCESS_KEY_SECRET)
    parser.add_argument("--storage-dir", default=None, help="keep object bodies in this folder")
    args = parser.parse_args(argv)
    buckets = args.bucket or [DEFAULT_BUCKET]
    server = OssServer(port=args.port, bucket=buckets[0], access_key_id=args.access_key_id,
                       access_key_secret=args.access_key_secret, storage_dir=args.storage_dir,
                       log_limit=10000)
    for name in buckets[1:]:
        server.create_bucket(name)
    with server:
        print(server.url, flush=True)
        print(f"buckets: {', '.join(server.bucket_names())}  access key id: {server.access_key_id}  "
              f"secret: {server.access_key_secret}", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
