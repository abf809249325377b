"""Fixtures for the Kubernetes API stand-in and the stand-in Spark folder."""

import pathlib

import pytest

from sandbox.k8s_server import K8sServer

SPARK_HOME = pathlib.Path(__file__).resolve().parents[2] / "sandbox" / "spark_home"


@pytest.fixture
def k8s_server(tmp_path):
    """Running API stand-in; ``k8s_server.kubeconfig`` is a kubeconfig file pointing at it."""
    with K8sServer() as server:
        server.kubeconfig = server.write_kubeconfig(tmp_path / "kube" / "config")
        yield server


@pytest.fixture
def kube_home(k8s_server, tmp_path, monkeypatch):
    """HOME with ``.kube/config``, ``config_split_kv`` and ``spark_config`` for the stand-in."""
    home = tmp_path / "home"
    k8s_server.write_kube_home(home)
    monkeypatch.setenv("HOME", str(home))
    return home


def stock_pods(server, log_lines):
    """Three pods: a finished driver with `log_lines` lines "line 1".., a system pod, a pending driver."""
    server.add_pod("default", "a-driver", "Succeeded", [f"line {i}" for i in range(1, log_lines + 1)])
    server.add_pod("kube-system", "dns", "Running", ["dns up"])
    server.add_pod("default", "b-driver", "Pending")
    return server


@pytest.fixture(scope="session")
def spark_home():
    """The stand-in Spark installation folder (``bin/spark-submit``)."""
    return str(SPARK_HOME)
