"""The analytics query stand-ins, driven by requests and the PyHive presto cursor."""

import json
import resource
import time

import pytest
import requests
import pyhive.common
from pyhive import exc, presto
from requests.auth import HTTPBasicAuth

from sandbox.query_data import GeneratedDataset


def post_query(server, sql, token=None, timeout=(5, 5)):
    session = requests.session()
    return session.post(server.query_uri, data={"token": server.token if token is None else token,
                                                "sql": sql},
                        stream=True, verify=False, timeout=timeout)


def stream_lines(resp):
    return [line for line in resp.iter_lines(chunk_size=104857600) if line]


# --- HTTP query endpoint -------------------------------------------------------------


@pytest.mark.parametrize("sql, headers, rows", [
    ("select * from gen limit 2500", GeneratedDataset(0).names, list(GeneratedDataset(2500).rows())),
    ("  SELECT *  FROM   empty ; ", ["id", "name"], []),
    ("select 1", ["_col0"], [[1]]),
])
def test_endpoint_streams_header_then_rows(query_server, sql, headers, rows):
    resp = post_query(query_server, sql)
    assert resp.headers["Transfer-Encoding"] == "chunked"
    lines = stream_lines(resp)
    first = json.loads(lines[0])
    assert first["return_code"] == 0
    assert first["data"]["headers"] == headers
    assert [json.loads(line) for line in lines[1:]] == rows
    rec = query_server.requests[-1]
    assert rec["form"] == {"token": "test-token", "sql": sql}
    assert rec["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert rec["outcome"] == "ok"


def test_endpoint_serves_registered_table(query_server):
    row = ['a,b', 'q"uote', "new\nline", "ünï", None, 1.5]
    query_server.add_query("select * from t", ["a", "b", "c", "d", "e", "f"], [row])
    lines = stream_lines(post_query(query_server, "SELECT * FROM t;"))
    assert [json.loads(line) for line in lines[1:]] == [row]


@pytest.mark.parametrize("arm, sql, token, code", [
    (None, "select 1", "wrong", -1),
    (None, "select * from nowhere", None, 1),
    ({"return_code": 7, "message": "boom"}, "select 1", None, 7),
])
def test_endpoint_first_line_errors(query_server, arm, sql, token, code):
    if arm:
        query_server.inject("error", **arm)
    lines = stream_lines(post_query(query_server, sql, token=token))
    assert len(lines) == 1
    first = json.loads(lines[0])
    assert first["return_code"] == code and first["return_message"]
    if arm:
        assert first["return_message"] == "boom"
        # the fault was used up: the next query succeeds
        assert json.loads(stream_lines(post_query(query_server, sql))[0])["return_code"] == 0


def test_endpoint_fault_matches_sql_and_count(query_server):
    fault = query_server.inject("error", count=2, sql="select 1")
    codes = [json.loads(stream_lines(post_query(query_server, sql))[0])["return_code"]
             for sql in ("select * from empty", "select 1", "SELECT 1", "select 1")]
    assert codes == [0, 1, 1, 0]
    assert fault.hits == 2


def test_endpoint_bad_line_mid_stream(query_server):
    query_server.inject("bad_line", after_rows=3)
    lines = stream_lines(post_query(query_server, "select * from gen limit 10"))
    assert len(lines) == 1 + 10 + 1
    assert [json.loads(line)[0] for line in lines[1:4]] == [0, 1, 2]
    with pytest.raises(json.JSONDecodeError):
        json.loads(lines[4])
    assert json.loads(lines[5])[0] == 3


@pytest.mark.parametrize("kind, params, error, text", [
    ("drop", {}, requests.exceptions.ChunkedEncodingError, None),
    ("stall", {"delay": 1.0}, requests.exceptions.ConnectionError, "Read timed out"),
])
def test_endpoint_breaks_mid_stream(query_server, kind, params, error, text):
    query_server.inject(kind, after_rows=2500, **params)
    got = []
    resp = post_query(query_server, "select * from gen limit 5000", timeout=(5, 0.2))
    with pytest.raises(error, match=text):
        for line in resp.iter_lines(chunk_size=104857600):
            got.append(line)
    assert len(got) == 1 + 2500
    assert query_server.requests[-1]["rows_sent"] == 2500


def test_endpoint_streams_a_million_rows_in_flat_memory(query_server):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    resp = post_query(query_server, "select * from gen limit 1000000")
    count = size = 0
    for line in resp.iter_lines(chunk_size=104857600):
        count += 1
        size += len(line)
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert count == 1 + 1_000_000
    assert size > 60_000_000
    assert grown_kb < 40_000  # neither side held the answer


# --- Presto engine --------------------------------------------------------------------


def connect(server, read_timeout=5, **kw):
    return presto.connect(host=server.conn_info[0], port=int(server.conn_info[1]), username="ta",
                          catalog="hive", schema="ta",
                          requests_kwargs={"timeout": (30, read_timeout), "stream": True,
                                           "verify": False, **kw})


def fetch_all(cursor, size):
    out, rows = [], cursor.fetchmany(size)
    while rows:
        out += rows
        rows = cursor.fetchmany(size)
    return out


@pytest.mark.parametrize("n, pages", [(0, 1), (1000, 1), (2500, 3)])
def test_presto_cursor_reads_pages(presto_server, sleep_log, n, pages):
    presto_server.page_rows = 1000
    polls = sleep_log(pyhive.common)
    cursor = connect(presto_server).cursor()
    cursor.execute(f"select * from gen limit {n}")
    assert [d[:2] for d in cursor.description] == GeneratedDataset.columns
    assert fetch_all(cursor, 700) == [tuple(r) for r in GeneratedDataset(n).rows()]
    # pages always carry data or end the query, so the cursor never waits to poll
    assert polls.slept == []
    q = presto_server.queries[-1]
    assert (q.user, q.catalog, q.schema, q.source) == ("ta", "hive", "ta", "pyhive")
    assert (q.pages, q.state) == (pages, "FINISHED")


@pytest.mark.parametrize("sql, arm, name, rows_before", [
    ("selec 1", None, "SYNTAX_ERROR", 0),
    ("select * from nowhere", None, "TABLE_NOT_FOUND", 0),
    ("select * from gen limit 5000", {"after_rows": 1500, "message": "worker lost"},
     "GENERIC_INTERNAL_ERROR", 1500),
])
def test_presto_query_error_raises_database_error(presto_server, sql, arm, name, rows_before):
    presto_server.page_rows = 500
    if arm:
        presto_server.inject("error", **arm)
    cursor = connect(presto_server).cursor()
    cursor.execute(sql)
    got = []
    with pytest.raises(exc.DatabaseError) as err:
        cursor.description
        while rows := cursor.fetchmany(500):
            got += rows
    error = err.value.args[0]
    assert error["errorName"] == name and error["message"]
    if arm:
        assert error["message"] == "worker lost"
    assert len(got) == rows_before
    assert presto_server.queries[-1].state == "FAILED"


@pytest.mark.parametrize("on, after_rows", [("statement", 0), ("page", 1000)])
def test_presto_read_timeout(presto_server, on, after_rows):
    presto_server.page_rows = 1000
    fault = presto_server.inject("timeout", count=2, delay=1.0, on=on, after_rows=after_rows)
    for _ in range(2):
        cursor = connect(presto_server, read_timeout=0.1).cursor()
        with pytest.raises(requests.exceptions.ReadTimeout, match="Read timed out"):
            cursor.execute("select * from gen limit 3000")
            fetch_all(cursor, 1000)
    deadline = time.monotonic() + 5  # on a busy machine the server may take it after the client gave up
    while fault.hits < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fault.hits == 2
    cursor = connect(presto_server, read_timeout=0.1).cursor()
    cursor.execute("select * from gen limit 3000")
    assert len(fetch_all(cursor, 1000)) == 3000


def test_presto_drop_after_rows(presto_server):
    presto_server.page_rows = 1000
    presto_server.inject("drop", after_rows=5000)
    cursor = connect(presto_server).cursor()
    cursor.execute("select * from gen limit 20000")
    got = []
    with pytest.raises(requests.exceptions.ConnectionError) as err:
        while rows := cursor.fetchmany(1000):
            got += rows
    assert "Read timed out" not in str(err.value)
    assert len(got) == 5000


def test_presto_cancel_and_session(presto_server):
    presto_server.page_rows = 10
    cursor = presto.connect(host=presto_server.host, port=presto_server.port, username="ta",
                            session_props={"query_max_run_time": "1h"}).cursor()
    cursor.execute("select * from gen limit 100")
    assert len(cursor.fetchmany(5)) == 5
    cursor.cancel()
    q = presto_server.queries[-1]
    assert q.cancelled and q.state == "CANCELED"
    assert q.session == {"query_max_run_time": "1h"}
    assert presto_server.requests[-1]["method"] == "DELETE"


@pytest.mark.parametrize("password, ok", [("secret", True), ("wrong", False)])
def test_presto_basic_auth(presto_server, password, ok):
    presto_server.basic_auth = ("ta", "secret")
    cursor = connect(presto_server, auth=HTTPBasicAuth("ta", password)).cursor()
    if ok:
        cursor.execute("select 1")
        assert cursor.fetchall() == [(1,)]
    else:
        with pytest.raises(exc.OperationalError, match="401"):
            cursor.execute("select 1")
