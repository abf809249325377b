"""Taps on the task log (BMOBJ.clog) and the django log."""

import logging
import threading

import pytest


class LogTap:
    """Stands in for a module's BMOBJ: keeps clog calls as (ctx, values); the rest is the real one.

    With ``forward`` the real clog runs too.  ``last.text`` is the text a thread logged last.
    """

    def __init__(self, real, forward=True):
        self.real, self.forward, self.lines = real, forward, []
        self.last = threading.local()

    def clog(self, ctx, *values):
        self.lines.append((ctx, values))
        if values:
            self.last.text = str(values[0])
        if self.forward:
            return self.real.clog(ctx, *values)

    def texts(self, start=""):
        """The first values of the kept lines, as text, that start with ``start``."""
        return [t for t in (str(values[0]) for _, values in self.lines if values) if t.startswith(start)]

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.fixture
def clog_spy(monkeypatch):
    """clog_spy(bm, keep=(ctx, values), forward=False) -> the list of keep(ctx, values) of every bm.clog call.

    With ``forward`` the real clog runs too.
    """

    def spy(bm, keep=lambda ctx, values: (ctx, values), forward=False):
        calls, real = [], bm.clog

        def clog(ctx, *values):
            calls.append(keep(ctx, values))
            if forward:
                return real(ctx, *values)

        monkeypatch.setattr(bm, "clog", clog)
        return calls

    return spy


@pytest.fixture
def django_log(caplog):
    """django_log() -> the messages logged to "django" so far (DEBUG and up)."""
    caplog.set_level(logging.DEBUG, logger="django")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "django"]
