from django.apps import AppConfig


class RetaskConfig(AppConfig):
    name = "sandbox.host.retask"
    label = "retask"
    default_auto_field = "django.db.models.AutoField"
