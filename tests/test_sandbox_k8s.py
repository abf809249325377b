"""The Kubernetes API stand-in, seen through the real client, and the stand-in spark-submit."""

import base64
import json
import re
import shutil
import subprocess
import time

import pytest
from kubernetes import client, config

from sandbox.k8s_server import K8sServer
from tests.plugins.k8s import stock_pods

POD = "kvspark-job-7200-driver-0123456789abcdef0123456789abcdef"


def core_api(kubeconfig):
    config.load_kube_config(config_file=str(kubeconfig))
    return client.CoreV1Api()


@pytest.fixture
def cluster(k8s_server):
    return stock_pods(k8s_server, 5)


def test_client_lists_reads_and_deletes_pods(cluster):
    api = core_api(cluster.kubeconfig)

    listed = api.list_pod_for_all_namespaces(watch=False).items
    assert [(p.metadata.namespace, p.metadata.name, p.status.phase) for p in listed] == [
        ("default", "a-driver", "Succeeded"), ("kube-system", "dns", "Running"),
        ("default", "b-driver", "Pending")]
    assert listed[0].metadata.creation_timestamp.tzinfo is not None
    assert [p.metadata.name for p in api.list_namespaced_pod("default").items] == ["a-driver", "b-driver"]
    assert [p.metadata.name for p in api.list_namespaced_pod(
        "default", field_selector="status.phase=Pending").items] == ["b-driver"]

    assert api.read_namespaced_pod(name="a-driver", namespace="default").status.phase == "Succeeded"
    assert api.read_namespaced_pod_log("a-driver", "default", tail_lines=2) == "line 4\nline 5\n"
    assert api.read_namespaced_pod_log("a-driver", "default").count("\n") == 5
    assert cluster.requests[-2]["query"]["tailLines"] == "2"

    deleted = api.delete_namespaced_pod("a-driver", "default")
    # the server answers with the deleted pod; client 12.0.1 reads it into its status model
    assert deleted.kind == "Pod"
    assert ("default", "a-driver") not in cluster.pods
    assert [p.metadata.name for p in api.list_namespaced_pod("default").items] == ["b-driver"]


@pytest.mark.parametrize("call, status", [
    (lambda api: api.read_namespaced_pod(name="gone", namespace="default"), 404),
    (lambda api: api.read_namespaced_pod_log("gone", "default", tail_lines=5), 404),
    (lambda api: api.delete_namespaced_pod("gone", "default"), 404),
    (lambda api: api.read_namespaced_pod(name="dns", namespace="default"), 404),
    (lambda api: api.read_namespaced_pod_log("b-driver", "default"), 400),  # container not started
])
def test_client_gets_api_errors(cluster, call, status):
    with pytest.raises(client.ApiException) as err:
        call(core_api(cluster.kubeconfig))
    assert err.value.status == status


def test_token_from_kubeconfig_is_checked(cluster, tmp_path):
    api = core_api(cluster.write_kubeconfig(tmp_path / "bad", token="wrong"))
    with pytest.raises(client.ApiException) as err:
        api.list_pod_for_all_namespaces(watch=False)
    assert err.value.status == 401


def test_client_creates_pods(k8s_server):
    api = core_api(k8s_server.kubeconfig)
    pod = client.V1Pod(metadata=client.V1ObjectMeta(name="made"),
                       spec=client.V1PodSpec(containers=[client.V1Container(name="c", image="img")]))
    created = api.create_namespaced_pod("jobs", pod)
    assert (created.metadata.namespace, created.status.phase) == ("jobs", "Pending")
    assert k8s_server.phase("jobs", "made") == "Pending"
    with pytest.raises(client.ApiException) as err:
        api.create_namespaced_pod("jobs", pod)
    assert err.value.status == 409


@pytest.mark.parametrize("name", ["config", "config_split_kv", "spark_config"])
def test_kube_home_files_reach_the_server(cluster, kube_home, name):
    api = core_api(f"~/.kube/{name}")
    assert len(api.list_pod_for_all_namespaces(watch=False).items) == 3


