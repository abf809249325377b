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
def _local_unless_hosted(request):
    # Once the host stand-in is booted Django stays configured for the whole process; tests that
    # do not ask for it see the "local" environment, as a plain interpreter would.
    try:
        import orvane.common.defines as defines
    except ImportError:
        yield
        return
    settings = defines.settings
    if "host_db" not in request.fixturenames:
        defines.settings = Unconfigured()
    yield
    defines.settings = settings
    # runs after the test's own monkeypatch is undone (autouse fixtures are set up first):
    # undoing a patch of a method on the shared instance leaves a bound copy in its __dict__,
    # which would hide later patches of the class
    for name in set(vars(defines.BMOBJ)) - {"logger_django", "logger_dazivo", "http_api"}:
        delattr(defines.BMOBJ, name)
