"""Jobfoundry: set-up, code upload, the spark-submit command and a job run through the stand-ins."""

import base64
import builtins
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import types

import arrow
import pytest
from kubernetes import client

import orvane.common.defines as defines
import orvane.oss.cloudkeg as cloudkeg
import orvane.pyspark_k8s.jobfoundry as jobfoundry
from orvane.common.defines import BMOBJ, Et
from orvane.pyspark_k8s.jobfoundry import Jobfoundry
from orvane.pyspark_k8s.podwarden import Podwarden
from tests.plugins.programs import python_env

PROD_DIR = "/opt/corvexapp/corvexapp/scripts/tools/"
PROD_SPARK = "/mydata/spark-3.1.1-bin-hadoop2.7"
HEX32 = "[0-9a-f]{32}"

@pytest.fixture(autouse=True)
def no_pause(sleep_log):
    sleep_log(defines)
    sleep_log(cloudkeg)


@pytest.fixture
def clogs(clog_spy):
    """Every BMOBJ.clog call as the tuple of its values (the real clog still runs)."""
    return clog_spy(BMOBJ, keep=lambda ctx, values: values, forward=True)


@pytest.fixture
def deployment(tmp_path, k8s_server, kube_home, oss_server, spark_home, monkeypatch):
    """Configuration files for both tenants in a developer folder and at the production paths.

    Production paths are reached through the module's `open`; `opened` lists every path asked for.
    Both API server addresses point at the Kubernetes stand-in, the Spark folder at the stand-in one.
    """
    dev, prod = tmp_path / "dev_tools", tmp_path / "prod_tools"
    for folder, where in ((dev, "dev"), (prod, "prod")):
        folder.mkdir()
        for tenant in ("kv", "mr"):
            (folder / f"spark_oss_{tenant}.conf").write_text(json.dumps({
                "bucket": oss_server.bucket, "access_key": oss_server.access_key_id,
                "secret_key": oss_server.access_key_secret, "endpoint": oss_server.url}))
            (folder / f"spark_s3_{tenant}.conf").write_text(json.dumps({
                "endpoint": f"http://s3-{where}-{tenant}:9000", "access_key": f"ak-{where}-{tenant}",
                "secret_key": "sk"}))
    opened = []

    def redirecting_open(path, *args, **kwargs):
        opened.append(path)
        if isinstance(path, str) and path.startswith(PROD_DIR):
            path = str(prod / path[len(PROD_DIR):])
        return builtins.open(path, *args, **kwargs)

    monkeypatch.setattr(jobfoundry, "open", redirecting_open, raising=False)
    monkeypatch.setattr(jobfoundry, "DEV_CONF_DIR", str(dev))
    monkeypatch.setattr(jobfoundry, "DEV_SPARK_PATH", spark_home)
    monkeypatch.setattr(jobfoundry, "K8S_KV_ADDRESS", k8s_server.url)
    monkeypatch.setattr(jobfoundry, "K8S_MR_ADDRESS", k8s_server.url)
    return types.SimpleNamespace(dev=dev, prod=prod, opened=opened, k8s=k8s_server, oss=oss_server,
                                 spark_home=spark_home, home=kube_home)


@pytest.fixture
def code_dir(tmp_path):
    code = tmp_path / "job"
    (code / "lib").mkdir(parents=True)
    (code / "main.py").write_text("print('job')\n")
    (code / "lib" / "util.py").write_text("X = 1\n")
    return code


def make_job(code_path="/jobs/etl", **kw):
    kw.setdefault("is_debug", True)
    kw.setdefault("project_name", "kv")
    return Jobfoundry({}, str(code_path), **kw)


# --- set-up --------------------------------------------------------------------------------

