import datetime
import decimal
import inspect
import json
import logging
import os
import re

import pytest

import orvane.common.defines as defines
from orvane.common.defines import BMOBJ, BaseMethod, CeleryRetryError, CorvexHttpApi, Et
from orvane.common.extendEncoder import DatetimeJSONEncoder
from tests.plugins.threads import errors_in_threads

BANNER = "error" + "*" * 50
HEX_STAMP = r"[0-9a-f]{32}_\d{8}_\d{6}"


@pytest.fixture
def sleeps(sleep_log):
    return sleep_log(defines)


# --- error type ----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, state, msg, json_msg, exc_args", [
    ((), {}, 95635, "default error", '"default error"', ()),
    ((2, "参数格式不正确"), {}, 2, "参数格式不正确", '"\\u53c2\\u6570\\u683c\\u5f0f\\u4e0d\\u6b63\\u786e"', ()),
    ((2, "a", "b"), {}, 2, "a", '"a"', ("b",)),
    ((), {"state": 7, "v": {"k": 1}}, 7, {"k": 1}, '{"k": 1}', ()),
])
def test_et_carries_state_and_message(args, kwargs, state, msg, json_msg, exc_args):
    e = Et(*args, **kwargs)
    assert (e.state, e.getmsg(), e._msg, e.msg, e.args) == (state, msg, msg, json_msg, exc_args)
    assert str(e) == ("" if not exc_args else str(exc_args[0]))


def test_et_family():
    assert issubclass(Et, Exception) and issubclass(CeleryRetryError, Et)
    with pytest.raises(Et) as info:
        raise CeleryRetryError(3, "retry")
    assert info.value.state == 3 and info.value.getmsg() == "retry"
    with pytest.raises(TypeError):
        Et(1, "x", bad=1)  # the base exception takes no keywords
    with pytest.raises(TypeError):
        Et(2, object()).msg


# --- module frame ----------------------------------------------------------------------------

def test_module_globals_in_import_order():
    names = [n for n in vars(defines) if not n.startswith("__")]
    assert names == ["apps", "DatetimeJSONEncoder", "_", "models", "admin", "settings", "ast",
                     "hashlib", "json", "logging", "sys", "shutil", "time", "traceback", "requests",
                     "os", "uuid", "arrow", "Et", "CeleryRetryError", "BaseMethod", "CorvexHttpApi",
                     "BMOBJ"]
    assert defines.DatetimeJSONEncoder is DatetimeJSONEncoder


def test_shared_object():
    assert isinstance(BMOBJ, BaseMethod)
    assert isinstance(BMOBJ.http_api, CorvexHttpApi)
    assert BMOBJ.logger_django is logging.getLogger("django")
    assert BMOBJ.logger_dazivo is logging.getLogger("dazivo")
    assert set(vars(BaseMethod())) == {"logger_django", "logger_dazivo", "http_api"}


@pytest.mark.parametrize("obj, doc", [
    (Et, "\n    @des: 自定义事物中的错误\n    "),
    (Et.__init__, "\n        "),
    (CeleryRetryError, None),
    (BaseMethod, "\n    @des:一些基础方法\n    "),
    (BaseMethod.__init__, "\n        @des:保持一些全局变量\n        "),
    (BaseMethod.get_current_env, None),
    (BaseMethod.remove_file, "\n        @des: 删除文件\n        "),
    (BaseMethod.gen_local_unique_path, "\n        @des:生成本地目录唯一路径\n        "),
    (BaseMethod.clog, "\n        @des: 向数据库中记录日志\n        "),
    (BaseMethod.logerr, None),
    (BaseMethod.jsondumps, "\n        @des:返回值dumps\n        "),
    (BaseMethod.text_tran_html, "\n        @des:将文本转换为html,比如help_text\n        "),
    (CorvexHttpApi, "\n    @des: 外部api\n    "),
])
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_record_now_and_request_docstrings():
    assert BaseMethod.get_record_now.__doc__.startswith(
        "\n        @des: 获取执行任务记录的创建时间，方便dag里面取根据现在时间去执行part_date\n")
    assert len(BaseMethod.get_record_now.__doc__.split("\n")) == 5
    assert CorvexHttpApi.run_sptasks_by_taskname.__doc__.startswith("\n        @des: http外部接口运行非定时的任务\n")
    assert CorvexHttpApi.get_sptasks_info_by_projectname.__doc__.startswith(
        "\n        @des: http外部接口查询任务的信息，根据任务工程名称查询\n")


