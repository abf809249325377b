"""A real Ctrl-C (SIGINT to the main thread) in the middle of a call."""

import contextlib
import signal
import threading
import time

import pytest


@contextlib.contextmanager
def _ctrl_c(ready, resend_after=3.0, tries=3, timeout=60.0):
    """While the block runs: SIGINT to the main thread once ready() is true.

    A KeyboardInterrupt that happens to be raised inside a finalizer is swallowed by Python:
    if the block is still running resend_after seconds later, the signal is sent again.
    SIGINT is taken even where the run inherited it as ignored (started in the background).
    """
    main, running, lock = threading.main_thread().ident, threading.Event(), threading.Lock()

    def handler(signum, frame):
        if running.is_set():
            raise KeyboardInterrupt

    def watch():
        deadline, sent, last = time.monotonic() + timeout, 0, 0.0
        while time.monotonic() < deadline and sent < tries:
            with lock:
                if not running.is_set():
                    return
                if (not sent or time.monotonic() - last > resend_after) and ready():
                    signal.pthread_kill(main, signal.SIGINT)
                    sent, last = sent + 1, time.monotonic()
            time.sleep(0.01)

    previous = signal.signal(signal.SIGINT, handler)
    running.set()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        with lock:
            running.clear()
        watcher.join()
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def ctrl_c():
    """ctrl_c(ready): a context manager that interrupts its block once ready() is true."""
    return _ctrl_c
