"""The native layer at its edges: threads ended at interpreter exit, handled errors that must leave
nothing behind, getattr with a default."""
import gc
import logging
import os
import subprocess
import sys
import textwrap
import types

import pytest

import orvane.common.defines as defines
from orvane.common.defines import BMOBJ, Et
from orvane.s3 import blobwerk
from orvane.s3.blobwerk import Blobwerk
from tests.plugins.s3 import S3_AK, S3_REGION, S3_SK
from tests.plugins.programs import python_env

# --- a thread inside an orvane call when the program ends ------------------------------------

# Each exit runs in a process of its own, forked from one that imported everything once. There
# four daemon threads loop over the call and the main thread returns while they are inside it, so
# CPython ends them during finalization. Short real sleeps keep them going in and out of the GIL.
EXIT_PRELUDE = """
import os, sys, threading, time, types
import orvane.common.defines as defines
defines.time = types.SimpleNamespace(sleep=lambda s: time.sleep(0.0005))
"""

EXIT_CASES = {
    "clog": """
        def work():
            defines.BMOBJ.clog({}, "x", 1)
    """,
    # the sleep happens while the first parse error is being handled
    "jsonloads of bad input": """
        def literal_eval(text):
            time.sleep(0.0005)
            raise ValueError(text)
        defines.ast = types.SimpleNamespace(literal_eval=literal_eval)
        def work():
            try:
                defines.BMOBJ.jsonloads("not json")
            except defines.Et:
                pass
    """,
    "is_exists of a missing key": """
        from orvane.s3.blobwerk import Blobwerk
        def work(w=[]):
            if not w:
                w.append(Blobwerk({}, *sys.argv[1:5]))
            w[0].is_exists("no/such/key")
    """,
}

EXIT_MAIN = """
codes = []
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        sys.stdout = open(os.devnull, "w")  # a line cut short at exit would run into the result
        break
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
else:
    print(codes)
    sys.exit(0)

def loop():
    while True:
        work()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer misreads the stacks of threads ended by pthread_exit")
@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_with_threads_inside_a_call(case, s3_bucket):
    script = EXIT_PRELUDE + textwrap.dedent(EXIT_CASES[case]) + EXIT_MAIN
    env = python_env()
    done = subprocess.run([sys.executable, "-c", script, S3_AK, S3_SK, s3_bucket.name, S3_REGION],
                          env=env, capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.splitlines()[-1:]) == (0, [str([0] * 20)]), done.stderr[-2000:]


# --- handled errors leave nothing behind --------------------------------------------------------

def growth(call, n):
    """Objects still alive per call after n more calls (after a warm-up), once garbage is collected.

    A kept traceback keeps its frames and all they refer to: thousands of objects a call."""
    for _ in range(10):
        call()
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(n):
        call()
    gc.collect()
    return (len(gc.get_objects()) - before) / n


def bad_jsonloads():
    with pytest.raises(Et):
        BMOBJ.jsonloads("not json")


def test_handled_parse_errors_leave_nothing():
    assert growth(bad_jsonloads, 2000) < 0.1


@pytest.fixture
def quiet(monkeypatch):
    """No pauses, and the task-log lines go nowhere."""
    monkeypatch.setattr(defines, "time", types.SimpleNamespace(sleep=lambda s: None))
    monkeypatch.setattr(blobwerk, "time", types.SimpleNamespace(sleep=lambda s: None, time=lambda: 0))
    logger = logging.getLogger("orvane-test-quiet")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    logger.disabled = True  # no records at all: pytest's log capture would keep them
    monkeypatch.setattr(BMOBJ, "logger_django", logger)
    monkeypatch.setattr(defines, "print", lambda *a, **k: None, raising=False)


def test_missing_key_lookups_leave_nothing(s3_bucket, quiet):
    w = Blobwerk({}, S3_AK, S3_SK, s3_bucket.name, S3_REGION)
    assert growth(lambda: w.is_exists("no/such/key"), 40) < 100  # boto3 and the stand-in keep a few


def test_retried_transfers_leave_nothing(s3_bucket, quiet, tmp_path):
    (tmp_path / "a.txt").write_text("a")
    w = Blobwerk({}, S3_AK, S3_SK, s3_bucket.name, S3_REGION)

    def upload_with_one_retry():
        s3_bucket.server.fail("up/a.txt", count=1, methods={"PUT"})
        w.upload_folder(str(tmp_path), "up", isdel=False)

    # the in-process S3 stand-in keeps 14-23 objects per upload (its own state, as many without a
    # retry); a kept traceback was 35,000
    assert growth(upload_with_one_retry, 20) < 100
    assert s3_bucket.keys() == ["up/a.txt"]


def test_failed_task_log_writes_leave_nothing(make_record, quiet):
    ctx = {"task_type": "dtask", "trid": 987654, "index": 0}  # no such record: the write fails
    assert growth(lambda: BMOBJ.clog(ctx, "lost"), 200) < 1


# --- getattr with a default ---------------------------------------------------------------------

class Failing:
    def __init__(self, error):
        self.error = error

    @property
    def _msg(self):
        raise self.error

    msg = "from msg"


@pytest.mark.parametrize("error, last", [
    (ValueError("broken"), "from msg"),        # any other error: the documented second try
    (AttributeError("none"), "exception"),     # no _msg: the default, msg is not read
    (type("Sub", (AttributeError,), {})(), "exception"),
])
def test_report_message_fallback(error, last, monkeypatch):
    assert BMOBJ.geterr(Failing(error)).split("\n")[-1] == last
    logged = []
    monkeypatch.setattr(BMOBJ, "log_error", lambda *m: logged.append(m))
    BMOBJ.logerr(Failing(error))
    assert logged[-1] == (last,)


def test_report_message_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        BMOBJ.geterr(Failing(KeyboardInterrupt()))