def test_methods_look_like_python_methods():
    f = BaseMethod.gen_local_unique_file
    assert (f.__name__, f.__qualname__) == ("gen_local_unique_file", "BaseMethod.gen_local_unique_file")
    assert str(inspect.signature(BMOBJ.gen_local_unique_file)) == "(pre_path='', pre_name='', ext='csv')"
    assert str(inspect.signature(BMOBJ.clog)) == "(ctx, *log_values)"
    assert str(inspect.signature(Et)) == "(state=95635, v='default error', *args, **kwas)"
    assert inspect.signature(BMOBJ.get_record_now).parameters["ctx"].default == {}
    with pytest.raises(TypeError, match=r"BaseMethod.remove_file\(\) missing 1 required positional argument: 'file_path'"):
        BMOBJ.remove_file()
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'bogus'"):
        BMOBJ.gen_local_unique_file(bogus=1)
    with pytest.raises(TypeError, match="got multiple values for argument 'pre_path'"):
        BMOBJ.gen_local_unique_file("a", pre_path="b")


def test_methods_can_be_overridden_and_patched(monkeypatch, sleeps, capsys):
    class Hosted(BaseMethod):
        def get_current_env(self):
            return "local"

    monkeypatch.setattr(BaseMethod, "get_log_str", lambda self, *m: "patched")
    Hosted().clog({}, "x")
    assert capsys.readouterr().out == "x\n"
    with monkeypatch.context() as m:
        seen = []
        m.setattr(logging.getLogger("django"), "info", seen.append)
        BMOBJ.log_info("a", 1)
    assert seen == ["patched"]


def test_rebinding_settings_changes_environment(monkeypatch):
    class Settings:
        DEBUG = False

    assert BMOBJ.get_current_env() == "local"
    monkeypatch.setattr(defines, "settings", Settings())
    assert BMOBJ.get_current_env() == BMOBJ.http_api.get_current_env() == "server"


# --- files and paths ------------------------------------------------------------------------

def test_unique_file_and_path(tmp_path):
    base = tmp_path / "scratch"
    f1 = BMOBJ.gen_local_unique_file(str(base / "a/b"), "x_", "json")
    f2 = BMOBJ.gen_local_unique_file(pre_path=str(base / "a/b"), pre_name="x_", ext="json")
    assert re.fullmatch(re.escape(str(base / "a/b")) + "/x_" + HEX_STAMP + r"\.json", f1)
    assert f1 != f2 and (base / "a/b").is_dir() and not os.path.exists(f1)
    assert re.fullmatch(".*/None" + HEX_STAMP + r"\.csv", BMOBJ.gen_local_unique_file(str(base), None))
    p = BMOBJ.gen_local_unique_path(str(base), "d_")
    assert re.fullmatch(re.escape(str(base)) + "/d_" + HEX_STAMP, p) and not os.path.exists(p)
    assert os.path.isdir(BMOBJ.gen_local_unique_path(str(base), is_create=True))


def test_unique_paths_tolerate_concurrent_folder_creation(tmp_path):
    base = tmp_path / "race"

    def make(i):
        (BMOBJ.gen_local_unique_file if i % 2 else BMOBJ.gen_local_unique_path)(str(base / "x"))

    errors = errors_in_threads(make, 16)
    assert errors == []


def test_default_scratch_root_is_fixed(monkeypatch):
    made = []
    monkeypatch.setattr(defines.os, "makedirs", lambda p, **kw: made.append(p))
    monkeypatch.setattr(defines.os.path, "exists", lambda p: False)
    path = BMOBJ.gen_local_unique_file()
    assert re.fullmatch("/mydata/media/docs/" + HEX_STAMP + r"\.csv", path)
    assert made == ["/mydata/media/docs/"]


@pytest.mark.parametrize("path, expected", [("a/b/c.py", "b/c.py"), ("/a/b", "a/b"), (".", ""),
                                            ("./x/y/z.py", "y/z.py")])
def test_file_path_without_host(path, expected):
    assert BMOBJ.get_file_path(path) == expected


