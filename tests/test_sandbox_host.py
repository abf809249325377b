import json
import logging
import sqlite3
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from sandbox.host import record_model
from tests.plugins.programs import stand_in_program


def _lines_in_file(settings, record, task_index):
    """Read the log straight from the database file, past Django's connection."""
    table = record._meta.get_field("log_lines").related_model._meta.db_table
    with sqlite3.connect(settings.DATABASES["default"]["NAME"]) as db:
        rows = db.execute(
            f"SELECT line FROM {table} WHERE record_id = ? AND task_index = ? ORDER BY seq",
            (record.pk, task_index),
        )
        return [r[0] for r in rows]


@pytest.mark.parametrize("task_type", ["dtask", "retask", "sptask"])
def test_add_records_appends_in_order_and_persists(make_record, host_db, task_type):
    rec = make_record(task_type)
    other = make_record(task_type)
    objects = record_model(task_type).objects

    objects.add_records(lock_id=rec.pk, task_index=2, recs=["x", "3"])
    objects.add_records(lock_id=rec.pk, task_index=1, recs=["elsewhere"])
    objects.add_records(lock_id=other.pk, task_index=2, recs=["other record"])
    objects.add_records(lock_id=rec.pk, task_index=2, recs=["y", ""])
    objects.add_records(lock_id=rec.pk, task_index=2, recs=[])

    assert objects.get_records(rec.pk, 2) == ["x", "3", "y", ""]
    assert objects.get_records(rec.pk, 1) == ["elsewhere"]
    assert objects.get_records(rec.pk, 0) == []
    assert _lines_in_file(host_db, rec, 2) == ["x", "3", "y", ""]


def test_add_records_missing_record_raises_and_writes_nothing(make_record, host_db):
    model = record_model("sptask")
    rec = make_record("sptask")
    with pytest.raises(model.DoesNotExist):
        model.objects.add_records(lock_id=rec.pk + 1, task_index=0, recs=["lost"])
    line_model = model._meta.get_field("log_lines").related_model
    assert not line_model.objects.exists()


def test_add_records_from_many_threads_keeps_each_callers_order(make_record):
    rec = make_record("dtask")
    objects = record_model("dtask").objects

    def worker(i):
        for j in range(5):
            objects.add_records(lock_id=rec.pk, task_index=0, recs=[f"{i}.{j}a", f"{i}.{j}b"])

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(worker, range(8)))

    lines = objects.get_records(rec.pk, 0)
    assert len(lines) == 80
    for i in range(8):
        assert [s for s in lines if s.startswith(f"{i}.")] == [
            f"{i}.{j}{c}" for j in range(5) for c in "ab"
        ]


def test_host_settings_paths_loggers_and_catalogue(host_db, caplog):
    from django.apps import apps
    from django.utils import translation

    assert host_db.BASE_DIR.endswith("app") and host_db.MEDIA_ROOT.endswith("media")
    assert host_db.USE_TZ is True
    for label, name in [("gconfig", "VarConfig"), ("gconfig", "GConfig")]:
        assert {"name", "contents"} <= {f.name for f in apps.get_model(label, name)._meta.fields}

    # package lines must reach whoever listens above "django", at every level
    with caplog.at_level(logging.DEBUG):
        logging.getLogger("django").debug("50% done")
    assert [r.getMessage() for r in caplog.records if r.name == "django"] == ["50% done"]

    with translation.override("zh-hans"):
        assert str(translation.gettext_lazy("task")) == "任务"
        assert str(translation.gettext_lazy("untranslated")) == "untranslated"


def test_set_config_rows_replace_by_name(set_gconfig, set_varconfig):
    from django.apps import apps

    set_varconfig("x", {"a": 1})
    set_varconfig("x", [1, "b"])
    set_gconfig("host_name", {"value": "http://h/api"})
    assert apps.get_model("gconfig", "VarConfig").objects.get(name="x").contents == [1, "b"]
    assert apps.get_model("gconfig", "GConfig").objects.get(name="host_name").contents == {
        "value": "http://h/api"
    }


# task service ---------------------------------------------------------------


