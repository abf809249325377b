"""Stand-in for Amazon S3: the moto S3 API served over a real socket on 127.0.0.1.

``with S3Server() as server:`` starts it on a free port; ``server.url`` is the endpoint.
boto3 sessions reach it when ``AWS_ENDPOINT_URL_S3`` names it (``server.env()`` gives
the variables to set). moto keeps its buckets in process memory, shared by all servers
of the process; use a fresh bucket name per test.

Faults, armed with ``server.fail(key, count=1, methods=None, status=500, delay=0)``: the
next ``count`` requests for ``key`` (any bucket; ``methods`` such as ``{"PUT"}`` narrows them)
get an S3 error answer with that status instead of reaching moto, after ``delay`` seconds.
``server.slow_down(seconds, key=None, methods=None)`` holds every matching request (any key
when ``key`` is None) back by ``seconds`` until the faults are cleared.

Every request is kept in ``requests`` as a dict with ``method``, ``bucket``, ``key``,
``query`` and ``status`` (the status of injected faults; None for the ones moto answered).

Run ``python -m sandbox.s3_server [--port N]`` to serve until Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import logging
import threading
import time

from moto.server import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import make_server

from sandbox.serve import LOOPBACK, Served, serve

_ERROR_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>{code}</Code><Message>injected fault</Message><Key>{key}</Key></Error>"
)
_CODES = {500: "InternalError", 503: "SlowDown", 403: "AccessDenied", 404: "NoSuchKey"}


class S3Server(Served):
    def __init__(self, host: str = LOOPBACK, port: int = 0, region: str = "us-east-1"):
        super().__init__(host, port)
        self.region = region
        self.requests: list[dict] = []
        self._faults: list[dict] = []
        self._slow: list[dict] = []
        self._lock = threading.Lock()
        self._app = DomainDispatcherApplication(create_backend_app)

    def _server(self):
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        return make_server(self.host, self._port, self._wsgi, threaded=True)

    def env(self) -> dict:
        """Environment that points boto3 at this server."""
        return {"AWS_ENDPOINT_URL_S3": self.url, "AWS_DEFAULT_REGION": self.region}

    def fail(self, key: str, count: int = 1, methods=None, status: int = 500, delay: float = 0) -> None:
        with self._lock:
            self._faults.append({"key": key, "count": count, "status": status, "delay": delay,
                                 "methods": {m.upper() for m in methods} if methods else None})

    def slow_down(self, seconds: float, key=None, methods=None) -> None:
        with self._lock:
            self._slow.append({"key": key, "seconds": seconds,
                               "methods": {m.upper() for m in methods} if methods else None})

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()
            self._slow.clear()

    def _take_fault(self, method: str, key: str):
        """(status of the fault or None, seconds to hold the answer back)"""
        with self._lock:
            delay = sum(s["seconds"] for s in self._slow
                        if (s["key"] is None or s["key"] == key) and (s["methods"] is None or method in s["methods"]))
            for f in self._faults:
                if f["key"] == key and f["count"] > 0 and (f["methods"] is None or method in f["methods"]):
                    f["count"] -= 1
                    return f["status"], delay + f["delay"]
        return None, delay

    def _wsgi(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        path = environ.get("PATH_INFO", "").encode("latin-1").decode("utf-8", "replace")
        bucket, _, key = path.lstrip("/").partition("/")
        status, delay = self._take_fault(method, key) if key else (None, 0)
        if delay:
            time.sleep(delay)
        with self._lock:
            self.requests.append({"method": method, "bucket": bucket, "key": key,
                                  "query": environ.get("QUERY_STRING", ""), "status": status,
                                  "time": time.time()})
        if status is None:
            return self._app(environ, start_response)
        body = b"" if method == "HEAD" else _ERROR_BODY.format(
            code=_CODES.get(status, "InternalError"), key=key).encode()
        start_response(f"{status} Injected", [("Content-Type", "application/xml"),
                                              ("Content-Length", str(len(body)))])
        return [body]


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    serve(S3Server(port=args.port), lambda s: [f"S3 stand-in at {s.url} (AWS_ENDPOINT_URL_S3={s.url})"])


if __name__ == "__main__":
    main()