@pytest.mark.parametrize("project, debug, spark_path, kubeconfig, folder", [
    ("kv", False, PROD_SPARK, "~/.kube/config", "prod"),
    ("mr", False, PROD_SPARK, "~/.kube/config", "prod"),
    ("kv", True, "dev", "~/.kube/config_split_kv", "dev"),
    ("mr", True, "dev", "~/.kube/spark_config", "dev"),
])
def test_environment_table(deployment, monkeypatch, project, debug, spark_path, kubeconfig, folder):
    monkeypatch.setattr(jobfoundry, "K8S_KV_ADDRESS", "https://kv.test:6443")
    monkeypatch.setattr(jobfoundry, "K8S_MR_ADDRESS", "https://mr.test:6443")
    monkeypatch.setattr(jobfoundry, "DEV_SPARK_PATH", "/dev/spark")
    job = Jobfoundry({"trid": 3}, "code", is_debug=debug, project_name=project)

    base = PROD_DIR if folder == "prod" else str(deployment.dev) + "/"
    assert deployment.opened == [f"{base}spark_oss_{project}.conf", f"{base}spark_s3_{project}.conf"]
    assert job.spark_path == ("/dev/spark" if spark_path == "dev" else spark_path)
    assert job.k8s_conn_config == kubeconfig
    assert job.k8s_address == f"https://{project}.test:6443"
    assert job.s3_config["access_key"] == f"ak-{folder}-{project}"
    assert job.oss_config["bucket"] == deployment.oss.bucket
    assert isinstance(job.k8s_client, Podwarden)
    assert (job.k8s_client.ctx, job.k8s_client.k8s_conn_config) == ({"trid": 3}, kubeconfig)
    assert (job.log_timeout, job.oss_root_name, job.max_run_time, job.project_name) == (
        86400, "oss_data", 7200, project)


def test_pod_names_and_shared_defaults(deployment):
    first, second = make_job(spark_config={}), make_job(max_run_time=3600, spark_config={"task_name": "etl "})
    assert re.fullmatch(f"kvspark-default-7200-driver-{HEX32}", first.driver_pod_name)
    assert re.fullmatch(f"kvspark-etl -3600-driver-{HEX32}", second.driver_pod_name)
    assert make_job(spark_config={}).driver_pod_name != first.driver_pod_name

    job, other = make_job(), make_job()
    job.real_code_path = "/oss_data/code/d/h/"
    job.get_submit_spark_cmd()
    assert job.spark_config is other.spark_config
    assert job.task_params is other.task_params == {}
    assert job.spark_config == {"task_name": "default", "driver_cores": "1", "driver_memory": "1G",
                                "executor_instances": "1", "executor_cores": "1", "executor_memory": "1G",
                                "image_url": jobfoundry.DEFAULT_IMAGE_URL}
    assert job.driver_pod_name.startswith("kvspark-default-7200-driver-")


@pytest.mark.parametrize("s3_params, expected", [
    ({"endpoint": "e", "access_key": "a", "secret_key": "s"}, "a"),
    ({}, "ak-dev-kv"),
])
def test_s3_params_replace_the_file(deployment, s3_params, expected):
    assert make_job(s3_params=s3_params).s3_config["access_key"] == expected


@pytest.mark.parametrize("kw, error, message", [
    ({"spark_config": {"task_name": None}}, Et, "spark task name must not be none"),
    ({"spark_config": {"task_name": "   "}}, Et, "spark task name must not be '' "),
    ({"spark_config": {"task_name": "my-job"}}, Et, "spark task name not clude - char"),
    ({"spark_config": {"task_name": "my-job"}, "project_name": "xx"}, Et, "spark task name not clude - char"),
    ({"spark_config": {"task_name": 5}}, AttributeError, None),
    ({"project_name": "xx"}, Et, "spark project name must be 'kv' or 'mr', not 'xx'"),
    ({"project_name": "xx", "is_debug": False}, Et, "spark project name must be 'kv' or 'mr', not 'xx'"),
])
def test_refusals_come_before_any_file_is_read(deployment, kw, error, message):
    with pytest.raises(error) as err:
        make_job(**kw)
    if error is Et:
        assert (err.value.state, err.value.getmsg()) == (2, message)
    assert deployment.opened == []


@pytest.mark.parametrize("damage, error", [
    (lambda p: p.unlink(), FileNotFoundError),
    (lambda p: p.write_text("{not json"), json.JSONDecodeError),
])
@pytest.mark.parametrize("name", ["spark_oss_kv.conf", "spark_s3_kv.conf"])
def test_bad_configuration_file(deployment, damage, error, name):
    damage(deployment.dev / name)
    with pytest.raises(error):
        make_job()


def test_missing_kubeconfig_fails_construction(deployment):
    os.remove(deployment.home / ".kube" / "config_split_kv")
    with pytest.raises(Exception, match="Invalid kube-config file"):
        make_job()


