"""The object store behind the OSS stand-in: buckets, objects, multipart uploads.

Bodies are kept as lists of segments (bytes in memory, or files in ``storage_dir``) and are
never joined into one string, so a large object costs one copy in memory or one file on disk.
``ObjectStore`` is the store's half of ``OssServer``: direct access without HTTP, and what the
request handlers use to find and commit objects.  CRC-64/ECMA-182 as the service reports it:
``crc64`` and ``crc64_combine``.
"""

from __future__ import annotations

import bisect
import hashlib
import os
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Iterator, Optional, Union

import crcmod

CHUNK = 1 << 20
DEFAULT_BUCKET = "test-bucket"
ARCHIVE_CLASSES = ("Archive", "ColdArchive", "DeepColdArchive")
STORAGE_CLASSES = ("Standard", "IA") + ARCHIVE_CLASSES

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


class Blob:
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
    def concat(cls, blobs: list["Blob"]) -> "Blob":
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
class StoredObject:
    key: str
    blob: Blob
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
class Part:
    number: int
    blob: Blob
    etag: str
    crc: int
    mtime: float


@dataclass
class Upload:
    upload_id: str
    key: str
    content_type: str
    storage_class: str
    meta: dict
    initiated: float
    parts: dict = field(default_factory=dict)  # number -> Part


class Bucket:
    def __init__(self, name: str):
        self.name = name
        self.objects: dict[str, StoredObject] = {}
        self.uploads: dict[str, Upload] = {}
        self._sorted: Optional[list[str]] = None

    def sorted_keys(self) -> list[str]:
        if self._sorted is None:
            self._sorted = sorted(self.objects)
        return self._sorted

    def set(self, obj: StoredObject) -> Optional[StoredObject]:
        old = self.objects.get(obj.key)
        if old is None:
            self._sorted = None
        self.objects[obj.key] = obj
        return old

    def pop(self, key: str) -> Optional[StoredObject]:
        old = self.objects.pop(key, None)
        if old is not None:
            self._sorted = None
        return old


class OssError(Exception):
    """An error answer: HTTP status, OSS code, message and extra XML elements."""

    def __init__(self, status: int, code: str, message: str, **extra):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message, self.extra = status, code, message, extra


def no_such_bucket(name):
    return OssError(404, "NoSuchBucket", "The specified bucket does not exist.", BucketName=name)


def no_such_key(key):
    return OssError(404, "NoSuchKey", "The specified key does not exist.", Key=key)


def no_such_upload(upload_id):
    return OssError(404, "NoSuchUpload",
                    "The specified upload does not exist. The upload ID may be invalid, "
                    "or the upload may have been aborted or completed.", UploadId=upload_id)


# ---------------------------------------------------------------------------
# the store


class ObjectStore:
    """Buckets of objects in memory or under ``storage_dir``; ``bucket`` is the default bucket."""

    def __init__(self, bucket: str, storage_dir: Optional[str], lock: threading.RLock):
        self.bucket = bucket
        self.storage_dir = os.fspath(storage_dir) if storage_dir is not None else None
        self._lock = lock
        self._buckets: dict[str, Bucket] = {}

    def _clear_store(self) -> None:
        """Release every stored body; leave the default bucket, empty."""
        with self._lock:
            for b in self._buckets.values():
                for obj in b.objects.values():
                    obj.blob.release()
                for up in b.uploads.values():
                    for part in up.parts.values():
                        part.blob.release()
            self._buckets = {self.bucket: Bucket(self.bucket)}

    # -- direct access (no HTTP) ----------------------------------------------

    def create_bucket(self, name: str) -> None:
        with self._lock:
            self._buckets.setdefault(name, Bucket(name))

    def bucket_names(self) -> list[str]:
        with self._lock:
            return sorted(self._buckets)

    def put_object(self, key: str, data: Union[bytes, str], bucket: Optional[str] = None, *,
                   storage_class: str = "Standard", content_type: str = "application/octet-stream",
                   mtime: Optional[float] = None, meta: Optional[dict] = None) -> None:
        if isinstance(data, str):
            data = data.encode("utf-8")
        blob = self._store_bytes(bucket or self.bucket, [bytes(data)] if data else [])
        obj = StoredObject(key=key, blob=blob, etag=hashlib.md5(data).hexdigest().upper(), crc=crc64(data),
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

    # -- storage internals ----------------------------------------------------------

    def _bucket(self, name: str) -> Bucket:
        b = self._buckets.get(name)
        if b is None:
            raise no_such_bucket(name)
        return b

    def _new_file(self, bucket: str) -> str:
        folder = os.path.join(self.storage_dir, bucket)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, uuid.uuid4().hex)

    def _store_bytes(self, bucket: str, chunks: list[bytes]) -> Blob:
        if self.storage_dir is None:
            return Blob(chunks)
        path = self._new_file(bucket)
        with open(path, "wb") as f:
            for c in chunks:
                f.write(c)
        return Blob([(path, sum(len(c) for c in chunks))])

    def _commit(self, bucket: str, obj: StoredObject) -> None:
        with self._lock:
            try:
                old = self._bucket(bucket).set(obj)
            except OssError:
                obj.blob.release()
                raise
        if old is not None:
            old.blob.release()
