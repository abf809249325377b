"""Stand-in for the analytics platform's Presto engine (client REST protocol).

* ``POST /v1/statement``: the body is the SQL; ``X-Presto-User`` is required and
  ``X-Presto-Catalog/Schema/Source/Session`` are kept.  The answer (state QUEUED) has
  ``id``, ``infoUri``, ``nextUri`` and ``stats``.
* ``GET /v1/statement/<id>/<n>``: page ``n`` of the result with ``columns`` and
  ``data`` (``page_rows`` rows each, generated when asked for); the last page has no
  ``nextUri``.  A query the catalog does not know fails on its first page with an
  ``error`` object (``message``, ``errorCode``, ``errorName``, ``errorType``).
* ``DELETE /v1/statement/<id>/<n>``: cancels the query (204).

Rows come from the same ``Catalog`` as the HTTP query endpoint (``sandbox.query_data``).
With ``basic_auth=(user, password)`` every request must carry those credentials (401).

Faults, armed with ``server.inject(kind, count=1, sql=None, **params)``; each of the next
``count`` matching statements takes the first armed fault:

* ``"timeout"``: the answer is held back ``delay`` seconds, longer than the client's
  read timeout, so requests raises "Read timed out"; ``on="statement"`` (default)
  holds the statement POST, ``on="page"`` the first page from row ``after_rows`` on;
* ``"error"``: the query fails with ``message``/``error_name`` once ``after_rows`` rows
  have been delivered;
* ``"drop"``: after ``after_rows`` rows the next page request is hung up on.

Requests are kept in ``requests`` (dicts) and statements in ``queries`` (``PrestoQuery``).

Run ``python -m sandbox.presto_server [--port N] [--page-rows N]`` to serve until Ctrl-C.
"""

from __future__ import annotations

import argparse
import base64
import json
import re
import threading
import time
from dataclasses import dataclass, field

from sandbox.query_data import (BaseHandler, Catalog, Dataset, Fault, FaultPlan, QueryError,
                                StandIn, serve_main)

FAULTS = {
    "timeout": {"delay": 1.0, "on": "statement", "after_rows": 0},
    "error": {"after_rows": 0, "message": "Query failed on a worker node",
              "error_name": "GENERIC_INTERNAL_ERROR"},
    "drop": {"after_rows": 0},
}
ERROR_CODES = {  # name -> (code, type)
    "SYNTAX_ERROR": (1, "USER_ERROR"),
    "USER_CANCELED": (3, "USER_ERROR"),
    "TABLE_NOT_FOUND": (46, "USER_ERROR"),
    "GENERIC_USER_ERROR": (0, "USER_ERROR"),
    "GENERIC_INTERNAL_ERROR": (65536, "INTERNAL_ERROR"),
}
_PAGE = re.compile(r"/v1/statement/([^/]+)/(\d+)")


def error_object(message: str, name: str) -> dict:
    code, etype = ERROR_CODES.get(name, (65536, "INTERNAL_ERROR"))
    return {"message": message, "errorCode": code, "errorName": name, "errorType": etype,
            "failureInfo": {"type": "com.facebook.presto.spi.PrestoException",
                            "message": message, "suppressed": [], "stack": []}}


@dataclass
class PrestoQuery:
    id: str
    sql: str
    user: str
    catalog: str | None
    schema: str | None
    source: str | None
    session: dict
    dataset: Dataset | None
    error: QueryError | None
    fault: Fault | None
    state: str = "QUEUED"
    pages: int = 0  # result pages served
    rows_sent: int = 0
    cancelled: bool = False
    held: bool = False  # a page time-out has been served
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)