def test_tls_server_with_ca_in_kubeconfig(tmp_path):
    with K8sServer(tls=True) as server:
        server.add_pod("default", "secure", "Running")
        api = core_api(server.write_kubeconfig(tmp_path / "config"))
        assert server.url.startswith("https://127.0.0.1:")
        assert [p.metadata.name for p in api.list_namespaced_pod("default").items] == ["secure"]


# --- stand-in spark-submit ---------------------------------------------------------------

def submit_command(master, kubeconfig, pod_name=POD, wait=True, s3=False, tfrecord=False,
                   params=None):
    """A submit command in the shape the job manager builds."""
    b64 = base64.b64encode(json.dumps(params or {}).encode("utf8")).decode()
    base = [
        f"KUBECONFIG={kubeconfig}", "PYSPARK_PYTHON=/usr/bin/python3",
        "PYSPARK_DRIVER_PYTHON=/usr/bin/python3", "./bin/spark-submit",
        f"--master k8s://{master}", "--deploy-mode cluster",
        f"--conf spark.kubernetes.driver.pod.name={pod_name}",
        "--conf spark.executor.instances=1",
        "--conf spark.kubernetes.executor.deleteOnTermination=true",
        f"--conf spark.kubernetes.submission.waitAppCompletion={'true' if wait else 'false'}",
        "--conf spark.hadoop.fs.s3a.connection.ssl.enabled=false",
        "--conf spark.kubernetes.container.image=registry.example/pyspark:1.0",
        "--conf spark.kubernetes.authenticate.driver.serviceAccountName=spark",
        "--conf spark.kubernetes.driverEnv.PYSPARK_PYTHON=/usr/bin/python3",
        "--conf spark.kubernetes.executorEnv.PYSPARK_PYTHON=/usr/bin/python3",
        '--conf spark.kubernetes.pyspark.pythonVersion="3"',
        "--conf spark.driver.cores=1", "--conf spark.driver.memory=1G",
        "--conf spark.executor.cores=1", "--conf spark.executor.memory=1G",
    ]
    for role in ("driver", "executor"):
        pvc = f"--conf spark.kubernetes.{role}.volumes.persistentVolumeClaim.data"
        base += [f"{pvc}.mount.path=/oss_data", f"{pvc}.mount.readOnly=false",
                 f"{pvc}.options.claimName=spark-pvc"]
    text = "".join(line + " \\\n" for line in base)
    if s3:
        text += "".join(line + " \\\n" for line in [
            "--conf spark.hadoop.fs.s3a.endpoint=http://127.0.0.1:9",
            "--conf spark.hadoop.fs.s3a.access.key=AK",
            '--conf spark.hadoop.fs.s3a.secret.key="S K"',
            "--conf com.amazonaws.services.s3a.enableV4=true"]) + "\\\n" + "".join(
            line + " \\\n" for line in [
                '--conf "spark.executor.extraJavaOptions=-Dcom.amazonaws.services.s3.enableV4=true"',
                "--conf spark.hadoop.mapreduce.fileoutputcommitter.algorithm.version=2"]) + "    "
    if tfrecord:
        text += ("--conf spark.jars=local:///oss_data/python_dependencies/sparkjars/"
                 "spark-tensorflow-connector_2.11-1.15.0.jar \\\n")
    return text + f"local:///oss_data/code/2021-04-23/{'ab' * 16}/main.py {b64}\n"


def run_submit(spark_home, command, **kw):
    return subprocess.run(command, shell=True, cwd=spark_home, capture_output=True, text=True,
                          timeout=60, **kw)


