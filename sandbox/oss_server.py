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

The parts: ``sandbox.oss_protocol`` (requests, signature, answers), ``sandbox.oss_store``
(buckets and objects), ``sandbox.oss_faults`` (fault hooks and request log).

Run ``python -m sandbox.oss_server [--port N] [--bucket B]... [--storage-dir D]`` to serve
until Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import os
import threading
from typing import Optional

from sandbox.oss_faults import FaultHooks, RequestRecord
from sandbox.oss_protocol import Handler, HttpServer
from sandbox.oss_store import DEFAULT_BUCKET, ObjectStore, crc64, crc64_combine
from sandbox.serve import LOOPBACK, Served, serve

__all__ = ["OssServer", "RequestRecord", "crc64", "crc64_combine"]

DEFAULT_ACCESS_KEY_ID = "test-access-key-id"
DEFAULT_ACCESS_KEY_SECRET = "test-access-key-secret"


class OssServer(ObjectStore, FaultHooks, Served):
    """OSS-protocol server on 127.0.0.1, run in a background thread.

    ``storage_dir``: keep object bodies as files in this folder instead of in memory.
    ``credentials``: extra ``{access_key_id: secret}`` pairs besides the default pair.
    ``check_signature``: refuse requests whose signature is wrong (default on).
    ``min_part_size``: smallest size of a multipart part other than the last.
    ``restore_seconds``: how long a restore of an archived object takes.
    ``log_limit``: keep only about this many entries in :attr:`requests` (None: all).
    """

    end_connections_on_stop = True

    def __init__(self, host: str = LOOPBACK, port: int = 0, *,
                 bucket: str = DEFAULT_BUCKET,
                 access_key_id: str = DEFAULT_ACCESS_KEY_ID,
                 access_key_secret: str = DEFAULT_ACCESS_KEY_SECRET,
                 credentials: Optional[dict] = None,
                 storage_dir: Optional[str] = None,
                 check_signature: bool = True,
                 min_part_size: int = 100 * 1024,
                 restore_seconds: float = 0.0,
                 log_limit: Optional[int] = None):
        lock = threading.RLock()
        Served.__init__(self, host, port)
        ObjectStore.__init__(self, bucket, storage_dir, lock)
        FaultHooks.__init__(self, lock, log_limit)
        self.access_key_id = access_key_id
        self.access_key_secret = access_key_secret
        self._extra_credentials = dict(credentials or {})
        self._defaults = dict(check_signature=check_signature, min_part_size=min_part_size,
                              restore_seconds=restore_seconds)
        self.check_signature = check_signature
        self.min_part_size = min_part_size
        self.restore_seconds = restore_seconds
        self.credentials: dict[str, str] = {}
        self.reset()

    endpoint = Served.url

    def _server(self) -> HttpServer:
        if self.storage_dir is not None:
            os.makedirs(self.storage_dir, exist_ok=True)
        return HttpServer((self.host, self._port), Handler, self)

    def reset(self) -> None:
        """Back to the state after construction: one empty bucket, no faults, empty log."""
        with self._lock:
            self._clear_store()
            self._clear_hooks()
            self.credentials = {self.access_key_id: self.access_key_secret, **self._extra_credentials}
            for name, value in self._defaults.items():
                setattr(self, name, value)

    def add_credentials(self, access_key_id: str, access_key_secret: str) -> None:
        with self._lock:
            self.credentials[access_key_id] = access_key_secret

    # -- client helper --------------------------------------------------------

    def client_bucket(self, bucket_name: Optional[str] = None, *, access_key_id: Optional[str] = None,
                      access_key_secret: Optional[str] = None, **kwargs):
        """An ``oss2.Bucket`` on this server (keyword arguments go to ``oss2.Bucket``)."""
        import oss2

        auth = oss2.Auth(access_key_id or self.access_key_id,
                         self.access_key_secret if access_key_secret is None else access_key_secret)
        return oss2.Bucket(auth, self.url, bucket_name or self.bucket, **kwargs)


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
    serve(server, lambda s: [s.url, f"buckets: {', '.join(s.bucket_names())}  access key id: {s.access_key_id}  "
                                    f"secret: {s.access_key_secret}"])


if __name__ == "__main__":
    main()
