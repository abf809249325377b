import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

# every module in tests/plugins contributes fixtures
pytest_plugins = sorted(
    f"tests.plugins.{p.stem}"
    for p in (ROOT / "tests" / "plugins").glob("*.py")
    if p.stem != "__init__"
)

import pytest


class Unconfigured:
    """Stands for Django settings that were never configured: every read raises."""

    def __getattr__(self, name):
        from django.core.exceptions import ImproperlyConfigured

        raise ImproperlyConfigured(f"Requested setting {name}, but settings are not configured.")


@pytest.fixture(autouse=True)
def _local_unless_hosted(request, monkeypatch):
    # Once the host stand-in is booted Django stays configured for the whole process; tests that
    # do not ask for it see the "local" environment, as a plain interpreter would.
    if "host_db" in request.fixturenames:
        return
    try:
        import orvane.common.defines as defines
    except ImportError:
        return
    monkeypatch.setattr(defines, "settings", Unconfigured())
