"""Programs the tests start: Python children that import the package, stand-ins run as programs."""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_env(*first, **extra):
    """os.environ for a Python child: PYTHONPATH is `first`, the package's folder, the working folder."""
    import orvane.common.defines as defines

    # the folder holding the orvane package these tests run against (installed or built in place)
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(defines.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join([*first, package_root, os.getcwd()]), **extra)


def sigint_default():
    """SIGINT as in a foreground program, even when this run inherited it as ignored (a preexec_fn)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def stand_in_program(module, *args, sigint=signal.SIG_DFL):
    """`python -m module args` from the checkout, SIGINT inherited as `sigint`; yields (process, first line).

    SIG_IGN is how a start in the background (`cmd &` in a script) inherits it. The process is
    killed at the end of the block if it is still running.
    """
    previous = signal.signal(signal.SIGINT, sigint)
    try:
        proc = subprocess.Popen([sys.executable, "-m", module, *args], cwd=ROOT, stdout=subprocess.PIPE,
                                text=True)
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
        yield proc, proc.stdout.readline()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
