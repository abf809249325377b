"""ThinkDataQuery: query results into CSV files, over the HTTP query stream and over Presto."""

import contextlib
import gzip
import inspect
import json
import os
import re
import sys
import types

import pandas
import pytest
import requests
from pyhive import exc, presto

import orvane.common.defines as defines
from orvane.querymill import querymill as qm
from sandbox.query_data import GeneratedDataset
from sandbox.query_server import QueryServer

TDQ = qm.ThinkDataQuery
GEN = GeneratedDataset.columns
NAME = re.compile(r"[0-9a-f]{64}\.csv")


# --- fixtures ---------------------------------------------------------------------------


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The scratch root /mydata/media moved under tmp_path; yields the "docs" folder."""
    root = str(tmp_path / "mydata-media")

    def join(first, *rest):
        return os.path.join(root if first == "/mydata/media" else first, *rest)

    monkeypatch.setattr(qm, "os", types.SimpleNamespace(
        path=types.SimpleNamespace(join=join, exists=os.path.exists), makedirs=os.makedirs))
    return tmp_path / "mydata-media" / "docs"


@pytest.fixture
def events(monkeypatch):
    """Task-log lines, django-log lines and CSV writes, in the order they happen.

    The 0.5 s log pause is patched out.
    """
    seen = []
    bm = defines.BMOBJ
    monkeypatch.setattr(defines, "time", types.SimpleNamespace(sleep=lambda s: None))
    clog, log_error = bm.clog, bm.log_error

    def spy_clog(ctx, *values):
        seen.append(("clog",) + values)
        return clog(ctx, *values)

    def spy_log_error(*msgs):
        seen.append(("log_error",) + msgs)
        return log_error(*msgs)

    write = TDQ.g_to_csv_notmp

    def spy_write(self, filepath, df, *args, **kw):
        seen.append(("csv", len(df)))
        return write(self, filepath, df, *args, **kw)

    monkeypatch.setattr(bm, "clog", spy_clog)
    monkeypatch.setattr(bm, "log_error", spy_log_error)
    monkeypatch.setattr(TDQ, "g_to_csv_notmp", spy_write)
    return seen


@pytest.fixture
def http_tdq(query_server, scratch, events):
    return TDQ(query_server.query_uri, query_server.token)


@pytest.fixture
def presto_tdq(presto_server, scratch, events):
    return TDQ("http://unused/querySql", "unused", presto_server.conn_info)


@pytest.fixture
def connections(monkeypatch):
    """Every Presto connection opened, with its settings and how often it was closed."""
    opened = []
    real = presto.connect

    class Conn:
        def __init__(self, conn, rec):
            self._conn, self._rec = conn, rec

        def cursor(self):
            return self._conn.cursor()

        def close(self):
            self._rec["closed"] += 1
            self._conn.close()

    def connect(**kw):
        rec = {"kwargs": kw, "closed": 0}
        opened.append(rec)
        return Conn(real(**kw), rec)

    monkeypatch.setattr(presto, "connect", connect)
    return opened


def pandas_csv(path, cols, rows, block_size):
    """The file the same pandas calls write: header, then appended blocks."""
    pandas.DataFrame(data=[], columns=cols).to_csv(path, index=None)
    for i in range(0, len(rows), block_size):
        pandas.DataFrame(data=rows[i:i + block_size], columns=cols).to_csv(
            path, index=None, mode="a", header=False)
    return path.read_bytes()


def gen_rows(n, start=0):
    return list(GeneratedDataset(start + n).rows(start))


def only(seen, kind):
    return [e[1:] for e in seen if e[0] == kind]


# --- the class ------------------------------------------------------------------------


def test_class_shape_and_shared_default():
    a, b = TDQ("u", "t"), TDQ("u2", "t2", hive_conn_info=["h", "1"])
    assert (a.query_uri, a.token, a.hive_conn_info) == ("u", "t", ["host", 0])
    assert b.hive_conn_info == ["h", "1"]
    assert TDQ("x", "y").hive_conn_info is a.hive_conn_info
    assert TDQ.__doc__ == "\n    @des: thinkdata openapi查询基础类----这个只能再thinkdata内网执行\n    "
    assert TDQ.get_data_csv.__doc__ == (
        "\n        @des:从thinkdata的openapi获取数据----流式，为了节省内存---配合下面的getquerycsv\n        ")
    assert TDQ.get_data_raw_pyhive_i.__doc__ == "\n        @des: 内部调用\n        "
    assert "@des:presto直连方式读取-----重试的方式" in TDQ.get_data_raw_pyhive.__doc__
    assert "@des: pandas生成csv文件---用于追加文件，不能用临时文件" in TDQ.g_to_csv_notmp.__doc__
    assert str(inspect.signature(TDQ.get_data_raw_pyhive)) == (
        "(self, /, ctx, sql, block_size=100000, fetch_size=10000, retry_count=5, read_timeout=300, "
        "upcount=None)")
    assert str(inspect.signature(TDQ.g_to_csv_notmp)) == (
        "(self, /, filepath, df, index=True, compression=None, mode='w', header=True)")
    for name in ("requests", "pandas", "json", "os", "uuid", "time", "urllib3", "ThreadPoolExecutor",
                 "wait", "ALL_COMPLETED", "FIRST_COMPLETED"):
        assert name in vars(qm), name
    assert qm.BMOBJ is defines.BMOBJ and qm.Et is defines.Et
    with pytest.raises(TypeError, match=r"ThinkDataQuery.get_data_csv\(\) missing 1 required"):
        a.get_data_csv({})


def test_scratch_file_names(scratch, monkeypatch):
    t = TDQ("u", "t")
    first, second = t.gen_local_unique_file(), t.gen_local_unique_file(ext="json")
    assert scratch.is_dir() and not os.listdir(scratch)
    assert os.path.dirname(first) == str(scratch) and NAME.fullmatch(os.path.basename(first))
    assert re.fullmatch(r"[0-9a-f]{64}\.json", os.path.basename(second))
    assert first[:-4] != second[:-5]
    # another process creates the folder between the check and the creation
    monkeypatch.setattr(qm.os.path, "exists", lambda p: False)
    assert NAME.fullmatch(os.path.basename(t.gen_local_unique_file()))


@pytest.mark.parametrize("index, compression, passed", [
    (None, None, {"index": None, "mode": "w", "header": True}),
    (None, "gzip", {"index": None, "compression": "gzip", "mode": "w", "header": True}),
    (False, None, {"mode": "w", "header": True}),
    (True, "zip", {"compression": "zip", "mode": "w", "header": True}),
])
def test_g_to_csv_notmp_passes_index_only_as_none(index, compression, passed):
    calls = []

    class Frame:
        def to_csv(self, *args, **kw):
            calls.append((args, kw))

    assert TDQ("u", "t").g_to_csv_notmp("/f.csv", Frame(), index=index, compression=compression) is True
    assert calls == [(("/f.csv",), passed)]
    assert list(calls[0][1]) == list(passed)  # keyword order too


def test_g_to_csv_notmp_writes_and_appends(tmp_path):
    t, df = TDQ("u", "t"), pandas.DataFrame(data=[[1, "a,b"]], columns=["x", "y"])
    path = tmp_path / "out.csv"
    t.g_to_csv_notmp(str(path), df, index=False)
    assert path.read_text() == ',x,y\n0,1,"a,b"\n'  # False still writes the index
    t.g_to_csv_notmp(str(path), df, index=None)
    t.g_to_csv_notmp(str(path), df, index=None, mode="a", header=False)
    assert path.read_text() == 'x,y\n1,"a,b"\n1,"a,b"\n'
    t.g_to_csv_notmp(str(path) + ".gz", df, index=None, compression="gzip")
    assert gzip.decompress((tmp_path / "out.csv.gz").read_bytes()) == b'x,y\n1,"a,b"\n'


# --- streamed HTTP query --------------------------------------------------------------


@pytest.mark.parametrize("n, block_size, expected", [
    (0, 10, [("csv", 0), ("clog", "total: 1")]),
    (25, 10, [("csv", 0), ("clog", 10), ("csv", 10), ("clog", 20), ("csv", 10), ("clog", "total: 26"),
              ("csv", 5)]),
    (10, 10, [("csv", 0), ("clog", 10), ("csv", 10), ("clog", "total: 11")]),
    (9, 10, [("csv", 0), ("clog", 10), ("clog", "total: 10"), ("csv", 9)]),
])
def test_get_data_csv_blocks_and_progress(http_tdq, query_server, events, scratch, tmp_path, n,
                                          block_size, expected):
    ctx = {"trid": 1}
    path = http_tdq.get_data_csv(ctx, f"select * from gen limit {n}", block_size=block_size)
    assert os.path.dirname(path) == str(scratch) and NAME.fullmatch(os.path.basename(path))
    assert [e for e in events if e[0] != "log_error"] == expected
    assert events[0] == ("log_error", "in query")
    assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                 gen_rows(n), block_size)
    rec = query_server.requests[-1]
    assert rec["form"] == {"token": "test-token", "sql": f"select * from gen limit {n}"}
    assert rec["headers"]["Content-Type"] == "application/x-www-form-urlencoded"


def test_get_data_csv_tricky_values_match_pandas(http_tdq, query_server, tmp_path):
    rows = gen_rows(2500) + [["a,b", 'q"uote', "new\nline", "ünï", None, 1.5],
                             [10**18, -0.0, "", True, {"k": [1]}, "x"]]
    query_server.add_query("select * from t", GeneratedDataset(0).names, rows)
    path = http_tdq.get_data_csv({}, "select * from t", block_size=1000)
    assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                 rows, 1000)


@pytest.mark.parametrize("line, counted", [(b"", 0), (b" \t ", 1), (b"null", 1)])
def test_get_data_csv_lines_that_add_no_row(http_tdq, query_server, events, tmp_path, line, counted):
    query_server.inject("bad_line", after_rows=3, line=line)
    path = http_tdq.get_data_csv({}, "select * from gen limit 6", block_size=4)
    assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                 gen_rows(6), 4)
    assert only(events, "clog")[-1] == (f"total: {7 + counted}",)


@pytest.mark.parametrize("token, sql, arm, code", [
    ("wrong", "select 1", None, -1),
    (None, "select * from nowhere", None, 1),
    (None, "select 1", {"return_code": 7, "message": "boom"}, 7),
])
def test_get_data_csv_sql_error_raises(query_server, scratch, events, token, sql, arm, code):
    if arm:
        query_server.inject("error", **arm)
    t = TDQ(query_server.query_uri, token or query_server.token)
    with pytest.raises(qm.Et) as err:
        t.get_data_csv({}, sql)
    first = only(events, "log_error")[-1]
    assert first[0] == "sql error:" and first[1]["return_code"] == code
    assert (err.value.state, err.value.getmsg()) == (2, f"sql error: {first[1]}")
    assert not os.listdir(scratch)
    assert not only(events, "clog")


class WriteFails(OSError):
    pass


@pytest.mark.parametrize("case, error", [
    ("drop", requests.exceptions.ChunkedEncodingError),
    ("bad_line", json.JSONDecodeError),
    ("block_size_0", ZeroDivisionError),
    ("write_fails", WriteFails),
])
def test_get_data_csv_failure_midstream_removes_the_file(http_tdq, query_server, scratch, events,
                                                        monkeypatch, case, error):
    block_size = 0 if case == "block_size_0" else 1000
    if case in ("drop", "bad_line"):
        query_server.inject(case, after_rows=2500)
    if case == "write_fails":
        write = TDQ.g_to_csv_notmp

        def failing(self, filepath, df, *a, **kw):
            if len(df) and os.path.getsize(filepath) > 100_000:
                raise WriteFails("disk full")
            return write(self, filepath, df, *a, **kw)

        monkeypatch.setattr(TDQ, "g_to_csv_notmp", failing)
    with pytest.raises(qm.Et) as err:
        http_tdq.get_data_csv({}, "select * from gen limit 5000", block_size=block_size)
    cause = err.value.__context__
    assert isinstance(cause, error)
    assert (err.value.state, err.value.getmsg()) == (2, f"get data error: {cause}")
    assert only(events, "log_error")[-1] == ("get data error", cause)
    assert not os.listdir(scratch)
    assert not [c for c in only(events, "clog") if str(c[0]).startswith("total")]


@pytest.mark.parametrize("line, shown", [
    (b'{"return_code": 500, "return_message": "query killed"}', "{'return_code': 500, 'return_message': 'query killed'}"),
    (b'"partial result"', "'partial result'"),
    (b"42", "42"),
])
def test_get_data_csv_a_line_that_is_no_row_fails_the_call(http_tdq, query_server, scratch, events, line, shown):
    query_server.inject("bad_line", after_rows=1500, line=line)
    with pytest.raises(qm.Et) as err:
        http_tdq.get_data_csv({}, "select * from gen limit 3000", block_size=1000)
    cause = err.value.__context__
    assert isinstance(cause, ValueError)
    assert str(cause) == f"line 1502 of the answer is not a row (a JSON array): {shown}"
    assert (err.value.state, err.value.getmsg()) == (2, f"get data error: {cause}")
    assert only(events, "log_error")[-1] == ("get data error", cause)
    assert not os.listdir(scratch)  # the file with the first block is gone


def test_get_data_csv_post_failure_reaches_caller(scratch, events):
    with QueryServer() as gone:
        uri = gone.query_uri
    with pytest.raises(requests.exceptions.ConnectionError):
        TDQ(uri, "t").get_data_csv({}, "select 1")
    assert not os.listdir(scratch)


def test_get_data_csv_request_and_empty_answer(scratch, events, monkeypatch):
    calls = []

    class Response:
        def iter_lines(self, **kw):
            calls.append(("iter_lines", kw))
            return iter([b"", b""])

    class Session:
        def post(self, *args, **kw):
            calls.append(("post", args, kw))
            return Response()

    monkeypatch.setattr(qm, "requests", types.SimpleNamespace(session=Session))
    with pytest.raises(qm.Et) as err:
        TDQ("http://q/querySql", "tok").get_data_csv({}, "select 1")
    assert calls == [
        ("post", ("http://q/querySql",), {"data": {"token": "tok", "sql": "select 1"}, "stream": True,
                                          "verify": False, "timeout": (300, 600)}),
        ("iter_lines", {"chunk_size": 104857600}),
    ]
    assert err.value.getmsg() == "get data error: the answer has no header line"
    assert not os.listdir(scratch)


def test_get_data_csv_progress_reaches_task_record(query_server, scratch, make_record, monkeypatch):
    from sandbox.host import record_model, task_ctx

    monkeypatch.setattr(defines, "time", types.SimpleNamespace(sleep=lambda s: None))
    rec = make_record("dtask")
    TDQ(query_server.query_uri, query_server.token).get_data_csv(
        task_ctx(rec, 2), "select * from gen limit 25", block_size=10)
    assert record_model("dtask").objects.get_records(rec.pk, 2) == ["10", "20", "total: 26"]


# --- Presto ---------------------------------------------------------------------------


@pytest.mark.parametrize("n, block_size, fetch_size, expected", [
    (0, 100, 10, [("csv", 0), ("clog", "total: 0")]),
    (250, 100, 10, [("csv", 0), ("csv", 100), ("clog", 100), ("csv", 100), ("clog", 200),
                    ("clog", "total: 250"), ("csv", 50)]),
    (100, 100, 7, [("csv", 0), ("csv", 100), ("clog", 100), ("clog", "total: 100")]),
])
def test_presto_blocks_progress_and_settings(presto_tdq, presto_server, events, connections, scratch,
                                             tmp_path, n, block_size, fetch_size, expected):
    presto_server.page_rows = 30
    path = presto_tdq.get_data_raw_pyhive({}, f"select * from gen limit {n}", block_size=block_size,
                                          fetch_size=fetch_size, read_timeout=7)
    assert os.path.dirname(path) == str(scratch) and NAME.fullmatch(os.path.basename(path))
    assert events[0] == ("log_error", "in query") and events[1] == ("clog", "文件大小")
    assert [e for e in events[2:] if e[0] != "log_error"] == expected
    assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                 gen_rows(n), block_size)
    assert connections == [{"kwargs": {
        "host": "127.0.0.1", "port": presto_server.port, "username": "ta", "catalog": "hive",
        "schema": "ta", "requests_kwargs": {"timeout": (30, 7), "stream": True, "verify": False}},
        "closed": 1}]
    q = presto_server.queries[-1]
    assert (q.sql, q.user, q.catalog, q.schema) == (f"select * from gen limit {n}", "ta", "hive", "ta")


@pytest.mark.parametrize("on, fails, retry_count, outcome", [
    ("statement", 2, 3, "ok"),
    ("page", 1, 2, "ok"),
    ("statement", 3, 3, "raises"),
])
def test_presto_retries_read_timeouts(presto_tdq, presto_server, events, connections, scratch, tmp_path,
                                      on, fails, retry_count, outcome):
    presto_server.page_rows = 30
    presto_server.inject("timeout", count=fails, delay=3.0, on=on, after_rows=60)
    call = lambda: presto_tdq.get_data_raw_pyhive({}, "select * from gen limit 200", block_size=50,
                                                  fetch_size=20, retry_count=retry_count,
                                                  read_timeout=0.5)
    if outcome == "ok":
        path = call()
        assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                     gen_rows(200), 50)
    else:
        with pytest.raises(requests.exceptions.RequestException, match="Read timed out"):
            call()
        assert not os.listdir(scratch)
    retries = [c for c in only(events, "clog") if str(c[0]).startswith("retry")]
    assert retries == [(f"retry {i}",) for i in range(fails)]
    assert [c[0] for c in only(events, "clog") if c[0] == "get data error:"] == ["get data error:"] * fails
    assert len(connections) == min(fails + 1, retry_count)
    assert all(c["closed"] == 1 for c in connections)


@pytest.mark.parametrize("sql, arm, error", [
    ("selec 1", None, exc.DatabaseError),
    ("select * from gen limit 5000", {"kind": "drop", "after_rows": 2500},
     requests.exceptions.ConnectionError),
])
def test_presto_other_errors_are_not_retried(presto_tdq, presto_server, events, connections, scratch,
                                             sql, arm, error):
    presto_server.page_rows = 1000
    if arm:
        presto_server.inject(arm.pop("kind"), **arm)
    with pytest.raises(error) as err:
        presto_tdq.get_data_raw_pyhive({}, sql, block_size=1000)
    assert not os.listdir(scratch)
    assert ("clog", "get data error:", f"{err.value}") in events
    assert not [c for c in only(events, "clog") if str(c[0]).startswith("retry")]
    assert len(presto_server.queries) == 1 and connections[0]["closed"] == 1


@pytest.mark.parametrize("drop_after, upcount, kept", [(5000, 1000, 4000), (500, 1000, None),
                                                      (5000, None, None)])
def test_presto_upcount_keeps_a_late_partial_result(presto_tdq, presto_server, events, connections,
                                                    scratch, tmp_path, drop_after, upcount, kept):
    presto_server.page_rows = 1000
    presto_server.inject("drop", after_rows=drop_after)
    call = lambda: presto_tdq.get_data_raw_pyhive({}, "select * from gen limit 20000", block_size=2000,
                                                  fetch_size=1000, upcount=upcount)
    if kept is None:
        with pytest.raises(requests.exceptions.ConnectionError):
            call()
        assert not os.listdir(scratch)
    else:
        path = call()
        assert open(path, "rb").read() == pandas_csv(tmp_path / "ref.csv", GeneratedDataset(0).names,
                                                     gen_rows(kept), 2000)
        assert not [c for c in only(events, "clog") if str(c[0]).startswith("total")]
    assert [c[0] for c in only(events, "clog")].count("get data error:") == 1
    assert connections[0]["closed"] == 1


@pytest.mark.parametrize("path, interrupt", [
    ("http", "sigint"),
    ("presto", "sigint"),
    ("http", SystemExit(3)),
    ("presto", KeyboardInterrupt()),
], ids=["http-ctrl-c", "presto-ctrl-c", "http-SystemExit", "presto-KeyboardInterrupt"])
def test_interrupt_removes_the_partial_csv_and_goes_on_unchanged(
        query_server, presto_server, scratch, events, connections, monkeypatch, ctrl_c, path, interrupt):
    presto_server.page_rows = 1000
    if interrupt == "sigint":
        # the answer stalls after two blocks are on disk; Ctrl-C arrives during the wait
        if path == "http":
            query_server.inject("stall", after_rows=2500, delay=20)
        else:
            presto_server.inject("timeout", on="page", after_rows=2500, delay=20)

        def ready():  # rows (not just the header) are on disk
            try:
                return any(f.stat().st_size > 2000 for f in scratch.glob("*"))
            except OSError:
                return False

        interrupting = ctrl_c(ready)
    else:
        interrupting = contextlib.nullcontext()
        write, writes = TDQ.g_to_csv_notmp, []

        def interrupted(self, filepath, df, *a, **kw):
            writes.append(len(df))
            if len(writes) == 3:
                raise interrupt
            return write(self, filepath, df, *a, **kw)

        monkeypatch.setattr(TDQ, "g_to_csv_notmp", interrupted)
    t = TDQ(query_server.query_uri, query_server.token, presto_server.conn_info)
    sql = "select * from gen limit 5000"
    expected = KeyboardInterrupt if interrupt == "sigint" else type(interrupt)
    with pytest.raises(expected) as err, interrupting:
        if path == "http":
            t.get_data_csv({}, sql, block_size=1000)
        else:  # enough rows for upcount, and attempts to spare: neither applies to an interrupt
            t.get_data_raw_pyhive({}, sql, block_size=1000, fetch_size=500, retry_count=3,
                                  read_timeout=60, upcount=1)
    if interrupt != "sigint":
        assert err.value is interrupt
    assert not os.listdir(scratch)
    logged = [e for e in events if e[0] != "csv"]
    assert [e for e in logged if "get data error" in str(e) or "retry" in str(e) or "total" in str(e)] == []
    if path == "presto":
        assert len(presto_server.queries) == 1 and [c["closed"] for c in connections] == [1]


def test_presto_attempts_go_through_the_object(scratch, events):
    seen = []

    class Query(TDQ):
        def get_data_raw_pyhive_i(self, *args, **kw):
            seen.append((args, kw))
            open(args[1], "w").write("partial")
            if len(seen) < 3:
                raise requests.exceptions.ReadTimeout("HTTPConnectionPool: Read timed out. (30)")
            return "done"

    assert Query("u", "t").get_data_raw_pyhive({"c": 1}, "q", 5, 6, 4, 7, 8) == "done"
    path = seen[0][0][1]
    assert seen == [(({"c": 1}, path, "q", 5, 6, 7, 8), {})] * 3
    assert only(events, "clog") == [("retry 0",), ("retry 1",)]
    assert os.listdir(scratch) == [os.path.basename(path)]  # the last attempt's file stays


def test_presto_no_attempt_and_missing_client(presto_tdq, presto_server, events, scratch, monkeypatch):
    assert presto_tdq.get_data_raw_pyhive({}, "select 1", retry_count=0) is None
    assert not presto_server.requests
    monkeypatch.setitem(sys.modules, "pyhive", None)
    with pytest.raises(ImportError):
        presto_tdq.get_data_raw_pyhive({}, "select 1")
    assert not only(events, "clog")
