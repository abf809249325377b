"""Folder transfers of the command line: remote URLs, the stores behind them, the plan as text,
refusals, the progress display fed by the engine's events, and errors on one line."""
import os
import sys
import threading
import time

SCHEMES = ("s3", "oss")


class Refused(Exception):
    """A transfer the command line will not start; the message is one line, nothing was changed."""


def engine():
    from orvane import _transfer

    return _transfer


# ---------------------------------------------------------------------------------------------
# Texts


def human(n):
    """Bytes in binary units, as every line of the command line shows them."""
    n = float(n or 0)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(n) < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def clock_text(seconds):
    seconds = int(seconds + 0.5)
    h, rest = divmod(seconds, 3600)
    return f"{h}:{rest // 60:02d}:{rest % 60:02d}" if h else f"{rest // 60:02d}:{rest % 60:02d}"


def one_line(text, limit=400):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 1] + "…"


# ---------------------------------------------------------------------------------------------
# Remote folders


class Remote:
    """`s3://BUCKET/PREFIX` or `oss://BUCKET/PREFIX`; the prefix always ends in "/"."""

    def __init__(self, scheme, bucket, prefix):
        self.scheme, self.bucket = scheme, bucket
        self.prefix = prefix.strip("/") + "/" if prefix.strip("/") else ""

    @classmethod
    def parse(cls, text):
        """A Remote for a URL, None for text that is no URL of a store."""
        scheme, sep, rest = text.partition("://")
        if not sep or scheme.lower() not in SCHEMES:
            return None
        bucket, _, prefix = rest.partition("/")
        return cls(scheme.lower(), bucket, prefix)

    def url(self, key=None):
        return f"{self.scheme}://{self.bucket}/{self.prefix if key is None else key}"


def looks_remote(text):
    scheme, sep, _ = text.partition("://")
    return bool(sep) and scheme.isalnum()


def shared_client_blobwerk():
    """Blobwerk whose objects hand one client to every call, sized for the pool that shares it.

    boto3 clients are thread-safe; a session and a client per file, as the class builds them,
    costs more than sending a small file.
    """
    from botocore.client import Config

    from orvane.s3.blobwerk import Blobwerk

    def get_s3_config(self):
        return Blobwerk.get_s3_config(self).merge(Config(max_pool_connections=self.pool_connections))

    def get_s3_client(self):
        client = vars(self).get("s3_client")  # made once, by the constructor
        return client if client is not None else Blobwerk.get_s3_client(self)

    # made here, not at import: the storage module loads only when S3 is used
    return type("SharedClientBlobwerk", (Blobwerk,), {
        "__module__": __name__, "pool_connections": 10,
        "get_s3_config": get_s3_config, "get_s3_client": get_s3_client})


def s3_store(remote, access_key, secret_key, region, workers):
    cls = shared_client_blobwerk()
    cls.pool_connections = max(10, workers)
    return cls({}, access_key or "", secret_key or "", remote.bucket, region)


def oss_store(remote, access_key_id, access_key_secret, endpoint, workers):
    from orvane.oss.cloudkeg import AliyunOss

    size = max(10, workers + 10)
    return AliyunOss(remote.bucket, access_key_id, access_key_secret, endpoint,
                     pool_connections=size, pool_maxsize=size)


# ---------------------------------------------------------------------------------------------
# Local folders


def check_local(path, direction):
    """Refuses a local folder a transfer must not use; returns its text as the engine gets it."""
    p = os.path.abspath(path)
    if p == os.path.sep or path.strip() in ("", ".") or os.path.realpath(p) == os.path.sep:
        raise Refused(f"{path} cannot be the local folder of a transfer")
    if direction == "upload" and not os.path.exists(path):
        raise Refused(f"local folder {path} does not exist")
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refused(f"{path} is not a folder")
    return os.path.normpath(path)


# ---------------------------------------------------------------------------------------------
# The plan as text


ACTIONS = ("copy", "same", "delete", "marker", "remove")


def step_text(step, src=str, dst=str):
    """A step as the dry run lists it; src and dst show an entry of the source and the destination."""
    action, source, target, size = step
    if action == "copy":
        return f"copy      {src(source)} -> {dst(target)} ({human(size)})"
    if action == "same":
        return f"same      {src(source)} = {dst(target)}"
    if action in ("delete", "marker"):
        return f"{action:<9} {dst(target)}"
    return f"remove    {src(source)}"


