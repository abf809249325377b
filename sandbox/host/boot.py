"""Bring up the host stand-in in this process: settings, app registry, database."""
import os

SETTINGS_MODULE = "sandbox.host.settings"


def setup(db_path=None, base_dir=None, media_root=None, migrate=True):
    """Configure Django with the host settings and migrate the SQLite file.

    Settings are read once per process; a later call with a different
    database file is refused rather than silently ignored.
    Returns ``django.conf.settings``.
    """
    from django.conf import settings

    wanted = {
        "ORVANE_HOST_DB": db_path,
        "ORVANE_HOST_BASE_DIR": base_dir,
        "ORVANE_HOST_MEDIA_ROOT": media_root,
    }
    if settings.configured:
        current = settings.DATABASES["default"]["NAME"]
        if db_path is not None and os.fspath(db_path) != str(current):
            raise RuntimeError(f"host settings already configured with database {current}")
    else:
        for key, value in wanted.items():
            if value is not None:
                os.environ[key] = os.fspath(value)
        os.environ["DJANGO_SETTINGS_MODULE"] = SETTINGS_MODULE

    import django
    from django.core.management import call_command

    django.setup()
    if migrate:
        call_command("migrate", verbosity=0, interactive=False)
    return settings
