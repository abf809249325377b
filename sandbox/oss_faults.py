"""The OSS stand-in's fault hooks and request log.

``FaultHooks`` is that half of ``OssServer``: tests arm faults with ``fail_next``,
``drop_next``, ``slow_down``, ``refuse_delete``, ``corrupt_next`` and ``hang``; the request
handler takes the ones that apply (``_take_faults``, ``_take_hang``, ``_take_corrupt``,
``_is_refused``) and logs every request as a ``RequestRecord``.  ``clear_faults()`` ends them all.
"""

from __future__ import annotations

import collections
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Union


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
class Fault:
    kind: str  # "fail", "drop", "slow", "corrupt" or "hang"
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


class FaultHooks:
    """Faults armed for coming requests, and the log of requests (``requests``, ``counters``).

    ``log_limit``: keep only about this many entries in ``requests`` (None: all).
    """

    def __init__(self, lock: threading.RLock, log_limit: Optional[int] = None):
        self._lock = lock
        self.log_limit = log_limit
        self._faults: list[Fault] = []
        self._refused: set[tuple[Optional[str], str]] = set()
        self._released = threading.Event()  # set when the faults are cleared: hung requests go on
        self.requests: list[RequestRecord] = []
        self.counters: collections.Counter = collections.Counter()

    def _clear_hooks(self) -> None:
        """No faults, empty log."""
        self.clear_faults()
        with self._lock:
            self.requests = []
            self.counters = collections.Counter()

    # -- faults -----------------------------------------------------------------

    def fail_next(self, key: KeyMatch = None, n: int = 1, *, status: int = 500,
                  code: str = "InternalError",
                  message: str = "We encountered an internal error. Please try again.",
                  method: Optional[str] = None, bucket: Optional[str] = None) -> None:
        """Answer the next ``n`` matching requests with an error instead of serving them.

        ``key``: an exact object key ("" for requests on the bucket itself), a predicate
        on the key, or None for any request.
        """
        self._add_fault(Fault("fail", key, method, bucket, n, status=status, code=code, message=message))

    def drop_next(self, key: KeyMatch = None, n: int = 1, *, method: Optional[str] = None,
                  bucket: Optional[str] = None, after_bytes: Optional[int] = None) -> None:
        """Close the connection of the next ``n`` matching requests.

        By default nothing is answered.  With ``after_bytes`` a GET is answered with its
        headers and the first ``after_bytes`` bytes of the body before the connection closes.
        """
        self._add_fault(Fault("drop", key, method, bucket, n, after_bytes=after_bytes))

    def slow_down(self, seconds: float, key: KeyMatch = None, n: Optional[int] = None, *,
                  method: Optional[str] = None, bucket: Optional[str] = None) -> None:
        """Hold matching answers back by ``seconds`` (all of them until cleared, or the next ``n``)."""
        self._add_fault(Fault("slow", key, method, bucket, n, seconds=seconds))

    def refuse_delete(self, key: str, *, bucket: Optional[str] = None) -> None:
        """The key cannot be deleted: a DELETE of it answers 403 AccessDenied, and so does a
        multi-object delete (POST ``?delete``) that names it, as the service refuses the whole
        batch when one object may not be deleted (error EC 0016-00000616); nothing is deleted.
        """
        with self._lock:
            self._refused.add((bucket, key))

    def corrupt_next(self, key: KeyMatch, count: int = 1, *, bucket: Optional[str] = None) -> None:
        """The next ``count`` GETs of the object that answer a body get it with one byte flipped:
        same length, same headers (ETag, ``x-oss-hash-crc64ecma``) as the stored object.
        """
        self._add_fault(Fault("corrupt", key, "GET", bucket, count))

    def hang(self, key: KeyMatch = None, count: int = 1, *, method: Optional[str] = None,
             bucket: Optional[str] = None) -> None:
        """The next ``count`` matching requests are read and never answered until the faults are
        cleared (then they are served) or the server stops (then the connection is closed).
        """
        self._add_fault(Fault("hang", key, method, bucket, count))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults = []
            self._refused = set()
            released, self._released = self._released, threading.Event()
        released.set()

    def _add_fault(self, fault: Fault) -> None:
        with self._lock:
            self._faults.append(fault)

    def _take_faults(self, method: str, bucket: str, key: str) -> tuple[float, Optional[Fault]]:
        """Total delay and the failing fault (fail or drop) that apply to one request."""
        delay, failing = 0.0, None
        with self._lock:
            for f in self._faults:
                if f.kind in ("corrupt", "hang") or f.remaining == 0 or not f.matches(method, bucket, key):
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

    def _take_one(self, kind: str, method: str, bucket: str, key: str) -> bool:
        with self._lock:
            for f in self._faults:
                if f.kind == kind and f.remaining != 0 and f.matches(method, bucket, key):
                    if f.remaining is not None:
                        f.remaining -= 1
                    self._faults = [f for f in self._faults if f.remaining != 0]
                    return True
        return False

    def _take_hang(self, method: str, bucket: str, key: str) -> Optional[threading.Event]:
        """The event that releases this request when it is to hang, else None."""
        with self._lock:
            released = self._released
            return released if self._take_one("hang", method, bucket, key) else None

    def _take_corrupt(self, bucket: str, key: str) -> bool:
        return self._take_one("corrupt", "GET", bucket, key)

    def _is_refused(self, bucket: str, key: str) -> bool:
        with self._lock:
            return (None, key) in self._refused or (bucket, key) in self._refused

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