class _Handler(BaseHandler):
    def _json(self, status: int, obj) -> None:
        self.send_body(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"))

    def _text(self, status: int, text: str) -> None:
        self.send_body(status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def _begin(self, body: bytes = b""):
        owner: PrestoServer = self.owner
        rec = owner.record(method=self.command, path=self.path, headers=dict(self.headers),
                           body=body.decode("utf-8", "replace"))
        if owner.basic_auth is not None and self._credentials() != tuple(owner.basic_auth):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="presto"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return rec

    def _credentials(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return None
        try:
            user, _, pw = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
        except ValueError:
            return None
        return user, pw

    def _base(self) -> str:
        return "http://" + (self.headers.get("Host") or f"{self.owner.host}:{self.owner.port}")

    def do_POST(self):
        owner: PrestoServer = self.owner
        body = self.read_body()
        if self._begin(body) is None:
            return
        if self.path.split("?", 1)[0] != "/v1/statement":
            self._text(404, "Not Found")
            return
        user = self.headers.get("X-Presto-User")
        if not user:
            self._text(400, "User must be set")
            return
        sql = body.decode("utf-8")
        dataset = error = None
        try:
            dataset = owner.catalog.lookup(sql)
        except QueryError as e:
            error = e
        fault = owner.faults.take(sql)
        session = dict(p.split("=", 1) for p in
                       (self.headers.get("X-Presto-Session") or "").split(",") if "=" in p)
        q = owner._new_query(sql=sql, user=user, catalog=self.headers.get("X-Presto-Catalog"),
                             schema=self.headers.get("X-Presto-Schema"),
                             source=self.headers.get("X-Presto-Source"), session=session,
                             dataset=dataset, error=error, fault=fault)
        if fault is not None and fault.kind == "timeout" and fault.on == "statement":
            self.pause(fault.delay)
        base = self._base()
        self._json(200, {"id": q.id, "infoUri": f"{base}/ui/query.html?{q.id}",
                         "nextUri": f"{base}/v1/statement/{q.id}/1",
                         "stats": owner._stats("QUEUED", 0)})

    def _addressed(self):
        """(query, page token) the path names; None once refused or answered 404."""
        if self._begin() is None:
            return None
        m = _PAGE.fullmatch(self.path)
        q = self.owner.query(m.group(1)) if m else None
        if q is None:
            self._text(404, "Query not found")
            return None
        return q, int(m.group(2))

    def do_GET(self):
        addressed = self._addressed()
        if addressed is not None:
            self._page(*addressed)

    def do_DELETE(self):
        addressed = self._addressed()
        if addressed is None:
            return
        q = addressed[0]
        with q.lock:
            q.cancelled = True
            if q.state not in ("FINISHED", "FAILED"):
                q.state = "CANCELED"
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _failed(self, q: PrestoQuery, message: str, name: str) -> None:
        q.state = "FAILED"
        base = self._base()
        self._json(200, {"id": q.id, "infoUri": f"{base}/ui/query.html?{q.id}",
                         "stats": self.owner._stats("FAILED", q.rows_sent),
                         "error": error_object(message, name)})

    def _page(self, q: PrestoQuery, token: int) -> None:
        owner: PrestoServer = self.owner
        if q.cancelled:
            self._failed(q, "Query was canceled", "USER_CANCELED")
            return
        if q.error is not None:
            self._failed(q, q.error.message, q.error.name)
            return
        ds, fault = q.dataset, q.fault
        total = len(ds)
        start = min((token - 1) * owner.page_rows, total)
        stop = min(start + owner.page_rows, total)
        if fault is not None:
            if fault.kind == "timeout" and fault.on == "page" and start >= fault.after_rows:
                with q.lock:
                    hold, q.held = not q.held, True
                if hold:
                    self.pause(fault.delay)
            elif fault.kind in ("drop", "error"):
                limit = min(fault.after_rows, total)
                if start >= limit:
                    if fault.kind == "drop":
                        self.drop()
                    else:
                        self._failed(q, fault.message, fault.error_name)
                    return
                stop = min(stop, limit)
        # a pending drop/error keeps the result open past its last row
        last = stop >= total and (fault is None or fault.kind == "timeout")
        base = self._base()
        head = {"id": q.id, "infoUri": f"{base}/ui/query.html?{q.id}"}
        if not last:
            head["nextUri"] = f"{base}/v1/statement/{q.id}/{token + 1}"
        head["columns"] = [{"name": n, "type": t,
                            "typeSignature": {"rawType": t.split("(")[0], "arguments": []}}
                           for n, t in ds.columns]
        state = "FINISHED" if last else "RUNNING"
        head["stats"] = owner._stats(state, stop)
        body = json.dumps(head, ensure_ascii=False).encode("utf-8")
        if stop > start:
            body = body[:-1] + b',"data":[' + b",".join(ds.encoded(start, stop)) + b"]}"
        with q.lock:
            q.state = state
            q.pages += 1
            q.rows_sent = max(q.rows_sent, stop)
        self.send_body(200, body)


class PrestoServer(StandIn):
    """The Presto stand-in; ``conn_info`` is ``[host, port]`` for a client."""

    handler = _Handler

    def __init__(self, page_rows: int = 5000, basic_auth: tuple[str, str] | None = None,
                 host: str = "127.0.0.1", port: int = 0, catalog: Catalog | None = None):
        super().__init__(host, port, catalog)
        self.page_rows = page_rows
        self.basic_auth = basic_auth
        self.faults = FaultPlan(FAULTS)
        self.queries: list[PrestoQuery] = []
        self._by_id: dict[str, PrestoQuery] = {}
        self._seq = 0

    @property
    def conn_info(self) -> list:
        return [self.host, self.port]

    def inject(self, kind: str, count: int | None = 1, sql: str | None = None, **params) -> Fault:
        if kind == "timeout" and params.get("on", "statement") not in ("statement", "page"):
            raise ValueError("timeout on must be 'statement' or 'page'")
        return self.faults.inject(kind, count, sql, **params)

    def query(self, qid: str) -> PrestoQuery | None:
        with self._rec_lock:
            return self._by_id.get(qid)

    def _new_query(self, **kw) -> PrestoQuery:
        with self._rec_lock:
            self._seq += 1
            qid = time.strftime("%Y%m%d_%H%M%S_", time.gmtime()) + f"{self._seq:05d}_sandb"
            q = PrestoQuery(id=qid, **kw)
            self.queries.append(q)
            self._by_id[qid] = q
        return q

    @staticmethod
    def _stats(state: str, rows: int) -> dict:
        done = state in ("FINISHED", "FAILED")
        return {"state": state, "queued": state == "QUEUED", "scheduled": state != "QUEUED",
                "nodes": 1, "totalSplits": 1, "queuedSplits": 0, "runningSplits": int(not done),
                "completedSplits": int(done), "cpuTimeMillis": 0, "wallTimeMillis": 0,
                "queuedTimeMillis": 0, "elapsedTimeMillis": 0, "processedRows": rows,
                "processedBytes": 0, "peakMemoryBytes": 0}


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(prog="python -m sandbox.presto_server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--page-rows", type=int, default=5000)
    args = ap.parse_args(argv)
    serve_main(PrestoServer(page_rows=args.page_rows, port=args.port), "presto engine")


if __name__ == "__main__":
    main()
