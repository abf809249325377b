from django.apps import AppConfig


class DtaskConfig(AppConfig):
    name = "sandbox.host.dtask"
    label = "dtask"
    default_auto_field = "django.db.models.AutoField"