def test_task_service_records_form_fields_in_received_order(hosted_task_service):
    svc = hosted_task_service
    form = {
        "user_token": "tok",
        "project_names": json.dumps(["p1"]),
        "start_time": "2022-02-15 14:23:44",
        "end_time": "2022-02-15 18:23:44",
    }
    res = requests.post(svc.url + "/get_sptasks_info_by_projectname", data=form, timeout=5)

    assert res.json() == {"s": 1, "value": []}
    req = svc.last_request
    assert (req.method, req.path) == ("POST", "/api/get_sptasks_info_by_projectname")
    assert req.fields == list(form.items())
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert req.body.startswith(b"user_token=tok&project_names=%5B%22p1%22%5D&start_time=2022")


@pytest.mark.parametrize(
    "operation, form, expected",
    [
        ("run_sptasks_by_taskname", {"task_names": '["t3", "t1"]'}, {"s": 1, "value": ["t3", "t1"]}),
        ("run_sptasks_by_projectname", {"project_names": '["p1"]'}, {"s": 1, "value": ["t1", "t2"]}),
        ("run_sptasks_by_taskname", {"task_names": '["nope"]'}, {"s": 0, "msg": "task not found: nope"}),
        ("run_sptasks_by_projectname", {"project_names": "p1"}, {"s": 0, "msg": "project_names error"}),
        (
            "get_sptasks_info_by_taskname",
            {"task_names": '["t1"]', "start_time": "2022-02-15 00:00:00", "end_time": "2022-02-15 23:59:59"},
            {"s": 1, "value": [{"task__name": "t1", "task__id": 1, "id": 2, "state": 1, "revoke_state": 0}]},
        ),
        (
            "get_sptasks_info_by_projectname",
            {"project_names": '["p1"]', "start_time": "2022-02-15 00:00:00"},
            {"s": 1, "value": [
                {"task__name": "t1", "task__id": 1, "id": 2, "state": 1, "revoke_state": 0},
                {"task__name": "t2", "task__id": 2, "id": 3, "state": 2, "revoke_state": 1},
            ]},
        ),
        (
            "get_sptasks_info_by_taskname",
            {"task_names": '["t1"]', "start_time": "15/02/2022"},
            {"s": 0, "msg": "start_time error"},
        ),
    ],
)
def test_task_service_answers(task_service, operation, form, expected):
    task_service.add_run("t1", "2022-02-14 23:00:00", state=1)
    task_service.add_run("t1", "2022-02-15 10:00:00", state=1)
    task_service.add_run("t2", "2022-02-16 10:00:00", state=2, revoke_state=1)
    runs_before = len(task_service.runs)

    res = requests.post(f"{task_service.url}/{operation}", data={"user_token": "tok", **form}, timeout=5)

    assert res.status_code == 200
    assert res.json() == expected
    started = expected["value"] if operation.startswith("run_") and expected["s"] == 1 else []
    assert [r.task_name for r in task_service.runs[runs_before:]] == started


@pytest.mark.parametrize("token", ["wrong", None])
def test_task_service_refuses_bad_token(task_service, token):
    res = requests.post(
        task_service.url + "/run_sptasks_by_taskname",
        data={"user_token": token, "task_names": '["t1"]'},
        timeout=5,
    )
    assert res.json() == {"s": 0, "msg": "user_token error"}
    assert task_service.runs == []


def test_task_service_wrong_path_and_scripted_answers(task_service):
    base = task_service.url
    assert requests.post(base + "//run_sptasks_by_taskname", data={}, timeout=5).status_code == 404

    task_service.respond_with({"s": 1, "value": ["scripted"]}, status=500)
    task_service.respond_with("<html>busy</html>", status=502, content_type="text/html")
    first = requests.post(base + "/run_sptasks_by_taskname", data={}, timeout=5)
    second = requests.post(base + "/run_sptasks_by_taskname", data={}, timeout=5)
    third = requests.post(base + "/run_sptasks_by_taskname", data={"user_token": "tok"}, timeout=5)

    assert (first.status_code, first.json()) == (500, {"s": 1, "value": ["scripted"]})
    assert (second.status_code, second.text) == (502, "<html>busy</html>")
    assert third.json() == {"s": 0, "msg": "task_names error"}
    assert len(task_service.requests) == 4


def test_task_service_command_line():
    with stand_in_program("sandbox.taskservice", "--token", "k", "--task", "a=pa") as (proc, banner):
        url = banner.split()[3]
        res = requests.post(url + "/run_sptasks_by_projectname",
                            data={"user_token": "k", "project_names": '["pa"]'}, timeout=5)
        assert res.json() == {"s": 1, "value": ["a"]}