@pytest.mark.parametrize("wait, phase, s3, tfrecord", [
    (True, "Succeeded", False, False),
    (True, "Failed", True, True),
    (False, "Pending", True, False),
    (False, "Running", False, True),
])
def test_spark_submit_creates_driver_pod(k8s_server, spark_home, wait, phase, s3, tfrecord):
    k8s_server.spark_scenario(phase=phase, log_lines=["driver says hi", "bye"], stdout="done\n")
    params = {"config": {"test": "哈哈"}, "n": 1}
    cmd = submit_command(k8s_server.url, k8s_server.kubeconfig, wait=wait, s3=s3,
                         tfrecord=tfrecord, params=params)

    res = run_submit(spark_home, cmd)

    assert res.returncode == 0, res.stderr
    assert res.stdout == "done\n"
    assert "Client: Deployed driver pod default/" + POD in res.stderr
    assert (f"submission ID default:{POD} finished" in res.stderr) == wait
    assert k8s_server.phase("default", POD) == phase
    assert k8s_server.logs[("default", POD)] == ([] if phase == "Pending" else ["driver says hi", "bye"])
    pod = k8s_server.pods[("default", POD)]
    assert pod["spec"]["serviceAccountName"] == "spark"
    assert pod["spec"]["volumes"] == [{"name": "data", "persistentVolumeClaim": {"claimName": "spark-pvc"}}]

    sub = k8s_server.submissions[-1]
    assert sub["env"] == {"KUBECONFIG": k8s_server.kubeconfig, "PYSPARK_PYTHON": "/usr/bin/python3",
                          "PYSPARK_DRIVER_PYTHON": "/usr/bin/python3"}
    assert sub["cwd"] == spark_home
    assert sub["conf"]["spark.kubernetes.pyspark.pythonVersion"] == "3"
    assert sub["conf"]["spark.kubernetes.submission.waitAppCompletion"] == str(wait).lower()
    assert sub["primary"].startswith("local:///oss_data/code/2021-04-23/")
    assert json.loads(base64.b64decode(sub["app_args"][0])) == params
    assert len(sub["app_args"]) == 1
    assert (sub["conf"].get("spark.hadoop.fs.s3a.secret.key"), "spark.jars" in sub["conf"]) == \
        ("S K" if s3 else None, tfrecord)


