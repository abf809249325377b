"""Bodies name their parameters: the layer binds them from the signature and refuses, at import,
a name the signature lacks, a name given twice and a body registered twice."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def ext_dir(tmp_path_factory):
    pybind11 = pytest.importorskip("pybind11")
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx or not (ROOT / "src" / "orv" / "orv.cpp").exists():
        pytest.skip("needs a C++ compiler and the sources")
    out = tmp_path_factory.mktemp("layer")
    so = out / ("orv_registrations" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [cxx, "-std=c++20", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
         "-I" + str(ROOT / "src"), "-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"],
         str(ROOT / "src" / "orv" / "orv.cpp"), str(ROOT / "tests" / "layer" / "registrations.cpp"),
         "-o", str(so)],
        check=True, capture_output=True)
    return out


def run(ext_dir, case, code):
    env = dict(os.environ, ORV_CASE=case, PYTHONPATH=str(ext_dir))
    return subprocess.run([sys.executable, "-c", "import orv_registrations as m\n" + code],
                          env=env, capture_output=True, text=True, timeout=60)


def test_body_gets_its_names_from_the_signature(ext_dir):
    code = ("t = m.Thing()\n"
            "print(t.work(1))\n"
            "print(t.work(b=5, a=4))\n"
            "print(t.work(7, 8, 9, z=1))\n"
            "import inspect; print(inspect.signature(m.Thing.work))\n")
    r = run(ext_dir, "ok", code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "(1, 2, (), {}, 'Thing')",
        "(4, 5, (), {}, 'Thing')",
        "(7, 8, (9,), {'z': 1}, 'Thing')",
        "(self, /, a, b=2, *rest, **kw)",
    ]


@pytest.mark.parametrize("case, message", [
    ("unknown", "Thing.work(): the body names 'nope', which its signature lacks"),
    ("dup", "Thing.work(): the body names 'a' twice"),
    ("twice", "Thing.again(): its body is already registered as Thing.work()"),
    ("star", "Thing.work(): the body names '*rest', which its signature lacks"),
    ("star-other-name", "Thing.work(): the body names '*rest', which its signature lacks"),
])
def test_import_refuses_a_body_that_does_not_fit(ext_dir, case, message):
    r = run(ext_dir, case, "")
    assert r.returncode == 1
    assert "TypeError: " + message in r.stderr, r.stderr
