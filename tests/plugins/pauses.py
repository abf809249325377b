"""No real pauses in tests: a stand-in for a module's `time` that records sleeps."""
import time as real_time

import pytest


class SleepLog:
    """Stands in for the `time` module: records sleeps instead of sleeping; the rest is real."""

    def __init__(self):
        self.slept = []

    def sleep(self, s):
        self.slept.append(s)

    def __getattr__(self, name):
        return getattr(real_time, name)


@pytest.fixture
def sleep_log(monkeypatch):
    """sleep_log(*modules) -> one SleepLog bound as `time` in each of the modules."""

    def patch(*modules):
        log = SleepLog()
        for module in modules:
            monkeypatch.setattr(module, "time", log)
        return log

    return patch