def test_spark_submit_waits_for_a_final_phase(k8s_server, spark_home):
    k8s_server.spark_scenario(phase="Running", poll_interval=0.01)
    proc = subprocess.Popen(submit_command(k8s_server.url, k8s_server.kubeconfig), shell=True,
                            cwd=spark_home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while k8s_server.phase("default", POD) != "Running" and time.monotonic() < deadline:
            time.sleep(0.01)
        assert proc.poll() is None
        k8s_server.set_phase("default", POD, "Failed")
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert err.rstrip().count("phase: Failed") == 1
    assert f"submission ID default:{POD} finished" in err


def test_spark_submit_default_driver_log_echoes_parameters(k8s_server, spark_home):
    res = run_submit(spark_home, submit_command(k8s_server.url, k8s_server.kubeconfig,
                                                params={"a": "测试"}))
    assert res.returncode == 0, res.stderr
    assert any('parameters {"a": "测试"}' in line for line in k8s_server.logs[("default", POD)])


def _drop(cmd, text):
    assert text in cmd
    return cmd.replace(text, "")


@pytest.mark.parametrize("mangle, message", [
    (lambda c: c.replace("--deploy-mode cluster", "--deploy-mode cluster --bogus"),
     "Unrecognized option '--bogus'"),
    (lambda c: c.replace("--conf spark.executor.instances=1", "--conf spark.executor.instances"),
     "Spark config without '=': spark.executor.instances"),
    (lambda c: _drop(c, c[c.index("--master"):c.index("--deploy-mode")]), "Master must be given"),
    (lambda c: c.replace("--master k8s://", "--master "), "Master must be k8s://"),
    (lambda c: c.replace("--deploy-mode cluster", "--deploy-mode client"), "Only cluster deploy mode"),
    (lambda c: c[:c.index("local:///oss_data/code")] + "\n", "Must specify a primary resource"),
    (lambda c: c[:c.index("local:///oss_data/code")] + "--name\n", "Missing argument for option '--name'"),
    (lambda c: c.replace("spark.kubernetes.container.image=", "spark.kubernetes.image="),
     "Must specify the driver container image"),
])
def test_spark_submit_rejects_malformed_commands(k8s_server, spark_home, tmp_path, monkeypatch,
                                                 mangle, message):
    argv_file = tmp_path / "argv.jsonl"
    monkeypatch.setenv("ORVANE_SANDBOX_SPARK_ARGV_FILE", str(argv_file))

    res = run_submit(spark_home, mangle(submit_command(k8s_server.url, k8s_server.kubeconfig)))

    assert res.returncode == 1
    assert f"Error: {message}" in res.stderr
    assert "Usage: spark-submit" in res.stderr
    assert k8s_server.pods == {} and k8s_server.submissions == []
    recorded = json.loads(argv_file.read_text())
    assert recorded["cwd"] == spark_home and "--conf" in recorded["argv"]


def test_spark_submit_fails_without_valid_credentials(k8s_server, spark_home, tmp_path):
    bad = k8s_server.write_kubeconfig(tmp_path / "bad", token="wrong")
    res = run_submit(spark_home, submit_command(k8s_server.url, bad))
    assert res.returncode == 1
    assert "Received status: 401" in res.stderr
    assert k8s_server.pods == {}


# --- what kubectl and Spark's submit tool use ---------------------------------------------

def test_watch_streams_pod_changes(cluster):
    from kubernetes import watch

    api = core_api(cluster.kubeconfig)
    seen = []
    stream = watch.Watch().stream(api.list_namespaced_pod, "default", field_selector="metadata.name=b-driver",
                                  timeout_seconds=10)
    for event in stream:
        seen.append((event["type"], event["object"].status.phase))
        if len(seen) == 1:
            cluster.set_phase("default", "b-driver", "Running")
            cluster.add_pod("default", "other", "Running")  # not selected
        elif len(seen) == 2:
            api.delete_namespaced_pod("b-driver", "default")
        else:
            break
    assert seen == [("ADDED", "Pending"), ("MODIFIED", "Running"), ("DELETED", "Running")]


def test_server_side_apply_and_owner_references(k8s_server):
    import requests

    api = core_api(k8s_server.kubeconfig)
    owner = k8s_server.add_pod("default", "drv", "Running")
    url = f"{k8s_server.url}/api/v1/namespaces/default/configmaps/conf?fieldManager=fabric8&force=true"
    headers = {"Authorization": f"Bearer {k8s_server.token}", "Content-Type": "application/apply-patch+yaml"}
    body = {"apiVersion": "v1", "kind": "ConfigMap", "data": {"a": "1"},
            "metadata": {"name": "conf", "ownerReferences": [
                {"apiVersion": "v1", "kind": "Pod", "name": "drv", "uid": owner["metadata"]["uid"]}]}}
    assert requests.patch(url, json=body, headers=headers, timeout=10).status_code == 201
    body["data"] = {"a": "2"}
    assert requests.patch(url, json=body, headers=headers, timeout=10).status_code == 200
    assert api.read_namespaced_config_map("conf", "default").data == {"a": "2"}
    svc = client.V1Service(metadata=client.V1ObjectMeta(name="svc", owner_references=[client.V1OwnerReference(
        api_version="v1", kind="Pod", name="drv", uid=owner["metadata"]["uid"])]))
    api.create_namespaced_service("default", svc)
    api.create_namespaced_service("default", client.V1Service(metadata=client.V1ObjectMeta(name="free")))

    api.delete_namespaced_pod("drv", "default")
    assert list(k8s_server.configmaps) == [] and list(k8s_server.services) == [("default", "free")]


def test_followed_log_ends_with_the_pod(k8s_server):
    import threading

    k8s_server.add_pod("default", "drv", "Running", ["one"])
    api = core_api(k8s_server.kubeconfig)

    def finish():
        k8s_server.append_log("default", "drv", "two", "three")
        k8s_server.set_phase("default", "drv", "Failed", exit_code=3)

    threading.Timer(0.3, finish).start()
    resp = api.read_namespaced_pod_log("drv", "default", follow=True, _preload_content=False,
                                       _request_timeout=20)
    assert resp.read().decode() == "one\ntwo\nthree\n"
    state = api.read_namespaced_pod("drv", "default").status.container_statuses[0].state
    assert (state.terminated.exit_code, state.terminated.reason) == (3, "Error")


@pytest.fixture
def tls_cluster(tmp_path):
    with K8sServer(tls=True) as server:
        server.kubeconfig = server.write_kubeconfig(tmp_path / "kube" / "config")
        yield stock_pods(server, 3)


@pytest.mark.skipif(shutil.which("kubectl") is None, reason="kubectl is not installed")
def test_kubectl_gets_describes_logs_and_deletes(tls_cluster, tmp_path):
    def kubectl(*args):
        done = subprocess.run(["kubectl", "--kubeconfig", tls_cluster.kubeconfig, "--cache-dir",
                               str(tmp_path / "cache"), *args], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    rows = [line.split() for line in kubectl("get", "pods").splitlines()]
    assert [r[:3] for r in rows] == [["NAME", "READY", "STATUS"], ["a-driver", "0/1", "Succeeded"],
                                     ["b-driver", "0/1", "Pending"]]
    assert [r[0] for r in map(str.split, kubectl("get", "pods", "-A").splitlines()[1:])] == \
        ["default", "kube-system", "default"]
    described = kubectl("describe", "pod", "a-driver")
    assert re.search(r"^Status:\s+Succeeded$", described, re.M) and "spark-kubernetes-driver:" in described
    assert kubectl("logs", "a-driver") == "line 1\nline 2\nline 3\n"
    assert kubectl("logs", "a-driver", "--tail=1") == "line 3\n"
    assert kubectl("logs", "-f", "a-driver") == "line 1\nline 2\nline 3\n"
    assert 'pod "a-driver" deleted' in kubectl("delete", "pod", "a-driver")
    assert ("default", "a-driver") not in tls_cluster.pods
    assert [r.split()[0] for r in kubectl("get", "pods").splitlines()[1:]] == ["b-driver"]


@pytest.mark.parametrize("text, props", [
    ("#c\nspark.master=k8s\\://https\\://h\\:6443\na.b = x y\nc:d\n", {"spark.master": "k8s://https://h:6443",
                                                                      "a.b": "x y", "c": "d"}),
    ("k=\\u6d4b\\u8bd5 \\\\ z\nlong=a\\\n   b\n", {"k": "测试 \\ z", "long": "ab"}),
])
def test_spark_properties_read_and_written(text, props):
    from sandbox.k8s_driver import format_properties, parse_properties

    assert parse_properties(text) == props
    assert parse_properties(format_properties(props)) == props


# --- driver pods run by the runner (a recording submit tool stands for Spark) -------------------

RECORDING_SUBMIT = """\
#!/usr/bin/env python3
import json, os, sys
argv = sys.argv[1:]
props = open(argv[argv.index("--properties-file") + 1], encoding="utf-8").read()
# a text line, not a JSON document: the floor client (12.0.1) decodes a log that parses as JSON
print("seen " + json.dumps({"argv": argv, "props": props, "home": os.environ["SPARK_HOME"], "cwd": os.getcwd(),
                            "user": os.environ.get("SPARK_USER"), "code": open(argv[-2]).read()}))
sys.exit(int(argv[-1]))
"""


def driver_pod(name, conf_map, primary, exit_code):
    return client.V1Pod(
        metadata=client.V1ObjectMeta(name=name, labels={"spark-role": "driver"}),
        spec=client.V1PodSpec(restart_policy="Never", volumes=[
            client.V1Volume(name="data", persistent_volume_claim=client.V1PersistentVolumeClaimVolumeSource(
                claim_name="spark-pvc")),
            client.V1Volume(name="conf", config_map=client.V1ConfigMapVolumeSource(name=conf_map))],
            containers=[client.V1Container(
                name="spark-kubernetes-driver", image="img",
                args=["driver", "--properties-file", "/opt/spark/conf/spark.properties", "--class",
                      "org.apache.spark.deploy.PythonRunner", primary, str(exit_code)],
                env=[client.V1EnvVar(name="SPARK_USER", value="spark")],
                volume_mounts=[client.V1VolumeMount(name="data", mount_path="/oss_data"),
                               client.V1VolumeMount(name="conf", mount_path="/opt/spark/conf")])]))


@pytest.fixture
def runner_cluster(tmp_path):
    from sandbox.k8s_driver import FolderVolume, SparkDriverRunner

    home = tmp_path / "spark"
    (home / "bin").mkdir(parents=True)
    (home / "bin" / "spark-submit").write_text(RECORDING_SUBMIT)
    (home / "bin" / "spark-submit").chmod(0o755)
    volume = tmp_path / "volume"
    (volume / "code").mkdir(parents=True)
    (volume / "code" / "main.py").write_text("print('job')\n")
    runner = SparkDriverRunner({"spark-pvc": FolderVolume(volume)}, spark_home=str(home), conf_wait=0.5)
    with K8sServer(driver_runner=runner) as server:
        server.kubeconfig = server.write_kubeconfig(tmp_path / "kube" / "config")
        server.volume = volume
        yield server


@pytest.mark.parametrize("exit_code, phase", [(0, "Succeeded"), (3, "Failed")])
def test_runner_runs_the_driver_container_locally(runner_cluster, exit_code, phase):
    api = core_api(runner_cluster.kubeconfig)
    api.create_namespaced_pod("default", driver_pod("drv", "drv-conf", "local:///oss_data/code/main.py", exit_code))
    api.create_namespaced_config_map("default", client.V1ConfigMap(
        metadata=client.V1ObjectMeta(name="drv-conf"), data={"spark.properties": (
            "spark.master=k8s\\://https\\://h\\:6443\nspark.submit.deployMode=cluster\n"
            "spark.jars=local:///oss_data/jars/a.jar,local:///elsewhere/b.jar\nspark.app.name=\\u6d4b\n")}))
    assert runner_cluster.wait_for(lambda: runner_cluster.phase("default", "drv") in ("Succeeded", "Failed"), 30)

    pod = api.read_namespaced_pod("drv", "default")
    assert (pod.status.phase, pod.status.container_statuses[0].state.terminated.exit_code) == (phase, exit_code)
    # the driver read the code from the claim's folder; its log shows the pod's paths
    log = api.read_namespaced_pod_log("drv", "default")
    assert log.startswith("seen "), log
    seen = json.loads(log[len("seen "):])
    assert str(runner_cluster.volume) not in json.dumps(seen)
    assert seen["argv"][:4] == ["--master", "local[2]", "--deploy-mode", "client"]
    assert seen["argv"][-2:] == ["/oss_data/code/main.py", str(exit_code)] and seen["code"] == "print('job')\n"
    from sandbox.k8s_driver import parse_properties

    props = parse_properties(seen["props"])
    assert (props["spark.master"], props["spark.submit.deployMode"], props["spark.app.name"]) == \
        ("local[2]", "client", "测")
    assert props["spark.jars"] == "/oss_data/jars/a.jar,/elsewhere/b.jar"
    assert (seen["user"], seen["home"].endswith("/spark")) == ("spark", True)


def test_runner_fails_a_pod_whose_config_map_never_comes(runner_cluster):
    api = core_api(runner_cluster.kubeconfig)
    api.create_namespaced_pod("default", driver_pod("drv", "missing", "local:///oss_data/code/main.py", 0))
    assert runner_cluster.wait_for(lambda: runner_cluster.phase("default", "drv") == "Failed", 30)
    assert 'configmap "missing" not found' in api.read_namespaced_pod_log("drv", "default")
