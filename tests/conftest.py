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
