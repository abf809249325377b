"""Data sets, fault plans and the server frame shared by the analytics query stand-ins.

Both stand-ins (the JSON-lines query endpoint and the Presto-protocol server) answer
SQL from one ``Catalog``:

* named queries registered with ``Catalog.add(sql, columns, rows)``;
* ``select * from gen limit N``: N generated rows of mixed types, produced lazily;
* ``select 1`` and ``select * from empty`` are there from the start;
* anything else is a query error (a syntax error unless it starts with ``select``).

Rows travel as JSON arrays.  ``Dataset.encoded(start, stop)`` gives the encoded rows
of a range so that the servers can stream millions of rows without building them.
"""

from __future__ import annotations

import json
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from http.server import BaseHTTPRequestHandler
from typing import Any, Iterable, Sequence

from sandbox.serve import LOOPBACK, LoopbackHTTPServer, Served, serve

# ---------------------------------------------------------------------------
# data sets


def _dumps(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Dataset:
    """A result: ``columns`` as (name, presto type) pairs plus a row count."""

    columns: list[tuple[str, str]]

    def __len__(self) -> int:  # pragma: no cover - abstract
        raise NotImplementedError

    @property
    def names(self) -> list[str]:
        return [c[0] for c in self.columns]

    def row(self, i: int) -> list:  # pragma: no cover - abstract
        raise NotImplementedError

    def rows(self, start: int = 0, stop: int | None = None) -> Iterable[list]:
        stop = len(self) if stop is None else min(stop, len(self))
        return (self.row(i) for i in range(start, stop))

    def encoded(self, start: int, stop: int) -> list[bytes]:
        """JSON text of rows ``start``..``stop`` (one bytes object per row, no separator)."""
        return [_dumps(r) for r in self.rows(start, stop)]


def _columns(columns: Sequence) -> list[tuple[str, str]]:
    return [(c, "varchar") if isinstance(c, str) else (str(c[0]), str(c[1])) for c in columns]


class TableDataset(Dataset):
    """A small fixed table; ``columns`` are names or (name, type) pairs."""

    def __init__(self, columns: Sequence, rows: Sequence[Sequence]):
        self.columns = _columns(columns)
        self._rows = [list(r) for r in rows]

    def __len__(self) -> int:
        return len(self._rows)

    def row(self, i: int) -> list:
        return list(self._rows[i])


# Text values that trip up CSV writers and line readers.
LABELS = (
    "plain",
    "comma, inside",
    'say "hi"',
    "line\nbreak",
    "tab\tand\rreturn",
    "中文字符",
    "emoji 🚀",
    "  padded  ",
    "",
    "back\\slash",
    "it's",
    'mixed, "all"\nof it ✓',
)
PERIOD = 997  # everything but "id" repeats with this period
_EPOCH = datetime(2024, 1, 1)


class GeneratedDataset(Dataset):
    """N rows of mixed types, computed from the row index.

    Row ``i`` is ``[id, amount, label, flag, note, created_at]`` where ``id == i`` and the
    rest depends on ``i % PERIOD``: ``amount`` a float (negative, zero and positive),
    ``label`` one of ``LABELS`` (commas, quotes, newlines, unicode, empty), ``flag`` a
    bool, ``note`` null on every fourth row, ``created_at`` a timestamp text.
    """

    columns = [
        ("id", "bigint"),
        ("amount", "double"),
        ("label", "varchar"),
        ("flag", "boolean"),
        ("note", "varchar"),
        ("created_at", "timestamp"),
    ]
    _tails: list[bytes] | None = None

    def __init__(self, n: int):
        self.n = int(n)

    def __len__(self) -> int:
        return self.n

    @staticmethod
    def _tail(j: int) -> list:
        stamp = (_EPOCH + timedelta(seconds=j * 3607)).strftime("%Y-%m-%d %H:%M:%S.000")
        return [
            (j - PERIOD // 2) * 0.25,
            LABELS[j % len(LABELS)],
            j % 3 == 0,
            None if j % 4 == 0 else f"n{j}",
            stamp,
        ]

    def row(self, i: int) -> list:
        if not 0 <= i < self.n:
            raise IndexError(i)
        return [i] + self._tail(i % PERIOD)

    @classmethod
    def _encoded_tails(cls) -> list[bytes]:
        if cls._tails is None:
            cls._tails = [_dumps(cls._tail(j))[1:-1] for j in range(PERIOD)]
        return cls._tails

    def encoded(self, start: int, stop: int) -> list[bytes]:
        tails = self._encoded_tails()
        return [b"[%d,%s]" % (i, tails[i % PERIOD]) for i in range(start, min(stop, self.n))]


# ---------------------------------------------------------------------------
# catalog


class QueryError(Exception):
    """A query the catalog cannot answer; ``name`` is a Presto error name."""

    def __init__(self, message: str, name: str = "GENERIC_USER_ERROR"):
        super().__init__(message)
        self.message = message
        self.name = name


_GEN = re.compile(r"select \* from gen limit (\d+)")


def normalize_sql(sql: str) -> str:
    return " ".join(sql.split()).rstrip(";").strip().lower()


class Catalog:
    """Maps SQL text (compared without case, extra blanks or a final ``;``) to data sets."""

    def __init__(self):
        self._named: dict[str, Dataset] = {}
        self._lock = threading.Lock()
        self.add("select 1", [("_col0", "integer")], [[1]])
        self.add("select * from empty", [("id", "bigint"), ("name", "varchar")], [])

    def add(self, sql: str, columns: Sequence | Dataset, rows: Sequence[Sequence] = ()) -> Dataset:
        ds = columns if isinstance(columns, Dataset) else TableDataset(columns, rows)
        with self._lock:
            self._named[normalize_sql(sql)] = ds
        return ds

    def lookup(self, sql: str) -> Dataset:
        key = normalize_sql(sql)
        with self._lock:
            ds = self._named.get(key)
        if ds is not None:
            return ds
        m = _GEN.fullmatch(key)
        if m:
            return GeneratedDataset(int(m.group(1)))
        if not key.startswith("select"):
            word = key.split(" ", 1)[0] if key else "<EOF>"
            raise QueryError(f"line 1:1: mismatched input '{word}'", "SYNTAX_ERROR")
        raise QueryError(f"Query is not known: {sql.strip()}", "TABLE_NOT_FOUND")


# ---------------------------------------------------------------------------
# faults


@dataclass
class Fault:
    """One armed fault; ``count`` uses remain (``None``: every matching request)."""

    kind: str
    count: int | None = 1
    sql: str | None = None
    params: dict = field(default_factory=dict)
    hits: int = 0

    def __getattr__(self, name):
        try:
            return self.__dict__["params"][name]
        except KeyError:
            raise AttributeError(name) from None


class FaultPlan:
    """Faults armed by tests, each taken by the next matching request(s)."""

    def __init__(self, kinds: dict[str, dict]):
        self._kinds = kinds  # kind -> default params
        self._faults: list[Fault] = []
        self._lock = threading.Lock()

    def inject(self, kind: str, count: int | None = 1, sql: str | None = None, **params) -> Fault:
        if kind not in self._kinds:
            raise ValueError(f"unknown fault {kind!r}; known: {sorted(self._kinds)}")
        unknown = set(params) - set(self._kinds[kind])
        if unknown:
            raise TypeError(f"fault {kind!r} takes no {sorted(unknown)}")
        fault = Fault(kind, count, None if sql is None else normalize_sql(sql),
                      {**self._kinds[kind], **params})
        with self._lock:
            self._faults.append(fault)
        return fault

    def take(self, sql: str, kinds: Iterable[str] | None = None) -> Fault | None:
        key = normalize_sql(sql)
        with self._lock:
            for fault in self._faults:
                if kinds is not None and fault.kind not in kinds:
                    continue
                if fault.sql is not None and fault.sql != key:
                    continue
                fault.hits += 1
                if fault.count is not None:
                    fault.count -= 1
                    if fault.count <= 0:
                        self._faults.remove(fault)
                return fault
        return None

    def clear(self) -> None:
        with self._lock:
            self._faults.clear()


# ---------------------------------------------------------------------------
# server frame


class _Server(LoopbackHTTPServer):
    def handle_error(self, request, client_address):
        # clients that hang up mid-answer are part of the job
        pass


class BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    @property
    def owner(self):
        return self.server.owner

    def log_message(self, format, *args):
        pass

    def read_body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_body(self, status: int, body: bytes, ctype: str = "application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop(self) -> None:
        """Hang up on the client without finishing the answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def pause(self, seconds: float) -> None:
        self.owner._stopping.wait(seconds)


class StandIn(Served):
    """The frame of both query stand-ins: a threaded HTTP server answering from one ``catalog``."""

    handler: type[BaseHandler]

    def __init__(self, host: str = LOOPBACK, port: int = 0, catalog: Catalog | None = None):
        super().__init__(host, port)
        self.catalog = catalog if catalog is not None else Catalog()
        self.requests: list[dict] = []
        self._rec_lock = threading.Lock()

    def _server(self) -> _Server:
        httpd = _Server((self.host, self._port), self.handler)
        httpd.owner = self
        return httpd

    def add_query(self, sql: str, columns, rows=()) -> Dataset:
        return self.catalog.add(sql, columns, rows)

    def record(self, **entry) -> dict:
        entry.setdefault("time", time.time())
        with self._rec_lock:
            self.requests.append(entry)
        return entry


def serve_main(server: StandIn, what: str) -> None:
    """Run ``server`` until Ctrl-C or SIGTERM, printing where it listens."""
    serve(server, lambda s: [f"{what} listening on {s.url}"])
