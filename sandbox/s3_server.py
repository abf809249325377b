"""Stand-in for Amazon S3: the moto S3 API served over a real socket on 127.0.0.1.

``with S3Server() as server:`` starts it on a free port; ``server.url`` is the endpoint.
boto3 sessions reach it when ``AWS_ENDPOINT_URL_S3`` names it (``server.env()`` gives
the variables to set). moto keeps its buckets in process memory, shared by all servers
of the process; use a fresh bucket name per test.

``S3Server(buckets=["b"])`` creates buckets at start (``server.create_bucket(name)`` later).
``S3Server(credentials={"AKID": "secret"})`` checks the Signature Version 4 of every request
(header or presigned query) against those pairs, as the service does: an unknown key id gets
403 ``InvalidAccessKeyId``, a wrong signature 403 ``SignatureDoesNotMatch``, an unsigned
request 403 ``AccessDenied``. Without ``credentials`` any signature is taken.

Faults, armed with ``server.fail(key, count=1, methods=None, status=500, delay=0)``: the
next ``count`` requests for ``key`` (any bucket; ``methods`` such as ``{"PUT"}`` narrows them)
get an S3 error answer with that status instead of reaching moto, after ``delay`` seconds.
``server.slow_down(seconds, key=None, methods=None)`` holds every matching request (any key
when ``key`` is None) back by ``seconds`` until the faults are cleared.
``server.refuse_delete(key)``: the key cannot be deleted. A ``DELETE`` of it answers 403
``AccessDenied``; a multi-object delete (``POST ?delete``) deletes the other keys and answers
200 with an ``<Error><Key>key</Key><Code>AccessDenied</Code>...`` entry for it (also in quiet
mode). The object is kept.
``server.corrupt_next(key, count=1)``: the next ``count`` GETs of ``key`` that answer a body get
it with its first byte flipped; length and headers (ETag, stored checksums) stay those of the object.
``server.hang(key=None, count=1, method=None)``: the next ``count`` matching requests (any
request when ``key`` is None) are read and never answered until ``clear_faults()`` (then they
are served) or the server stops (then their connection is closed without an answer).
``server.clear_faults()`` ends all of these.

An object that carries no stored checksum, only its ETag, as older clients leave them: put it
with ``boto3.client("s3", config=botocore.config.Config(request_checksum_calculation=
"when_required"))`` (botocore 1.36 and later; older botocore sends no checksum anyway), or use
``server.put_plain(bucket, key, data)``, which does that.

Every request is kept in ``requests`` as a dict with ``method``, ``bucket``, ``key``,
``query`` and ``status`` (the status of injected faults; None for the ones moto answered).

Run ``python -m sandbox.s3_server [--port N] [--bucket B]... [--access-key-id ID
--secret-access-key SECRET]`` to serve until Ctrl-C or SIGTERM; with the key pair it checks
signatures against it, without it any signature is taken.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import io
import logging
import re
import socket
import threading
import time
from urllib.parse import parse_qsl, quote, unquote
from xml.etree import ElementTree
from xml.sax.saxutils import escape as _xml_escape

from moto.server import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import make_server

from sandbox.serve import LOOPBACK, Served, serve

_ERROR_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>{code}</Code><Message>{message}</Message><Key>{key}</Key></Error>"
)
_CODES = {500: "InternalError", 503: "SlowDown", 403: "AccessDenied", 404: "NoSuchKey"}
_S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
_V2_SUBRESOURCES = frozenset(
    """acl delete lifecycle location logging notification partNumber policy requestPayment tagging
    torrent uploadId uploads versionId versioning versions website response-content-type
    response-content-language response-expires response-cache-control response-content-disposition
    response-content-encoding""".split())
_AUTH_RE = re.compile(r"AWS4-HMAC-SHA256\s+Credential=([^,]+),\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]+)")


class _Refused(Exception):
    def __init__(self, status: int, code: str, message: str):
        self.status, self.code, self.message = status, code, message


def _matches(rule: dict, method: str, key: str) -> bool:
    return (rule["key"] is None or rule["key"] == key) and (rule["methods"] is None or method in rule["methods"])


def _methods(methods) -> set | None:
    if methods is None:
        return None
    return {methods.upper()} if isinstance(methods, str) else {m.upper() for m in methods}


class S3Server(Served):
    def __init__(self, host: str = LOOPBACK, port: int = 0, region: str = "us-east-1",
                 credentials: dict | None = None, buckets=()):
        super().__init__(host, port)
        self.region = region
        self.credentials = dict(credentials) if credentials else None
        self.buckets = list(buckets)
        self.requests: list[dict] = []
        self._faults: list[dict] = []
        self._slow: list[dict] = []
        self._refused: set[str] = set()
        self._corrupt: dict[str, int] = {}
        self._hangs: list[dict] = []
        self._released = threading.Event()  # set when the faults are cleared: hung requests go on
        self._lock = threading.Lock()
        self._app = DomainDispatcherApplication(create_backend_app)

    def _server(self):
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        return make_server(self.host, self._port, self._wsgi, threaded=True)

    def start(self):
        super().start()
        for name in self.buckets:
            self.create_bucket(name)
        return self

    def env(self) -> dict:
        """Environment that points boto3 at this server."""
        return {"AWS_ENDPOINT_URL_S3": self.url, "AWS_DEFAULT_REGION": self.region}

    def client(self, **config):
        """A boto3 S3 client of this server, signed with its first credentials (botocore Config keywords)."""
        import boto3
        import botocore.config

        key_id, secret = next(iter((self.credentials or {"any": "any"}).items()))
        return boto3.client("s3", endpoint_url=self.url, region_name=self.region, aws_access_key_id=key_id,
                            aws_secret_access_key=secret, config=botocore.config.Config(**config))

    def create_bucket(self, name: str) -> None:
        client = self.client()
        try:
            client.create_bucket(Bucket=name)
        except client.exceptions.BucketAlreadyOwnedByYou:
            pass

    def put_plain(self, bucket: str, key: str, data: bytes) -> None:
        """Store an object with no checksum besides its ETag, as clients did before checksums."""
        try:
            client = self.client(request_checksum_calculation="when_required")
        except TypeError:  # botocore before 1.36 sends no checksum of its own
            client = self.client()
        client.put_object(Bucket=bucket, Key=key, Body=data)

    # -- faults --------------------------------------------------------------------

    def fail(self, key: str, count: int = 1, methods=None, status: int = 500, delay: float = 0) -> None:
        with self._lock:
            self._faults.append({"key": key, "count": count, "status": status, "delay": delay,
                                 "methods": _methods(methods)})

    def slow_down(self, seconds: float, key=None, methods=None) -> None:
        with self._lock:
            self._slow.append({"key": key, "seconds": seconds, "methods": _methods(methods)})

    def refuse_delete(self, key: str) -> None:
        with self._lock:
            self._refused.add(key)

    def corrupt_next(self, key: str, count: int = 1) -> None:
        with self._lock:
            self._corrupt[key] = self._corrupt.get(key, 0) + count

    def hang(self, key=None, count: int = 1, method=None) -> None:
        with self._lock:
            self._hangs.append({"key": key, "count": count, "methods": _methods(method)})

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()
            self._slow.clear()
            self._refused.clear()
            self._corrupt.clear()
            self._hangs.clear()
            released, self._released = self._released, threading.Event()
        released.set()

    def _take_fault(self, method: str, key: str):
        """(status of the fault or None, seconds to hold the answer back)"""
        with self._lock:
            delay = sum(s["seconds"] for s in self._slow if _matches(s, method, key))
            for f in self._faults:
                if f["key"] == key and f["count"] > 0 and (f["methods"] is None or method in f["methods"]):
                    f["count"] -= 1
                    return f["status"], delay + f["delay"]
        return None, delay

    def _take_hang(self, method: str, key: str):
        """The event that releases this request when it is to hang, else None."""
        with self._lock:
            for h in self._hangs:
                if h["count"] > 0 and _matches(h, method, key):
                    h["count"] -= 1
                    return self._released
        return None

    def _take_corrupt(self, key: str) -> bool:
        with self._lock:
            if self._corrupt.get(key, 0) <= 0:
                return False
            self._corrupt[key] -= 1
            return True

    def _is_refused(self, key: str) -> bool:
        with self._lock:
            return key in self._refused

    # -- credentials ---------------------------------------------------------------

    def _check_signature(self, environ) -> None:
        """Refuse a request whose Signature Version 4 does not match the known credentials."""
        query = parse_qsl(environ.get("QUERY_STRING", ""), keep_blank_values=True)
        auth = environ.get("HTTP_AUTHORIZATION", "")
        params = dict(query)
        if auth.startswith("AWS4-HMAC-SHA256"):
            m = _AUTH_RE.match(auth)
            if m is None:
                raise _Refused(400, "AuthorizationHeaderMalformed", "The authorization header is malformed.")
            credential, signed, signature = m.groups()
            amz_date = environ.get("HTTP_X_AMZ_DATE", "")
            payload = environ.get("HTTP_X_AMZ_CONTENT_SHA256", "UNSIGNED-PAYLOAD")
        elif "X-Amz-Signature" in params:
            credential, signed = params.get("X-Amz-Credential", ""), params.get("X-Amz-SignedHeaders", "")
            signature, amz_date = params["X-Amz-Signature"], params.get("X-Amz-Date", "")
            payload = "UNSIGNED-PAYLOAD"
            query = [(k, v) for k, v in query if k != "X-Amz-Signature"]
        elif auth.startswith("AWS ") or "Signature" in params:
            return self._check_signature_v2(environ, auth, params)
        else:
            raise _Refused(403, "AccessDenied", "Access Denied")
        key_id, _, scope = credential.partition("/")
        secret = self.credentials.get(key_id)
        if secret is None:
            raise _Refused(403, "InvalidAccessKeyId",
                           "The AWS Access Key Id you provided does not exist in our records.")
        raw_path = environ.get("RAW_URI") or environ.get("REQUEST_URI") or quote(environ.get("PATH_INFO", "/"))
        path = raw_path.split("?", 1)[0] or "/"
        canonical_query = "&".join(f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in sorted(query))
        headers = []
        for name in signed.split(";"):
            if name == "host":
                value = environ.get("HTTP_HOST", "")
            elif name in ("content-type", "content-length"):
                value = environ.get(name.upper().replace("-", "_"), "")
            else:
                value = environ.get("HTTP_" + name.upper().replace("-", "_"), "")
            headers.append(f"{name}:{' '.join(value.split())}\n")
        canonical = "\n".join([environ["REQUEST_METHOD"], path, canonical_query, "".join(headers), signed, payload])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode("utf-8")).hexdigest()])
        k = ("AWS4" + secret).encode("utf-8")
        for part in scope.split("/"):
            k = hmac.new(k, part.encode("utf-8"), hashlib.sha256).digest()
        expected = hmac.new(k, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            raise _Refused(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided. "
                           "Check your key and signing method.")

    def _check_signature_v2(self, environ, auth: str, params: dict) -> None:
        """The older signature (header ``AWS id:signature`` or a presigned URL with ``Signature``)."""
        if auth.startswith("AWS "):
            key_id, _, signature = auth[4:].strip().rpartition(":")
            date = "" if "HTTP_X_AMZ_DATE" in environ else environ.get("HTTP_DATE", "")
        else:
            key_id, signature, date = params.get("AWSAccessKeyId", ""), params["Signature"], params.get("Expires", "")
        secret = self.credentials.get(key_id)
        if secret is None:
            raise _Refused(403, "InvalidAccessKeyId",
                           "The AWS Access Key Id you provided does not exist in our records.")
        amz = sorted((n[5:].lower().replace("_", "-"), " ".join(v.split()))
                     for n, v in environ.items() if n.startswith("HTTP_X_AMZ_"))
        raw_path = environ.get("RAW_URI") or environ.get("REQUEST_URI") or quote(environ.get("PATH_INFO", "/"))
        resource = raw_path.split("?", 1)[0] or "/"
        sub = sorted((k, v) for k, v in parse_qsl(environ.get("QUERY_STRING", ""), keep_blank_values=True)
                     if k in _V2_SUBRESOURCES)
        if sub:
            resource += "?" + "&".join(f"{k}={v}" if v else k for k, v in sub)
        to_sign = "\n".join([environ["REQUEST_METHOD"], environ.get("HTTP_CONTENT_MD5", ""),
                             environ.get("CONTENT_TYPE", ""), date, "".join(f"{k}:{v}\n" for k, v in amz) + resource])
        expected = base64.b64encode(hmac.new(secret.encode("utf-8"), to_sign.encode("utf-8"), hashlib.sha1).digest())
        if not hmac.compare_digest(expected.decode(), signature):
            raise _Refused(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided. "
                           "Check your key and signing method.")

    # -- serving -------------------------------------------------------------------

    def _wsgi(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        path = environ.get("PATH_INFO", "").encode("latin-1").decode("utf-8", "replace")
        bucket, _, key = path.lstrip("/").partition("/")
        query = environ.get("QUERY_STRING", "")
        record = {"method": method, "bucket": bucket, "key": key, "query": query, "status": None,
                  "time": time.time()}
        with self._lock:
            self.requests.append(record)
        released = self._take_hang(method, key)
        if released is not None:
            while not released.wait(0.05):
                if self._stopping.is_set():
                    return self._hang_up(environ, start_response)
        if self.credentials is not None:
            try:
                self._check_signature(environ)
            except _Refused as e:
                record["status"] = e.status
                return self._error(start_response, method, e.status, e.code, e.message, key)
        status, delay = self._take_fault(method, key) if key else (None, 0)
        if delay:
            time.sleep(delay)
        if status is None and key and method == "DELETE" and "uploadId" not in query and self._is_refused(key):
            status = 403
        if status is not None:
            record["status"] = status
            return self._error(start_response, method, status, _CODES.get(status, "InternalError"),
                               "Access Denied" if status == 403 else "injected fault", key)
        if bucket and not key and method == "POST" and "delete" in dict(parse_qsl(query, keep_blank_values=True)):
            return self._delete_objects(environ, start_response)
        if key and method == "GET" and self._take_corrupt_on_body(key):
            return self._corrupted(environ, start_response, key)
        return self._app(environ, start_response)

    def _take_corrupt_on_body(self, key: str) -> bool:
        with self._lock:
            return self._corrupt.get(key, 0) > 0

    def _error(self, start_response, method, status, code, message, key=""):
        body = b"" if method == "HEAD" else _ERROR_BODY.format(
            code=code, message=_xml_escape(message), key=_xml_escape(key)).encode()
        start_response(f"{status} {code}", [("Content-Type", "application/xml"),
                                            ("Content-Length", str(len(body)))])
        return [body]

    def _hang_up(self, environ, start_response):
        """Close the connection of a hung request without an answer."""
        sock = environ.get("werkzeug.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        start_response("503 Stopping", [("Content-Length", "0"), ("Connection", "close")])
        return [b""]

    def _corrupted(self, environ, start_response, key):
        """moto's answer with one byte of the body flipped."""
        answer = {}

        def keep_status(status, headers, exc_info=None):
            answer["status"], answer["headers"] = status, headers
            return lambda data: None

        body = b"".join(self._app(environ, keep_status))
        if body and answer["status"].startswith("20") and self._take_corrupt(key):
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        start_response(answer["status"], answer["headers"])
        return [body]

    def _delete_objects(self, environ, start_response):
        """A multi-object delete: refused keys stay and get an AccessDenied entry; quiet mode lists
        only the errors (moto itself lists every key)."""
        length = int(environ.get("CONTENT_LENGTH") or 0)
        data = environ["wsgi.input"].read(length) if length else b""
        environ["wsgi.input"] = io.BytesIO(data)
        try:
            root = ElementTree.fromstring(data)
        except ElementTree.ParseError:
            return self._app(environ, start_response)

        def name(el):
            return el.tag.rsplit("}", 1)[-1]

        quiet = next((c.text or "" for c in root if name(c) == "Quiet"), None)
        kept, refused = [], []
        for obj in (c for c in root if name(c) == "Object"):
            k = next((c.text or "" for c in obj if name(c) == "Key"), None)
            (refused if k is not None and self._is_refused(k) else kept).append((k, obj))
        errors = "".join(f"<Error><Key>{_xml_escape(k)}</Key><Code>AccessDenied</Code>"
                         f"<Message>Access Denied</Message></Error>" for k, _ in refused)
        empty = (f'<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="{_S3_NS}">'
                 f"</DeleteResult>").encode()
        if refused and not kept:
            status, headers, body = "200 OK", [("Content-Type", "application/xml")], empty
        else:
            if refused:
                parts = [f'<Delete xmlns="{_S3_NS}">']
                if quiet is not None:
                    parts.append(f"<Quiet>{_xml_escape(quiet)}</Quiet>")
                for _, obj in kept:
                    parts.append("<Object>" + "".join(f"<{name(c)}>{_xml_escape(c.text or '')}</{name(c)}>"
                                                      for c in obj) + "</Object>")
                rest = ("".join(parts) + "</Delete>").encode("utf-8")
                environ["wsgi.input"] = io.BytesIO(rest)
                environ["CONTENT_LENGTH"] = str(len(rest))
                environ["HTTP_CONTENT_MD5"] = base64.b64encode(hashlib.md5(rest).digest()).decode()
                for header in [n for n in environ if n.startswith("HTTP_X_AMZ_CHECKSUM_")]:
                    del environ[header]
                environ.pop("HTTP_X_AMZ_SDK_CHECKSUM_ALGORITHM", None)
            answer = {}

            def keep_status(status, headers, exc_info=None):
                answer["status"], answer["headers"] = status, headers
                return lambda data: None

            body = b"".join(self._app(environ, keep_status))
            status = answer["status"]
            headers = [(k, v) for k, v in answer["headers"] if k.lower() != "content-length"]
            if not status.startswith("200"):
                start_response(status, headers + [("Content-Length", str(len(body)))])
                return [body]
        text = body.decode("utf-8") if body.strip() else empty.decode()
        if (quiet or "").strip().lower() == "true":
            text = re.sub(r"<Deleted>.*?</Deleted>", "", text, flags=re.S)
        end = text.rfind("</DeleteResult>")
        text = text[:end] + errors + text[end:]
        body = text.encode("utf-8")
        start_response(status, headers + [("Content-Length", str(len(body)))])
        return [body]


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(prog="python -m sandbox.s3_server",
                                     description="Serve an S3 API (moto) on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--bucket", action="append", default=[], help="bucket to create (repeatable)")
    parser.add_argument("--access-key-id", help="check signatures against this key id (with --secret-access-key)")
    parser.add_argument("--secret-access-key")
    args = parser.parse_args(argv)
    if (args.access_key_id is None) != (args.secret_access_key is None):
        parser.error("--access-key-id and --secret-access-key go together")
    credentials = {args.access_key_id: args.secret_access_key} if args.access_key_id is not None else None
    server = S3Server(port=args.port, region=args.region, buckets=args.bucket, credentials=credentials)

    def announce(s):
        yield f"S3 stand-in at {s.url} (AWS_ENDPOINT_URL_S3={s.url})"
        yield f"buckets: {', '.join(s.buckets) or '(none)'}"
        if credentials:
            yield f"access key id: {args.access_key_id}  secret: {args.secret_access_key} (other signatures refused)"
        else:
            yield "credentials: any signature is taken (give --access-key-id and --secret-access-key to check them)"

    serve(server, announce)


if __name__ == "__main__":
    main()