def test_remove_never_raises(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    assert BMOBJ.remove_folder(str(f)) is None and f.exists()
    assert BMOBJ.remove_file(str(tmp_path / "missing")) is None
    assert BMOBJ.remove_file(None) is None
    (tmp_path / "d/e").mkdir(parents=True)
    BMOBJ.remove_folder(str(tmp_path / "d"))
    BMOBJ.remove_file(str(f))
    assert list(tmp_path.iterdir()) == []


# --- logging --------------------------------------------------------------------------------

class BadStr:
    def __str__(self):
        raise ValueError("no text")


def test_clog_local_prints_and_pauses(capsys, sleeps):
    assert BMOBJ.clog({}, "a", 1, None, BadStr()) is None
    BMOBJ.clog({})
    assert capsys.readouterr().out == "a 1 None log value must be string\n\n"
    assert sleeps.slept == [0.5, 0.5]


@pytest.mark.parametrize("sizes, printed", [
    ((52428800,), None),
    ((52428799, 2), "log data too long"),
])
def test_clog_size_guard(capfd, sleeps, sizes, printed):
    values = ["x" * n for n in sizes]
    BMOBJ.clog({}, *values)
    out = capfd.readouterr().out
    assert out == (printed if printed else " ".join(values)) + "\n"


def test_log_family_joins_values(django_log):
    BMOBJ.log_debug("a", 2)
    BMOBJ.log_warning("100%", "%s")
    BMOBJ.log_error(BadStr())  # str() fails: the tuple is handed to the logger
    assert django_log()[:2] == ["a 2", "100% %s"]
    assert BMOBJ.get_log_str() == ""
    assert isinstance(BMOBJ.get_log_str(BadStr()), tuple)


def _two_frames():
    """ValueError('bad') raised in f (file 'a', line 10) called from g (file 'b', line 20)."""
    ns = {}
    exec(compile("\n" * 9 + "def f():\n    raise ValueError('bad')", "a", "exec"), ns)
    exec(compile("\n" * 19 + "def g():\n    f()", "b", "exec"), ns)
    ns["g"].__globals__["f"] = ns["f"]
    return ns["g"]


def test_error_report_of_frames(django_log):
    g = _two_frames()
    try:
        g()
    except ValueError as e:
        # the test's own frame is outermost; drop it by reporting from a fresh handler
        text = BMOBJ.geterr(e)
        BMOBJ.logerr(e)
    pad = " " * 16
    lines = text.split("\n")
    assert lines[0] == BANNER and lines[-1] == "exception"
    assert lines[1:3] == ["bad", "error"]
    tail = ["b, in g", "error", f"21:{pad}!bad", "error", "a, in f", "error",
            f"11:{pad}!", "error", "exception"]
    assert lines[-len(tail):] == tail
    logged = django_log()
    assert logged[0] == BANNER
    assert logged[-5:] == ["b, in g error", f"21:{pad}!bad error", "a, in f error", f"11:{pad}! error",
                           "exception"]


def test_error_report_outside_handler(django_log):
    BMOBJ.logerr(Et(2, "boom"))
    assert django_log() == [BANNER, " error", "boom"]
    assert BMOBJ.geterr(Et(2, "boom")) == "\n".join([BANNER, "", "error", "boom"])
    with pytest.raises(TypeError):
        BMOBJ.geterr(Et(2, {"not": "text"}))


# --- host-backed paths ----------------------------------------------------------------------

def test_clog_server_writes_task_records(make_record, sleeps):
    rec = make_record("sptask")
    BMOBJ.clog({"task_type": "sptask", "trid": rec.id, "index": 2}, "x", 3, BadStr())
    BMOBJ.clog({"task_type": "sptask", "trid": rec.id, "index": 2}, "y")
    BMOBJ.clog({"task_type": "other", "trid": rec.id, "index": 2}, "ignored")
    assert type(rec).objects.get_records(rec.id, 2) == ["x", "3", "log value must be string", "y"]
    assert sleeps.slept == [0.5, 0.5, 0.5]
    with pytest.raises(KeyError):
        BMOBJ.clog({"task_type": "sptask"}, "x")
    assert len(sleeps.slept) == 3


def test_clog_server_logs_failed_write(make_record, sleeps, django_log):
    BMOBJ.clog({"task_type": "dtask", "trid": 987654, "index": 0}, "lost")
    logged = django_log()
    assert logged[0] == "clog error ----- :" and logged[1] == BANNER
    assert any("in add_records" in line for line in logged)  # the failed write's own frames
    assert logged[-1] == "exception" and sleeps.slept == [0.5]


def test_get_var(set_varconfig, monkeypatch):
    set_varconfig("threshold", {"v": [1, 2]})
    assert BMOBJ.get_var("threshold") == {"v": [1, 2]}
    assert BMOBJ.get_var("missing") is None
    monkeypatch.setattr(defines, "settings", type("S", (), {"__getattr__": lambda s, n: 1 / 0})())
    assert BMOBJ.get_var("threshold") is None


def test_get_record_now(make_record):
    created = datetime.datetime(2024, 3, 15, 9, 42, tzinfo=datetime.timezone.utc)
    plain = make_record("dtask", create_time=created)
    rooted = make_record("retask", extras={"root_create_time": "2024-01-01T08:00:00+08:00"})
    got = BMOBJ.get_record_now({"task_type": "dtask", "trid": plain.id})
    assert got == created and str(got.tzinfo) in ("tzutc()", "UTC")
    got = BMOBJ.get_record_now({"task_type": "retask", "trid": rooted.id}, "Asia/Shanghai")
    assert got.isoformat() == "2024-01-01T08:00:00+08:00"
    now = BMOBJ.get_record_now({"task_type": "dtask"})
    assert abs((now - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) < 5
    with pytest.raises(Et) as info:
        BMOBJ.get_record_now({"task_type": "weird", "trid": plain.id})
    assert info.value.state == 2 and "weird" in info.value.getmsg()
    with pytest.raises(Exception):
        BMOBJ.get_record_now({"task_type": "dtask", "trid": 10 ** 6})


def test_get_record_now_local():
    now = BMOBJ.get_record_now({"task_type": "dtask", "trid": 1}, "Asia/Shanghai")
    assert now.utcoffset() == datetime.timedelta(hours=8)
    assert BMOBJ.get_record_now().utcoffset() == datetime.timedelta(0)


# --- JSON and text --------------------------------------------------------------------------

def test_json_helpers():
    assert BMOBJ.jsonloads('{"a": [1, 2]}') == {"a": [1, 2]}
    assert BMOBJ.jsonloads("{'a': (1, True, None)}") == {"a": (1, True, None)}
    with pytest.raises(Et) as info:
        BMOBJ.jsonloads("not json")
    assert (info.value.state, info.value.getmsg()) == (2, "参数格式不正确")
    assert BMOBJ.jsondumps({"a": [1, 2]}) == '{"a":[1,2]}'
    assert BMOBJ.jsondumps({"b": 1, "a": "é"}, 1, True) == '{"b":1,"a":"\\u00e9"}'
    when = {"t": datetime.datetime(2024, 3, 15, 9, 42, 1), "d": datetime.date(2024, 3, 15),
            "h": datetime.time(9, 42), "x": decimal.Decimal("1.25"), "n": decimal.Decimal("10")}
    assert json.loads(BMOBJ.jsondumps(when)) == {"t": "2024-03-15T09:42:01", "d": "2024-03-15",
                                                 "h": "09:42:00", "x": 1.25, "n": 10}
    with pytest.raises(TypeError):
        BMOBJ.jsondumps({"o": object()})


@pytest.mark.parametrize("text, expected", [
    ("9" * 4300, "9" * 4300),           # longest exact int
    ("-1e4299", "-1" + "0" * 4299),
    ("0E+400000", "0"),
    ("1e4300", "Infinity"),             # longer: a float
    ("-1e1000000", "-Infinity"),
    ("1e-400000", "0.0"),
])
def test_decimal_output_is_bounded(text, expected):
    import time

    start = time.perf_counter()
    assert BMOBJ.jsondumps([decimal.Decimal(text)]) == f"[{expected}]"
    assert time.perf_counter() - start < 0.5


def test_text_helpers(host_db):
    assert BMOBJ.text_tran_html("a b\nc") == "a&nbspb<br/>c"
    with pytest.raises(AttributeError):
        BMOBJ.text_tran_html(None)
    from django.utils import translation

    with translation.override("zh-hans"):
        assert str(BMOBJ.tran("task")) == "任务"
        assert str(BMOBJ.tran(42)) == "42"
    with pytest.raises(TypeError):
        BMOBJ.tran((1, 2))  # "%s" % a two-element tuple


# --- task service ---------------------------------------------------------------------------

def test_task_service_local_makes_no_request():
    api = BMOBJ.http_api
    assert api.get_host_name() == {"s": 13, "msg": "local"}
    assert api.run_sptasks_by_taskname("tok", ["t1"]) == {"s": 13, "msg": "local"}


def test_task_service_without_host_name(host_tables):
    assert BMOBJ.http_api.get_sptasks_info_by_taskname("tok", ["t1"], None, None) == \
        {"s": 13, "msg": "host_name error"}


@pytest.mark.parametrize("slash", ["", "/"])
def test_task_service_requests(hosted_task_service, set_gconfig, slash):
    svc = hosted_task_service
    set_gconfig("host_name", {"value": svc.url + slash})
    api = BMOBJ.http_api
    assert api.get_host_name() == {"s": 1, "v": svc.url + slash}
    assert api.run_sptasks_by_taskname("tok", ["t1", "t2"])["s"] == 1
    req = svc.last_request
    assert req.path.endswith("/api/run_sptasks_by_taskname") and "//run" not in req.path
    assert req.fields == [("user_token", "tok"), ("task_names", '["t1", "t2"]')]
    api.get_sptasks_info_by_projectname("tok", ["p1"], "2022-02-15 14:23:44", "2022-02-15 18:23:44")
    assert [k for k, _ in svc.last_request.fields] == ["user_token", "project_names", "start_time", "end_time"]
    api.get_sptasks_info_by_taskname("tok", ["t3"], None, "2022-02-15 18:23:44")
    assert [k for k, _ in svc.last_request.fields] == ["user_token", "task_names", "end_time"]
    assert api.run_sptasks_by_projectname("wrong", ["p1"])["s"] != 1
