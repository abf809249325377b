"""The OSS stand-in's side of the REST protocol: requests, the V1 signature, answers.

``Handler`` reads a request (path or virtual-host addressing, body by length or chunked),
checks its ``Authorization: OSS <id>:<signature>``, takes the faults armed for it, runs the
operation on the server's object store and answers as the service would: XML bodies, errors
with ``x-oss-request-id`` (on HEAD in the ``x-oss-err`` header).  ``HttpServer`` serves it.
"""

from __future__ import annotations

import base64
import bisect
import hashlib
import hmac
import ipaddress
import os
import socket
import sys
import traceback
import time
import uuid
from email.utils import formatdate, parsedate_to_datetime
from http.server import BaseHTTPRequestHandler
from typing import Iterator, Optional
from urllib.parse import parse_qsl, quote, unquote
from xml.etree import ElementTree
from xml.sax.saxutils import escape as _xml_escape

from sandbox.oss_faults import RequestRecord
from sandbox.oss_store import (ARCHIVE_CLASSES, CHUNK, STORAGE_CLASSES, Blob, Bucket, OssError, Part, StoredObject,
                               Upload, crc64, crc64_combine, no_such_key, no_such_upload)
from sandbox.serve import LoopbackHTTPServer

OWNER_ID = "1000000000000000"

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


class HttpServer(LoopbackHTTPServer):
    """Serves ``Handler`` for ``oss``, the OssServer whose store and hooks the requests use."""

    request_queue_size = 1024

    def __init__(self, address, handler, oss):
        self.oss = oss
        super().__init__(address, handler)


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


def _delete_denied() -> OssError:
    return OssError(403, "AccessDenied", "You have no right to access this object.", EC="0016-00000616")


class _one_byte_flipped:
    """Chunks of a body with one byte changed (the first byte of the first non-empty chunk)."""

    def __init__(self, chunks):
        self._chunks, self._done = chunks, False

    def __iter__(self):
        for c in self._chunks:
            if c and not self._done:
                self._done = True
                c = bytes([c[0] ^ 0xFF]) + c[1:]
            yield c

    def close(self):
        self._chunks.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OssSandbox"
    sys_version = ""
    disable_nagle_algorithm = True
    server: HttpServer

    # -- plumbing -------------------------------------------------------------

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
        released = oss._take_hang(self.command, self.bucket_name, self.key)
        if released is not None:
            while not released.wait(0.05):
                if oss._stopping.is_set():
                    self.close_connection = True
                    return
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

    def _object_headers(self, obj: StoredObject) -> list:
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

    def _lookup(self) -> StoredObject:
        oss = self.server.oss
        with oss._lock:
            obj = oss._bucket(self.bucket_name).objects.get(self.key)
        if obj is None:
            raise no_such_key(self.key)
        return obj

    def _check_conditions(self, obj: StoredObject):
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
        if stop > start and oss._take_corrupt(self.bucket_name, self.key):
            chunks = _one_byte_flipped(chunks)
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

    def _receive(self) -> tuple[Blob, str, int, bytes]:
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
            blob = Blob([(path, size)] if size else [])
            if not size:
                os.unlink(path)
        else:
            blob = Blob(chunks)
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
        obj = StoredObject(key=self.key, blob=blob, etag=etag, crc=crc, mtime=time.time(),
                      content_type=self.headers.get("Content-Type") or "application/octet-stream",
                      storage_class=storage_class, meta=self._meta_headers())
        oss._commit(self.bucket_name, obj)
        self._send(200, [("ETag", f'"{etag}"'), ("x-oss-hash-crc64ecma", str(crc)),
                         ("Content-MD5", base64.b64encode(bytes.fromhex(etag)).decode())])

    def _op_DeleteObject(self):
        oss = self.server.oss
        if oss._is_refused(self.bucket_name, self.key):
            raise _delete_denied()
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
                raise no_such_key(self.key)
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
        if any(oss._is_refused(self.bucket_name, k) for k in keys):
            raise _delete_denied()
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

    def _upload(self, b: Bucket) -> Upload:
        upload_id = self.query.get("uploadId", "")
        up = b.uploads.get(upload_id)
        if up is None or up.key != self.key:
            raise no_such_upload(upload_id)
        return up

    def _op_InitiateMultipartUpload(self):
        oss = self.server.oss
        self._validate_key()
        storage_class = self._storage_class()
        self.body.drain()
        up = Upload(upload_id=uuid.uuid4().hex.upper(), key=self.key,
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
        part = Part(number=number, blob=blob, etag=etag, crc=crc, mtime=time.time())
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
        obj = StoredObject(key=self.key, blob=Blob.concat([p.blob for p in parts]), etag=etag, crc=crc,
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