def test_podwarden_falls_back_to_a_top_level_module(tmp_path):
    (tmp_path / "podwarden.py").write_text("class Podwarden:\n    pass\n")
    script = textwrap.dedent("""
        import sys
        sys.modules["orvane.pyspark_k8s.podwarden"] = None  # the package module cannot be imported
        import podwarden
        from orvane.pyspark_k8s import jobfoundry
        assert jobfoundry.Podwarden is podwarden.Podwarden
    """)
    env = python_env(str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_deployment_settings_come_from_the_environment():
    names = {"ORVANE_DEV_SPARK_PATH": "/s", "ORVANE_DEV_CONF_DIR": "/c", "ORVANE_SPARK_IMAGE": "img:2",
             "ORVANE_K8S_KV_ADDRESS": "http://127.0.0.1:1", "ORVANE_K8S_MR_ADDRESS": "http://127.0.0.1:2"}
    script = ("from orvane.pyspark_k8s import jobfoundry as j, podwarden; import inspect;"
              "print(j.DEV_SPARK_PATH, j.DEV_CONF_DIR, j.DEFAULT_IMAGE_URL, j.K8S_KV_ADDRESS, j.K8S_MR_ADDRESS,"
              " inspect.signature(j.Jobfoundry).parameters['spark_config'].default['image_url'])")
    env = python_env(**names)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.split() == list(names.values()) + ["img:2"], done.stderr
    assert re.fullmatch(r"https://[a-z0-9.-]+:6443", jobfoundry.K8S_KV_ADDRESS)
    assert re.fullmatch(r"https://[a-z0-9.-]+:6443", jobfoundry.K8S_MR_ADDRESS)


# --- code upload ---------------------------------------------------------------------------

def test_upload_code_puts_the_tree_in_a_fresh_dated_folder(deployment, code_dir, monkeypatch):
    monkeypatch.setattr(jobfoundry, "arrow", types.SimpleNamespace(
        utcnow=lambda: arrow.get("2021-04-23T00:00:05+00:00")))
    job = make_job(code_dir)
    job.upload_code()
    first = job.real_code_path
    job.upload_code()

    folders = []
    for path in (first, job.real_code_path):
        m = re.fullmatch(f"/oss_data/(code/2021-04-23/{HEX32}/)", path)
        assert m, path
        folders.append(m.group(1))
    assert folders[0] != folders[1]
    for folder in folders:
        assert deployment.oss.list_keys(folder) == [folder + "lib/util.py", folder + "main.py"]
    assert deployment.oss.get_object(folders[1] + "main.py") == b"print('job')\n"
    assert sorted(p.name for p in code_dir.rglob("*")) == ["lib", "main.py", "util.py"]


def test_upload_code_reads_a_relative_path_from_the_root(deployment, monkeypatch):
    seen = []

    class FakeOss:
        def __init__(self, *args):
            seen.append(args)

        def upload_oss(self, *args, **kwargs):
            seen.append((args, kwargs))

    monkeypatch.setattr(jobfoundry, "AliyunOss", FakeOss)
    monkeypatch.setattr(BMOBJ, "get_file_path", lambda path: "jobs/etl")
    job = make_job()
    job.upload_code()
    oss = deployment.oss
    assert seen[0] == (oss.bucket, oss.access_key_id, oss.access_key_secret, oss.url)
    args, kwargs = seen[1]
    assert args[:2] == ({}, "/jobs/etl") and args[3:] == (False, False)
    assert kwargs == {"isrm": True, "isdel": False}
    assert job.real_code_path == "/oss_data/" + args[2]


def test_failed_upload_leaves_no_code_path(deployment, code_dir):
    job = make_job(code_dir)
    deployment.oss.fail_next(lambda key: key.endswith("main.py"), n=3)
    with pytest.raises(Et) as err:
        job.upload_code()
    assert err.value.getmsg().startswith("upload fail code/")
    assert not hasattr(job, "real_code_path")

    del job.oss_config["access_key"]
    with pytest.raises(KeyError):
        job.upload_code()


# --- the submit command --------------------------------------------------------------------

BASE = """\
KUBECONFIG={k8s_conn_config} \\
PYSPARK_PYTHON=/usr/bin/python3 \\
PYSPARK_DRIVER_PYTHON=/usr/bin/python3 \\
./bin/spark-submit \\
--master k8s://{k8s_address} \\
--deploy-mode cluster \\
--conf spark.kubernetes.driver.pod.name={driver_pod_name} \\
--conf spark.executor.instances={executor_instances} \\
--conf spark.kubernetes.executor.deleteOnTermination=true \\
--conf spark.kubernetes.submission.waitAppCompletion={wait} \\
--conf spark.hadoop.fs.s3a.connection.ssl.enabled=false \\
--conf spark.kubernetes.container.image={image_url} \\
--conf spark.kubernetes.authenticate.driver.serviceAccountName=spark \\
--conf spark.kubernetes.driverEnv.PYSPARK_PYTHON=/usr/bin/python3 \\
--conf spark.kubernetes.executorEnv.PYSPARK_PYTHON=/usr/bin/python3 \\
--conf spark.kubernetes.pyspark.pythonVersion="3" \\
--conf spark.driver.cores={driver_cores} \\
--conf spark.driver.memory={driver_memory} \\
--conf spark.executor.cores={executor_cores} \\
--conf spark.executor.memory={executor_memory} \\
"""
VOLUME = """\
--conf spark.kubernetes.driver.volumes.persistentVolumeClaim.data.mount.path=/{oss_root_name} \\
--conf spark.kubernetes.driver.volumes.persistentVolumeClaim.data.mount.readOnly=false \\
--conf spark.kubernetes.driver.volumes.persistentVolumeClaim.data.options.claimName=spark-pvc \\
--conf spark.kubernetes.executor.volumes.persistentVolumeClaim.data.mount.path=/{oss_root_name} \\
--conf spark.kubernetes.executor.volumes.persistentVolumeClaim.data.mount.readOnly=false \\
--conf spark.kubernetes.executor.volumes.persistentVolumeClaim.data.options.claimName=spark-pvc \\
"""
S3 = """\
--conf spark.hadoop.fs.s3a.endpoint={endpoint} \\
--conf spark.hadoop.fs.s3a.connection.ssl.enabled=false \\
--conf spark.hadoop.fs.s3a.access.key={access_key} \\
--conf spark.hadoop.fs.s3a.impl=org.apache.hadoop.fs.s3a.S3AFileSystem \\
--conf spark.hadoop.fs.s3a.fast.upload=true \\
--conf spark.hadoop.fs.s3a.path.style.access=true \\
--conf spark.hadoop.fs.s3a.secret.key="{secret_key}" \\
--conf spark.hadoop.fs.s3a.multipart.size=104857600 \\
--conf com.amazonaws.services.s3a.enableV4=true \\
\\
--conf spark.hadoop.fs.s3a.aws.credentials.provider=com.amazonaws.auth.profile.ProfileCredentialsProvider \\
--conf "spark.executor.extraJavaOptions=-Dcom.amazonaws.services.s3.enableV4=true" \\
--conf "spark.driver.extraJavaOptions=-Dcom.amazonaws.services.s3.enableV4=true" \\
--conf spark.hadoop.mapreduce.fileoutputcommitter.algorithm.version=2 \\
    """
TFRECORD = ("--conf spark.jars=local:///{oss_root_name}/python_dependencies/sparkjars/"
            "spark-tensorflow-connector_2.11-1.15.0.jar \\\n")
APP = "local://{real_code_path}main.py {params}\n"

SPARK_CONFIG = {"task_name": "etl", "driver_cores": "2", "driver_memory": "4G", "executor_instances": 3,
                "executor_cores": "4", "executor_memory": "8G", "image_url": "registry.test/pyspark:1.0"}
TASK_PARAMS = {"config": {"test": "哈哈", "a": "测试参数"}, "config1": "测试"}


@pytest.fixture
def built(deployment):
    def build(**kw):
        job = make_job(**kw)
        job.real_code_path = "/oss_data/code/2021-04-23/" + "ab" * 16 + "/"
        return job
    return build


@pytest.mark.parametrize("s3_support", [False, True])
@pytest.mark.parametrize("tfrecord_support", [False, True])
@pytest.mark.parametrize("is_async", [False, True])
def test_command_follows_the_line_tables(built, deployment, s3_support, tfrecord_support, is_async):
    job = built(s3_support=s3_support, tfrecord_support=tfrecord_support, is_async=is_async,
                spark_config=SPARK_CONFIG, task_params=TASK_PARAMS)
    values = dict(SPARK_CONFIG, k8s_conn_config="~/.kube/config_split_kv", k8s_address=deployment.k8s.url,
                  driver_pod_name=job.driver_pod_name, wait="false" if is_async else "true",
                  oss_root_name="oss_data", endpoint="http://s3-dev-kv:9000", access_key="ak-dev-kv",
                  secret_key="sk", real_code_path=job.real_code_path,
                  params=base64.b64encode(json.dumps(TASK_PARAMS).encode()).decode())
    expected = (BASE + VOLUME + (S3 if s3_support else "") + (TFRECORD if tfrecord_support else "")
                + APP).format(**values)
    cmd = job.get_submit_spark_cmd()
    assert cmd == expected
    assert cmd == job.get_submit_spark_cmd()
    assert len(cmd.splitlines()) == 27 + 14 * s3_support + tfrecord_support
    if s3_support:
        after = cmd.split("algorithm.version=2 \\\n")[1]
        assert after.startswith("    --conf spark.jars=local:///oss_data/" if tfrecord_support else
                                "    local:///oss_data/code/")


def test_command_defaults(built):
    cmd = built(spark_config={"task_name": "t"}).get_submit_spark_cmd()
    for line in ["spark.executor.instances=1 ", "spark.driver.cores=1 ", "spark.driver.memory=1G ",
                 "spark.executor.cores=1 ", "spark.executor.memory=1G ",
                 f"spark.kubernetes.container.image={jobfoundry.DEFAULT_IMAGE_URL} "]:
        assert line in cmd
    assert cmd.endswith("/main.py e30=\n")


@pytest.mark.parametrize("change, error", [
    (lambda job: delattr(job, "real_code_path"), AttributeError),
    (lambda job: job.s3_config.pop("secret_key"), KeyError),  # read even without S3 support
    (lambda job: setattr(job, "task_params", {"s": {1}}), TypeError),
])
def test_command_errors(built, change, error):
    job = built()
    change(job)
    with pytest.raises(error):
        job.get_submit_spark_cmd()


ECHO_SUBMIT = """\
#!/usr/bin/env python3
import json, os, sys
print(json.dumps({"argv": sys.argv[1:], "KUBECONFIG": os.environ.get("KUBECONFIG")}))
"""


def test_command_keeps_odd_values_intact_through_the_shell(built, tmp_path):
    spark = tmp_path / "spark"
    (spark / "bin").mkdir(parents=True)
    (spark / "bin" / "spark-submit").write_text(ECHO_SUBMIT)
    (spark / "bin" / "spark-submit").chmod(0o755)
    trap = f"$(touch {tmp_path}/owned)`touch {tmp_path}/owned`"
    job = built(spark_config={"task_name": "etl job's", "image_url": "img:1 " + trap, "driver_memory": "1G;x",
                              "executor_instances": "*"},
                s3_support=True, tfrecord_support=True)
    job.k8s_conn_config = "~/kube dir/it's config"
    job.s3_config = {"endpoint": "http://s3 host/" + trap, "access_key": "a'k\"", "secret_key": 'q"$HOME`\\ ' + trap}
    job.oss_root_name = "oss data"
    job.real_code_path = "/oss data/code/d/ü/"

    done = subprocess.run(job.get_submit_spark_cmd(), shell=True, cwd=spark, capture_output=True, text=True,
                          env=dict(os.environ, HOME="/home/someone"))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["KUBECONFIG"] == "/home/someone/kube dir/it's config"
    argv = seen["argv"]
    conf = dict(argv[i + 1].split("=", 1) for i, a in enumerate(argv) if a == "--conf")
    assert conf["spark.kubernetes.driver.pod.name"] == job.driver_pod_name
    assert conf["spark.kubernetes.container.image"] == "img:1 " + trap
    assert conf["spark.driver.memory"] == "1G;x"
    assert conf["spark.executor.instances"] == "*"
    assert conf["spark.hadoop.fs.s3a.endpoint"] == "http://s3 host/" + trap
    assert conf["spark.hadoop.fs.s3a.access.key"] == "a'k\""
    assert conf["spark.hadoop.fs.s3a.secret.key"] == 'q"$HOME`\\ ' + trap
    assert conf["spark.kubernetes.driver.volumes.persistentVolumeClaim.data.mount.path"] == "/oss data"
    assert conf["spark.jars"].startswith("local:///oss data/python_dependencies/")
    assert argv[-2:] == ["local:///oss data/code/d/ü/main.py", "e30="]
    assert not (tmp_path / "owned").exists()


# --- submission and monitoring ------------------------------------------------------------

def run_job(deployment, code_dir, **kw):
    job = make_job(code_dir, spark_config={"task_name": "etl"}, task_params={"day": "2021-04-23"}, **kw)
    job.upload_code()
    return job, job.submit_spark_task()


@pytest.mark.parametrize("is_async, scenario, result, tail", [
    (False, {"phase": "Succeeded"}, True, ["task success complated"]),
    (True, {"phase": "Pending", "phases": ()}, True, ["Pending", "task success runing"]),
    (True, {"phase": "Running", "phases": ("Pending",)}, True, ["Running", "task success runing"]),
    (True, {"phase": "Succeeded"}, True, ["Succeeded", "task success runing"]),
    (True, {"phase": "Failed"}, False, ["Failed", "task fail"]),
    (True, {"phase": "Unknown"}, False, ["Unknown", "task fail"]),
])
def test_job_run_judged_by_driver_phase(deployment, code_dir, clogs, is_async, scenario, result, tail):
    deployment.k8s.spark_scenario(**scenario)
    job, ok = run_job(deployment, code_dir, is_async=is_async)
    assert ok is result
    submitted_at = next(i for i, v in enumerate(clogs) if "upload oss all time" in str(v[0]))
    assert [v[0] for v in clogs[submitted_at + 1:]] == tail
    assert deployment.k8s.phase("default", job.driver_pod_name) == scenario["phase"]

    sub = deployment.k8s.submissions[-1]
    assert sub["cwd"] == deployment.spark_home
    assert sub["env"] == {"KUBECONFIG": str(deployment.home / ".kube" / "config_split_kv"),
                          "PYSPARK_PYTHON": "/usr/bin/python3", "PYSPARK_DRIVER_PYTHON": "/usr/bin/python3"}
    assert sub["pod_name"] == job.driver_pod_name
    assert sub["primary"] == f"local://{job.real_code_path}main.py"
    assert json.loads(base64.b64decode(sub["app_args"][0])) == {"day": "2021-04-23"}
    assert sub["conf"]["spark.kubernetes.submission.waitAppCompletion"] == ("false" if is_async else "true")
    assert deployment.oss.has_object(job.real_code_path[len("/oss_data/"):] + "main.py")


def test_failed_run_logs_the_driver_tail(deployment, code_dir, clogs):
    lines = [f"driver line {i}" for i in range(1500)]
    deployment.k8s.spark_scenario(phase="Failed", log_lines=lines)
    job, ok = run_job(deployment, code_dir, project_name="mr")
    assert ok is False
    assert [v[0] for v in clogs[-2:]] == ["task fail-------------------error log:",
                                           "".join(line + "\n" for line in lines[-1000:])]
    assert deployment.k8s.submissions[-1]["env"]["KUBECONFIG"].endswith("/.kube/spark_config")


@pytest.mark.parametrize("is_log", [False, True])
def test_output_capture(deployment, code_dir, clogs, is_log):
    deployment.k8s.spark_scenario(phase="Succeeded", stdout="out text\n", stderr="e" * 20000)
    job, ok = run_job(deployment, code_dir, is_log=is_log)
    texts = [v[0] for v in clogs if isinstance(v[0], str)]
    err = [t for t in texts if t.startswith("errout----: ")]
    out = [t for t in texts if t.startswith("out----: ")]
    if not is_log:
        assert (err, out) == ([], [])
        return
    assert out == ["out----: out text\n"]
    assert len(err) == 1 and len(err[0]) == len("errout----: ") + 10240
    assert "INFO Client: Deployed driver pod default/" + job.driver_pod_name in err[0]
    assert texts.index(err[0]) < texts.index(out[0]) < texts.index("task success complated")


def test_failed_run_in_the_host_task_log(deployment, code_dir, host_db, make_record):
    from sandbox.host import record_model

    deployment.k8s.spark_scenario(phase="Failed", log_lines=["boom"])
    rec = make_record("sptask")
    ctx = {"task_type": "sptask", "trid": rec.id, "index": 2}
    job = Jobfoundry(ctx, str(code_dir), is_debug=True, project_name="kv", is_log=True)
    job.upload_code()
    assert job.submit_spark_task() is False
    lines = record_model("sptask").objects.get_records(rec.id, 2)
    assert lines[-3].startswith("errout----: ") and "INFO Client: Deployed driver pod" in lines[-3]
    assert lines[-2:] == ["task fail-------------------error log:", "boom\n"]


def test_missing_driver_pod_reaches_the_caller(deployment, code_dir, clogs):
    deployment.k8s.spark_scenario(create_pod=False)
    with pytest.raises(client.ApiException) as err:
        run_job(deployment, code_dir)
    assert err.value.status == 404
    assert "upload oss all time" in clogs[-1][0]  # nothing logged after the submission


@pytest.mark.parametrize("error", [subprocess.TimeoutExpired("spark-submit", 86400), KeyboardInterrupt()])
def test_wait_failure_kills_and_reraises(built, clogs, monkeypatch, error):
    procs = []

    class Proc:
        def __init__(self, cmd, **kwargs):
            self.cmd, self.kwargs, self.calls = cmd, kwargs, []
            procs.append(self)

        def communicate(self, timeout=None):
            self.timeout = timeout
            raise error

        def kill(self):
            self.calls.append("kill")

        def wait(self):
            self.calls.append("wait")

    monkeypatch.setattr(jobfoundry, "subprocess", types.SimpleNamespace(Popen=Proc, PIPE=subprocess.PIPE))
    job = built(is_log=True)
    with pytest.raises(type(error)) as err:
        job.submit_spark_task()
    assert err.value is error
    (proc,) = procs
    assert (proc.calls, proc.timeout, proc.cmd) == (["kill", "wait"], 86400, job.get_submit_spark_cmd())
    assert proc.kwargs == {"cwd": job.spark_path, "universal_newlines": True, "stdout": subprocess.PIPE,
                           "stderr": subprocess.PIPE, "stdin": subprocess.PIPE, "shell": True,
                           "start_new_session": True}
    assert clogs == []


def test_hanging_submit_times_out(built, tmp_path, monkeypatch):
    spark = tmp_path / "spark"
    (spark / "bin").mkdir(parents=True)
    (spark / "bin" / "spark-submit").write_text("#!/bin/sh\nexec sleep 3\n")
    (spark / "bin" / "spark-submit").chmod(0o755)
    started = []
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        started.append(real_popen(*args, **kwargs))
        return started[-1]

    monkeypatch.setattr(jobfoundry, "subprocess", types.SimpleNamespace(Popen=popen, PIPE=subprocess.PIPE))
    job = built()
    job.spark_path, job.log_timeout = str(spark), 0.3
    with pytest.raises(subprocess.TimeoutExpired):
        job.submit_spark_task()
    assert started[0].wait(5) == -9
    assert started[0].stdout is None  # output went to the null device


def running(pid):
    """The process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("stop, is_log", [("time-out", False), ("ctrl-c", True)])
def test_stopped_submit_leaves_nothing_running(built, deployment, tmp_path, clogs, monkeypatch, ctrl_c, stop,
                                               is_log):
    # a synchronous run whose driver never ends, with a child that ignores SIGTERM
    pid_file = tmp_path / "pids"
    deployment.k8s.spark_scenario(phase="Running", phases=("Pending",), child_ignores_term=True,
                                  pid_file=str(pid_file))
    started, real_popen = [], subprocess.Popen

    def popen(*args, **kwargs):
        started.append(real_popen(*args, **kwargs))
        deadline = time.monotonic() + 60
        while stop == "time-out" and not pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)  # the time-out starts once both processes are up
        return started[-1]

    monkeypatch.setattr(jobfoundry, "subprocess", types.SimpleNamespace(Popen=popen, PIPE=subprocess.PIPE))
    job = built(is_log=is_log)
    job.log_timeout = 0.5 if stop == "time-out" else 60
    interrupting = ctrl_c(pid_file.exists) if stop == "ctrl-c" else contextlib.nullcontext()
    try:
        with pytest.raises(subprocess.TimeoutExpired if stop == "time-out" else KeyboardInterrupt), interrupting:
            job.submit_spark_task()
        pids = [int(p) for p in pid_file.read_text().split()]
        assert len(pids) == 2  # spark-submit and its child
        deadline = time.monotonic() + 5  # the orphaned child may still be on its way out
        while any(map(running, pids)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [pid for pid in pids if running(pid)] == []
        assert started[0].returncode is not None  # reaped
        assert clogs == []
    finally:
        for pid in map(int, pid_file.read_text().split() if pid_file.exists() else ()):
            if running(pid):
                os.kill(pid, signal.SIGKILL)


# --- real Spark ------------------------------------------------------------------------------

TOTALS_JOB = """\
import base64, json, pathlib, sys
from pyspark.sql import SparkSession, functions as F

params = json.loads(base64.b64decode(sys.argv[1]))
volume = pathlib.Path(__file__).resolve().parents[3]
spark = SparkSession.builder.getOrCreate()
rows = spark.read.csv(str(volume / params["input"]), header=True, inferSchema=True)
out = rows.groupBy("kind").agg(F.sum("n").alias("total")).orderBy("kind")
out.coalesce(1).write.mode("overwrite").csv(str(volume / params["output"]), header=True)
spark.stop()
"""


@pytest.fixture
def real_spark(deployment, tmp_path, monkeypatch):
    """The deployment on a TLS API stand-in that runs driver pods with the installed pyspark;
    the claim spark-pvc is the OSS stand-in's bucket."""
    from sandbox.k8s_driver import BucketVolume, SparkDriverRunner, pyspark_home
    from sandbox.k8s_server import K8sServer

    if pyspark_home() is None or shutil.which("java") is None:
        pytest.skip("real Spark needs pyspark (the sandbox-spark extra) and java")
    runner = SparkDriverRunner({"spark-pvc": BucketVolume(deployment.oss)})
    with K8sServer(tls=True, driver_runner=runner) as server:
        server.write_kube_home(deployment.home)
        monkeypatch.setattr(jobfoundry, "K8S_KV_ADDRESS", server.url)
        deployment.k8s = server
        yield deployment


@pytest.mark.parametrize("day, verdict", [("2021-04-23", True), ("2021-04-24", False)])
def test_real_spark_runs_the_job_and_the_verdict_follows_the_driver(real_spark, tmp_path, clogs, day, verdict):
    code = tmp_path / "totals"
    code.mkdir()
    (code / "main.py").write_text(TOTALS_JOB)
    oss, k8s = real_spark.oss, real_spark.k8s
    oss.put_object("events/2021-04-23.csv", "kind,n\na,1\nb,2\na,3\n")
    job = Jobfoundry({}, str(code), is_debug=True, project_name="kv", is_log=True,
                     spark_config={"task_name": "totals"},
                     task_params={"input": f"events/{day}.csv", "output": "totals/"})
    job.upload_code()

    assert job.submit_spark_task() is verdict

    pod = k8s.pods[("default", job.driver_pod_name)]
    driver_log = k8s.logs[("default", job.driver_pod_name)]
    assert any("INFO SparkContext: Running Spark version" in line for line in driver_log)
    (state,) = [s["state"]["terminated"] for s in pod["status"]["containerStatuses"]]
    assert (pod["status"]["phase"], state["exitCode"] == 0) == ("Succeeded" if verdict else "Failed", verdict)
    submit_err = next(v[0] for v in clogs if str(v[0]).startswith("errout----: "))
    assert f"submission ID default:{job.driver_pod_name}" in submit_err
    if verdict:
        assert clogs[-1] == ("task success complated",)
        (part,) = [k for k in oss.list_keys("totals/") if k.startswith("totals/part-")]
        assert oss.get_object(part).decode().splitlines() == ["kind,total", "a,4", "b,2"]
    else:
        assert clogs[-2] == ("task fail-------------------error log:",)
        assert "[PATH_NOT_FOUND]" in clogs[-1][0] and "events/2021-04-24.csv" in clogs[-1][0]
        assert oss.list_keys("totals/") == []
