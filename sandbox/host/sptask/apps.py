from django.apps import AppConfig


class SptaskConfig(AppConfig):
    name = "sandbox.host.sptask"
    label = "sptask"
    default_auto_field = "django.db.models.AutoField"
