from django.apps import AppConfig
from django.db.backends.signals import connection_created


def _sqlite_wal(sender, connection, **kwargs):
    # readers must not block the task-log writers of other threads
    if connection.vendor == "sqlite":
        with connection.cursor() as cur:
            cur.execute("PRAGMA journal_mode=WAL")


class GconfigConfig(AppConfig):
    name = "sandbox.host.gconfig"
    label = "gconfig"
    default_auto_field = "django.db.models.AutoField"

    def ready(self):
        connection_created.connect(_sqlite_wal, dispatch_uid="orvane-host-sqlite-wal")
