"""Stand-in for the analytics platform's HTTP query endpoint.

``POST /querySql`` with the form fields ``token`` and ``sql`` answers, in chunked
transfer encoding, one JSON line per line of text:

* first line: ``{"return_code": 0, "return_message": "success", "data": {"headers": [...]}}``
  or, on failure, ``{"return_code": <non-zero>, "return_message": "<why>"}`` and nothing more;
* then one JSON array per result row.

Rows come from the server's ``Catalog`` (see ``sandbox.query_data``); generated data sets
are streamed block by block, so millions of rows go out in constant memory.

Faults, armed with ``server.inject(kind, count=1, sql=None, **params)`` and taken by the
next ``count`` matching queries (``sql=None`` matches any):

* ``"error"``: first line carries ``return_code`` (default 1) and ``message``;
* ``"bad_line"``: after ``after_rows`` rows a ``line`` that is not JSON, then the rest;
* ``"drop"``: the connection is closed after ``after_rows`` rows, without the final chunk;
* ``"stall"``: the stream pauses ``delay`` seconds after ``after_rows`` rows.

A wrong or missing token gets ``return_code`` -1.  Every query is kept in ``requests``
as a dict with ``path``, ``token``, ``sql``, ``form``, ``headers``, ``rows_sent``, ``outcome``.

Run ``python -m sandbox.query_server [--port N] [--token T]`` to serve until Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
from urllib.parse import parse_qs

from sandbox.query_data import BaseHandler, Catalog, FaultPlan, QueryError, StandIn, serve_main

QUERY_PATH = "/querySql"
BLOCK_ROWS = 2000  # rows per chunk of the answer
FAULTS = {
    "error": {"return_code": 1, "message": "sql execute failed"},
    "bad_line": {"after_rows": 0, "line": b"{this is not json"},
    "drop": {"after_rows": 0},
    "stall": {"after_rows": 0, "delay": 1.0},
}


def _line(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False).encode("utf-8") + b"\n"


class _Handler(BaseHandler):
    def do_POST(self):
        owner: QueryServer = self.owner
        body = self.read_body()
        if self.path.split("?", 1)[0] != QUERY_PATH:
            self.send_body(404, b'{"error": "not found"}')
            return
        form = {k: v[-1] for k, v in parse_qs(body.decode("utf-8"), keep_blank_values=True).items()}
        rec = owner.record(path=self.path, form=form, token=form.get("token"), sql=form.get("sql"),
                           headers=dict(self.headers), rows_sent=0, outcome=None)

        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self._answer(owner, form, rec)
        except (BrokenPipeError, ConnectionResetError):
            rec["outcome"] = "client gone"
            self.close_connection = True

    def _chunk(self, data: bytes) -> None:
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def _end(self, rec: dict, outcome: str) -> None:
        rec["outcome"] = outcome  # set before the client can see the end
        self.wfile.write(b"0\r\n\r\n")

    def _hang_up(self, rec: dict, outcome: str) -> None:
        rec["outcome"] = outcome
        self.drop()

    def _answer(self, owner: "QueryServer", form: dict, rec: dict) -> None:
        if form.get("token") != owner.token:
            self._chunk(_line({"return_code": -1, "return_message": "token is invalid"}))
            self._end(rec, "bad token")
            return
        sql = form.get("sql") or ""
        try:
            ds = owner.catalog.lookup(sql)
        except QueryError as e:
            self._chunk(_line({"return_code": 1, "return_message": e.message}))
            self._end(rec, "sql error")
            return
        fault = owner.faults.take(sql)
        if fault is not None and fault.kind == "error":
            self._chunk(_line({"return_code": fault.return_code, "return_message": fault.message}))
            self._end(rec, "error")
            return

        self._chunk(_line({"return_code": 0, "return_message": "success",
                           "data": {"headers": ds.names}}))
        total = len(ds)
        at = min(fault.after_rows, total) if fault is not None else None
        pos = 0
        while True:
            if pos == at:
                if fault.kind == "drop":
                    self._hang_up(rec, "dropped")
                    return
                if fault.kind == "bad_line":
                    line = fault.line if isinstance(fault.line, bytes) else fault.line.encode()
                    self._chunk(line + b"\n")
                elif fault.kind == "stall":
                    self.pause(fault.delay)
                at = None
            if pos >= total:
                break
            if owner._stopping.is_set():
                self._hang_up(rec, "stopped")
                return
            stop = min(pos + BLOCK_ROWS, total)
            if at is not None and pos < at < stop:
                stop = at
            self._chunk(b"\n".join(ds.encoded(pos, stop)) + b"\n")
            pos = rec["rows_sent"] = stop
        self._end(rec, "ok" if fault is None else fault.kind)


class QueryServer(StandIn):
    """The JSON-lines query endpoint; ``query_uri`` is the URL to post to."""

    handler = _Handler

    def __init__(self, token: str = "test-token", host: str = "127.0.0.1", port: int = 0,
                 catalog: Catalog | None = None):
        super().__init__(host, port, catalog)
        self.token = token
        self.faults = FaultPlan(FAULTS)

    @property
    def query_uri(self) -> str:
        return self.url + QUERY_PATH

    def inject(self, kind: str, count: int | None = 1, sql: str | None = None, **params):
        return self.faults.inject(kind, count, sql, **params)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(prog="python -m sandbox.query_server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default="test-token")
    args = ap.parse_args(argv)
    server = QueryServer(token=args.token, port=args.port)
    serve_main(server, f"query endpoint (token {args.token!r}, POST {QUERY_PATH})")


if __name__ == "__main__":
    main()
