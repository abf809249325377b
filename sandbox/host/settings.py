"""Settings of the host stand-in.

Paths and the database file can be moved with environment variables:
ORVANE_HOST_BASE_DIR, ORVANE_HOST_MEDIA_ROOT, ORVANE_HOST_DB.
"""
import os
from pathlib import Path

HERE = Path(__file__).resolve().parent

BASE_DIR = os.environ.get("ORVANE_HOST_BASE_DIR") or str(HERE)
MEDIA_ROOT = os.environ.get("ORVANE_HOST_MEDIA_ROOT") or os.path.join(BASE_DIR, "media")
MEDIA_URL = "/media/"

DEBUG = os.environ.get("ORVANE_HOST_DEBUG", "1") not in ("0", "false", "False", "")
SECRET_KEY = "orvane-host-stand-in-not-secret"
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]

INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "sandbox.host.gconfig",
    "sandbox.host.dtask",
    "sandbox.host.retask",
    "sandbox.host.sptask",
]
MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.locale.LocaleMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
]
ROOT_URLCONF = "sandbox.host.urls"
TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ],
        },
    }
]

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": os.environ.get("ORVANE_HOST_DB") or os.path.join(BASE_DIR, "db.sqlite3"),
        # many worker threads write task logs at once
        "OPTIONS": {"timeout": 30},
    }
}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

USE_TZ = True
TIME_ZONE = os.environ.get("ORVANE_HOST_TZ", "UTC")
USE_I18N = True
LANGUAGE_CODE = "en-us"
LANGUAGES = [("en", "English"), ("zh-hans", "简体中文")]
LOCALE_PATHS = [str(HERE / "locale")]

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(asctime)s %(levelname)s %(name)s %(message)s"},
    },
    "handlers": {
        "console": {"class": "logging.StreamHandler", "formatter": "plain"},
    },
    "loggers": {
        "django": {
            "handlers": ["console"],
            "level": os.environ.get("ORVANE_HOST_LOG_LEVEL", "DEBUG"),
        },
        # keep SQL and template chatter out of the "django" stream
        "django.db.backends": {"level": "INFO"},
        "django.template": {"level": "INFO"},
        "dazivo": {"handlers": ["console"], "level": "INFO"},
    },
}
