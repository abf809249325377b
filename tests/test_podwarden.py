"""Podwarden: pods of the namespace "default" through the real kubernetes client."""

import inspect
import json
import socket
import time

import pytest
import urllib3
from kubernetes import client
from kubernetes.config import ConfigException

import orvane.pyspark_k8s.podwarden as podwarden
from orvane.pyspark_k8s.podwarden import Podwarden
from tests.plugins.k8s import stock_pods


@pytest.fixture
def cluster(k8s_server):
    return stock_pods(k8s_server, 1200)


@pytest.fixture
def warden(cluster):
    return Podwarden({"trid": 1}, cluster.kubeconfig)


def test_lists_only_default_namespace_in_server_order(warden):
    pods = warden.get_all_pods()
    assert [(p["name"], p["status"]) for p in pods] == [("a-driver", "Succeeded"), ("b-driver", "Pending")]
    assert [list(p) for p in pods] == [["name", "status", "create_time"]] * 2
    assert pods[0]["create_time"].tzinfo is not None


def test_pod_info_log_and_delete(warden, cluster):
    assert warden.get_pod_info("a-driver").status.phase == "Succeeded"

    text = warden.get_pod_log("a-driver")
    assert text.splitlines() == [f"line {i}" for i in range(201, 1201)]
    assert warden.get_pod_log("a-driver", 5) == "".join(f"line {i}\n" for i in range(1196, 1201))
    log_queries = [r["query"] for r in cluster.requests if r["path"].endswith("/log")]
    assert [(q["tailLines"], q["pretty"].lower()) for q in log_queries] == [("1000", "true"), ("5", "true")]

    assert warden.delete_pod("b-driver") is not None  # the client's answer object
    assert [p["name"] for p in warden.get_all_pods()] == ["a-driver"]
    assert ("kube-system", "dns") in cluster.pods


def test_log_through_a_client_that_checks_argument_types(warden, cluster):
    pydantic = pytest.importorskip("pydantic")
    from typing import Optional

    class StrictApi:
        """Types the log call's arguments as the newest clients do."""

        def __init__(self, api):
            self.api, self.calls = api, 0

        @pydantic.validate_call
        def read_namespaced_pod_log(self, name: pydantic.StrictStr, namespace: pydantic.StrictStr,
                                    pretty: Optional[pydantic.StrictStr] = None,
                                    tail_lines: Optional[pydantic.StrictInt] = None):
            self.calls += 1
            return self.api.read_namespaced_pod_log(name, namespace, pretty=pretty, tail_lines=tail_lines)

    warden.k8s_client = strict = StrictApi(warden.k8s_client)
    assert warden.get_pod_log("a-driver", 2) == "line 1199\nline 1200\n"
    assert strict.calls == 1
    assert [r["query"]["pretty"] for r in cluster.requests if r["path"].endswith("/log")] == ["true"]

    # any other objection reaches the caller, and nothing is sent
    with pytest.raises(pydantic.ValidationError, match="tail_lines"):
        warden.get_pod_log("a-driver", "2")
    assert strict.calls == 1


@pytest.mark.parametrize("call, status", [
    (lambda w: w.get_pod_info("gone"), 404),
    (lambda w: w.get_pod_log("gone"), 404),
    (lambda w: w.delete_pod("gone"), 404),
    (lambda w: w.get_pod_info("dns"), 404),  # another namespace
    (lambda w: w.get_pod_log("b-driver"), 400),  # container not started yet
])
def test_api_errors_reach_the_caller(warden, call, status):
    with pytest.raises(client.ApiException) as err:
        call(warden)
    assert err.value.status == status


def test_a_silent_api_server_ends_every_call_in_bounded_time(tmp_path, monkeypatch):
    # accepts connections (the kernel completes them) and never answers
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        kubeconfig = tmp_path / "silent"
        kubeconfig.write_text(json.dumps({
            "apiVersion": "v1", "kind": "Config", "current-context": "silent",
            "clusters": [{"name": "silent", "cluster": {"server": "http://127.0.0.1:%d" % silent.getsockname()[1]}}],
            "users": [{"name": "u", "user": {"token": "t"}}],
            "contexts": [{"name": "silent", "context": {"cluster": "silent", "user": "u"}}]}))
        monkeypatch.setattr(podwarden, "K8S_TIMEOUT", (2, 0.2))
        warden = Podwarden({}, str(kubeconfig))
        for call in (lambda: warden.get_pod_info("p"), warden.get_all_pods, lambda: warden.get_pod_log("p"),
                     lambda: warden.delete_pod("p")):
            started = time.monotonic()
            with pytest.raises(urllib3.exceptions.HTTPError):  # the HTTP layer's error, after its retries
                call()
            assert time.monotonic() - started < 3


def test_missing_kubeconfig_fails_construction(tmp_path):
    with pytest.raises(ConfigException):
        Podwarden({}, str(tmp_path / "nope"))


def test_default_kubeconfig_is_expanded_from_home(cluster, kube_home):
    warden = Podwarden({})
    assert warden.k8s_conn_config == "~/.kube/config"
    assert warden.get_pod_info("a-driver").status.phase == "Succeeded"


def test_get_k8s_client_reloads_the_configuration(warden, tmp_path):
    from sandbox.k8s_server import K8sServer

    with K8sServer() as other:
        other.add_pod("default", "elsewhere", "Failed")
        warden.k8s_conn_config = other.write_kubeconfig(tmp_path / "other")
        assert warden.get_k8s_client() is None
        assert [p["name"] for p in warden.get_all_pods()] == ["elsewhere"]


def test_client_library_is_reached_through_module_globals(warden, monkeypatch):
    seen = []

    class Config:
        @staticmethod
        def load_kube_config(path):
            seen.append(path)

    monkeypatch.setattr(podwarden, "config", Config)
    monkeypatch.setattr(podwarden, "client", type("C", (), {"CoreV1Api": lambda: "api"}))
    warden = Podwarden({}, "/some/kubeconfig")
    assert (seen, warden.k8s_client) == (["/some/kubeconfig"], "api")


def test_interface():
    assert str(inspect.signature(Podwarden.get_pod_log)) == "(self, /, pod_name, lines_count=1000)"
    assert str(inspect.signature(Podwarden)) == "(ctx, k8s_conn_config='~/.kube/config')"
    assert Podwarden.__doc__ == "\n    "
    assert Podwarden.get_pod_info.__doc__ == "\n        @des: 获取pod的基础信息，状态等信息\n        "
    assert Podwarden.delete_pod.__doc__ == (
        "\n        @des: 删除pod\n        delete是删除---\n        delete_namespaced_pod\n        ")
    assert podwarden.AliyunOss.__name__ == "AliyunOss"