def plan_summary(plan):
    steps = plan.steps
    deletes = sum(1 for s in steps if s[0] == "delete")
    removes = sum(1 for s in steps if s[0] == "remove")
    parts = [f"copy {plural(plan.files, 'file')} ({human(plan.bytes)})"]
    if plan.same:
        parts.append(f"keep {plan.same} identical")
    if deletes:
        parts.append(f"then delete {deletes} the source lacks")
    markers = [s for s in steps if s[0] == "marker"]
    if markers:
        parts.append("write " + ", ".join(os.path.basename(str(s[2])) for s in markers))
    if removes:
        parts.append(f"then remove {plural(removes, 'source file')}")
    return ", ".join(parts)


def print_plan(plan, src, dst, stream):
    for step in plan.steps:
        print(step_text(step, src, dst), file=stream)
    print(f"dry run: would {plan_summary(plan)}; nothing was changed", file=stream)


# ---------------------------------------------------------------------------------------------
# Errors on one line


def store_error_text(e):
    """The store's code and message of an oss2 or botocore error; None for other errors."""
    try:
        import oss2.exceptions as oe
    except ImportError:  # pragma: no cover - oss2 is a dependency
        oe = None
    if oe is not None and isinstance(e, oe.OssError):
        if isinstance(e, oe.RequestError) or (getattr(e, "status", 0) or 0) < 0:  # no answer from the store
            cause = getattr(e, "exception", None)
            return plain_text(cause) if cause is not None else one_line(getattr(e, "body", "") or repr(e), 200)
        code = getattr(e, "code", "") or f"HTTP {getattr(e, 'status', '?')}"
        text = f"{code}: {getattr(e, 'message', '') or 'no message'}"
        if getattr(e, "request_id", ""):
            text += f" (request {e.request_id})"
        return text
    response = getattr(e, "response", None)
    if isinstance(response, dict) and isinstance(response.get("Error"), dict):
        err = response["Error"]
        code = err.get("Code") or f"HTTP {response.get('ResponseMetadata', {}).get('HTTPStatusCode', '?')}"
        return f"{code}: {err.get('Message') or 'no message'}"
    return None


def plain_text(e):
    """An error that is not the store's own: the innermost reason in a word or a line."""
    seen = set()
    while True:
        inner = getattr(e, "__cause__", None) or getattr(e, "reason", None)
        if not isinstance(inner, BaseException) or id(inner) in seen:
            break
        seen.add(id(inner))
        e = inner
    if isinstance(e, ConnectionRefusedError) or "Connection refused" in str(e):
        return "connection refused"
    if isinstance(e, (TimeoutError,)) or type(e).__name__.endswith("Timeout") or "timed out" in str(e):
        return "timed out"
    return tidy_error(str(e) or type(e).__name__)


def tidy_error(text):
    """The store's code and message out of an error's text: a raw OSS answer or a boto3 line."""
    import ast
    import re

    text = " ".join(str(text or "failed").split())
    at = text.find("{'status':")
    if at >= 0:
        try:
            raw = ast.literal_eval(text[at:])
            details = raw.get("details") or {}
            code = details.get("Code") or raw.get("code") or f"HTTP {raw.get('status')}"
            message = details.get("Message") or raw.get("message") or ""
            if isinstance(details, str) or raw.get("status") in (-1, -2):
                code, message = "", str(details or message)
            found = ": ".join(t for t in (code, message) if t) or f"HTTP {raw.get('status')}"
        except (ValueError, SyntaxError, AttributeError):
            found = "the store's answer could not be read"
        return (text[:at].rstrip(" :") + ": " + found).lstrip(": ")
    m = re.search(r"An error occurred \((\w+)\) when calling the \w+ operation(?: \([^)]*\))?: (.*)", text)
    if m:
        return f"{m.group(1)}: {m.group(2)}"
    if "Connection refused" in text or "ConnectionRefused" in text:
        return "connection refused"
    return one_line(text, 200)


def chain(e):
    seen = []
    while e is not None and all(e is not s for s in seen):
        seen.append(e)
        e = e.__cause__ or e.__context__
    return seen


def error_text(e):
    """One line for any error a transfer raises: the package's message and the store's cause; the
    error's type leads unless it is the package's own."""
    store = next((t for t in map(store_error_text, chain(e)) if t), None)
    if hasattr(e, "getmsg"):
        msg = str(e.getmsg())
        causes = [c for c in chain(e)[1:] if not hasattr(c, "getmsg")]
        if store is None and causes:
            store = plain_text(causes[0])
        for c in causes:  # a raw dump of the cause inside the message gives way to its line
            raw = str(c)
            if store and raw and len(raw) > 20 and raw in msg:
                msg = msg.replace(raw, store)
        msg = scrub(msg)
        if store and store not in msg:
            msg = f"{msg}: {store}"
        return one_line(msg)
    if store:
        return one_line(store)
    text = plain_text(e)
    return one_line(text if text.startswith(type(e).__name__) else f"{type(e).__name__}: {text}")


