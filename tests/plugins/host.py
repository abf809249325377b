"""Fixtures for the host stand-in (Django) and the task service."""
import pytest

from sandbox.taskservice import TaskService

HOST_APPS = ("gconfig", "dtask", "retask", "sptask")
SERVICE_TOKEN = "tok"
SERVICE_TASKS = {"t1": "p1", "t2": "p1", "t3": "p2"}


@pytest.fixture(scope="session")
def host_db(tmp_path_factory):
    """Django configured with the host settings on a fresh SQLite file.

    Yields ``django.conf.settings``; BASE_DIR and MEDIA_ROOT are temp folders.
    Django stays configured for the rest of the test process.
    """
    from sandbox.host import boot

    root = tmp_path_factory.mktemp("host")
    (root / "app").mkdir()
    (root / "media").mkdir()
    return boot.setup(db_path=root / "host.sqlite3", base_dir=root / "app",
                      media_root=root / "media")


def _clear_host_tables():
    from django.apps import apps

    for label in HOST_APPS:
        for model in apps.get_app_config(label).get_models():
            model.objects.all().delete()


@pytest.fixture
def host_tables(host_db):
    """Empty config and task-record tables for the test, emptied again after it."""
    _clear_host_tables()
    yield host_db
    _clear_host_tables()


@pytest.fixture
def make_record(host_tables):
    """make_record("sptask", extras={...}, create_time=dt) -> a saved task record."""
    from sandbox.host import record_model

    def make(task_type, extras=None, create_time=None):
        fields = {"extras": {} if extras is None else extras}
        if create_time is not None:
            fields["create_time"] = create_time
        return record_model(task_type).objects.create(**fields)

    return make


def _config_setter(model_name):
    def set_row(name, contents):
        from django.apps import apps

        model = apps.get_model("gconfig", model_name)
        return model.objects.update_or_create(name=name, defaults={"contents": contents})[0]

    return set_row


@pytest.fixture
def set_gconfig(host_tables):
    """set_gconfig(name, contents) -> the GConfig row (created or replaced)."""
    return _config_setter("GConfig")


@pytest.fixture
def set_varconfig(host_tables):
    """set_varconfig(name, contents) -> the VarConfig row (created or replaced)."""
    return _config_setter("VarConfig")


@pytest.fixture
def task_service():
    """A running task service: user_token "tok", tasks t1, t2 (project p1), t3 (p2)."""
    with TaskService(user_token=SERVICE_TOKEN, tasks=SERVICE_TASKS) as svc:
        yield svc


@pytest.fixture
def hosted_task_service(task_service, set_gconfig):
    """The task service, with GConfig "host_name" pointing at it."""
    set_gconfig("host_name", {"value": task_service.url})
    return task_service