def scrub(text):
    """No dict dump and no signed string reaches the screen."""
    for mark in ("{'status':", '{"status":', "StringToSign", "Signature="):
        at = text.find(mark)
        if at >= 0:
            text = text[:at].rstrip(" :") + " (details left out)"
    return text


def has_store_cause(e):
    """The error came from the store or the network, not from the arguments."""
    return any(not hasattr(c, "getmsg") for c in chain(e)[1:])


# ---------------------------------------------------------------------------------------------
# Progress


class Progress:
    """Files and bytes of one transfer, fed by the engine's events (from its pool threads).

    On a terminal one line redrawn in place; elsewhere a line at the start, a line when files
    start waiting to retry and at most every `every` seconds while the work moves, and the summary.
    """

    SMOOTHING = 0.3  # weight of the newest rate sample

    def __init__(self, files, size, stream=None, tty=None, quiet=False, verbose=False, clock=time.monotonic,
                 every=30.0, width=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty() if tty is None else tty
        self.quiet, self.verbose, self.clock, self.every = quiet, verbose, clock, every
        self.width = width
        self.show = (str, str)  # how entries of the source and of the destination are shown
        self.total_files, self.total_bytes = files, size
        self.files = self.bytes = self.same = self.deleted = self.removed = self.markers = 0
        self.waiting = {}  # step -> (error, monotonic time of its next attempt)
        self.last_error = None
        self.lock = threading.Lock()
        self.start = self.clock()
        self.sample = (self.start, 0)
        self.rate = None
        self.shown = False
        self.printed_at = self.start
        self.printed_files = -1
        self.stopped = threading.Event()
        self.ticker = None

    # -- events ---------------------------------------------------------------------------------

    def event(self, kind, step, info=None):
        if not isinstance(step, tuple):  # the engine's own work beside the plan's steps
            return
        info = info or {}
        if kind in ("retry", "failed"):
            exc = info.get("exception")  # the store's own error: its code and message, read off it
            info = dict(info, error=error_text(exc) if exc is not None else tidy_error(info.get("error")))
        with self.lock:
            if kind == "done":
                self.files += 1
                self.bytes += info.get("bytes") or (step[3] or 0)
                self.waiting.pop(step, None)
            elif kind == "started":
                self.waiting.pop(step, None)
            elif kind == "retry":
                first = not self.waiting
                self.last_error = str(info.get("error") or "failed")
                self.waiting[step] = (self.last_error, self.clock() + float(info.get("pause") or 0))
                if first and not self.tty and not self.quiet:
                    self._print_line(self.status_text())
            elif kind == "failed":
                self.waiting.pop(step, None)
            elif kind == "deleted":
                self.deleted += 1
            elif kind == "removed":
                self.removed += 1
            elif kind == "marker":
                self.markers += 1
            if self.verbose and kind in ("done", "retry", "failed", "deleted", "marker", "removed"):
                self._write(self._event_line(kind, step, info))

    __call__ = event

    def _event_line(self, kind, step, info):
        src, dst = self.show
        _, source, target, _ = step
        if kind == "retry":
            return (f"retry     {src(source)} -> {dst(target)}: {info.get('error')}; "
                    f"next in {float(info.get('pause') or 0):.0f} s")
        if kind == "failed":
            return f"failed    {src(source)} -> {dst(target)}: {info.get('error')}"
        if kind == "done":
            return f"copied    {src(source)} -> {dst(target)}"
        return f"{kind:<9} {src(source) if kind == 'removed' else dst(target)}"

    # -- figures --------------------------------------------------------------------------------

    def _update_rate(self, now):
        t0, b0 = self.sample
        if now - t0 < 0.5:
            return
        sample = (self.bytes - b0) / (now - t0)
        self.rate = sample if self.rate is None else self.SMOOTHING * sample + (1 - self.SMOOTHING) * self.rate
        self.sample = (now, self.bytes)

    def fraction(self):
        if self.total_bytes:
            return min(1.0, self.bytes / self.total_bytes)
        return min(1.0, self.files / self.total_files) if self.total_files else 1.0

    def eta(self):
        left = (self.total_bytes or 0) - self.bytes
        if left <= 0:
            return 0.0
        if not self.rate or self.rate <= 1:
            return None
        return left / self.rate

    def retry_text(self, room=None):
        """Files waiting for their next attempt, the latest cause (cut to `room` characters) and the
        time to the next attempt."""
        if not self.waiting:
            return ""
        now = self.clock()
        next_in = max(0, min(until for _, until in self.waiting.values()) - now)
        error = self.last_error
        if room is not None and len(error) > room:
            error = error[:max(1, room - 1)] + "…"
        return f"{plural(len(self.waiting), 'file')} waiting to retry: {error}; next in {next_in:.0f} s"

    def count_text(self):
        return f"{self.files}/{self.total_files} files"

    def bar_text(self, width=None):
        """The progress line: share by bytes, files, bytes, smoothed rate, time left, retries; within
        `width` the cause of the retries gives way first."""
        eta = self.eta()
        rate = "-- MiB/s" if self.rate is None else f"{human(self.rate)}/s"
        parts = [f"{self.fraction() * 100:3.0f}%", self.count_text(),
                 f"{human(self.bytes)} of {human(self.total_bytes)}", rate,
                 "ETA " + ("--:--" if eta is None else clock_text(eta))]
        line = "  ".join(parts)
        retry = self.retry_text()
        if retry and width is not None and len(line) + 4 + len(retry) > width:
            retry = self.retry_text(room=len(self.last_error) - (len(line) + 4 + len(retry) - width))
        return line + (f"  | {retry}" if retry else "")

    def status_text(self):
        text = f"progress: {self.count_text()}, {human(self.bytes)} of {human(self.total_bytes)}"
        retry = self.retry_text()
        return text + (f"; {retry}" if retry else "")

    # -- display --------------------------------------------------------------------------------

    def _columns(self):
        if self.width:
            return self.width
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return 80

    def _draw(self):
        width = max(20, self._columns() - 1)
        line = self.bar_text(width)[:width]
        self.stream.write("\r" + line + "\x1b[K")
        self.stream.flush()
        self.shown = True

    def _clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.shown = False

    def _print_line(self, text):
        print(text, file=self.stream, flush=True)
        self.printed_at, self.printed_files = self.clock(), self.files

    def _write(self, text):
        """A line of its own: above the progress line on a terminal."""
        if self.tty:
            self._clear()
            print(text, file=self.stream, flush=True)
            self._draw()
        else:
            print(text, file=self.stream, flush=True)

    def write(self, text):
        with self.lock:
            self._write(text)

    def tick(self):
        with self.lock:
            now = self.clock()
            self._update_rate(now)
            if self.quiet:
                return
            if self.tty:
                self._draw()
            elif now - self.printed_at >= self.every and (self.files != self.printed_files or self.waiting):
                self._print_line(self.status_text())

    def _run_ticker(self):
        while not self.stopped.wait(0.25 if self.tty else 1.0):
            self.tick()

    def begin(self, headline):
        if not self.quiet and not self.tty:
            self._print_line(headline)
        self.ticker = threading.Thread(target=self._run_ticker, name="orvane-progress", daemon=True)
        self.ticker.start()
        if not self.quiet and self.tty:
            with self.lock:
                self._draw()

    def end(self):
        self.stopped.set()
        if self.ticker is not None:
            self.ticker.join(2)
        with self.lock:
            self._clear()
            self.stream.flush()

    def took(self):
        return self.clock() - self.start

    def summary(self, verb, where, result):
        took = self.took()
        rate = result.get("bytes", self.bytes) / took if took > 0 else 0
        text = (f"{verb} {plural(result.get('files', self.files), 'file')} ({human(result.get('bytes', self.bytes))}) "
                f"{where} in {took:.1f} s, {human(rate)}/s")
        extra = []
        if result.get("same"):
            extra.append(f"{result['same']} already identical")
        if result.get("deleted"):
            extra.append(f"{result['deleted']} deleted")
        if result.get("removed"):
            extra.append(f"{plural(result['removed'], 'source file')} removed")
        return text + (f"; {', '.join(extra)}" if extra else "")

    def interrupted_text(self, deletes, replace=True):
        """What the destination holds after a stop; without --replace the rerun needs it (the
        destination is no longer empty)."""
        text = f"{self.count_text()} copied ({human(self.bytes)} of {human(self.total_bytes)})"
        if self.same:
            text += f", {self.same} already identical"
        if deletes and self.deleted:
            text += f"; {self.deleted}/{deletes} deletions done"
        elif deletes:
            text += f"; nothing deleted yet: the old files are still beside the new"
        if self.files < (self.total_files or 0) or self.deleted < deletes:
            text += ("; run the same command again to finish" if replace
                     else "; run the same command again with --replace to finish")
        return text
