"""The PySpark step of the main job: a job manager run against the Kubernetes and OSS stand-ins.

The job manager reads its deployment settings (configuration folder, Spark folder, API server
address) from the environment when it is imported, as on a developer machine: `prepare` sets them.
"""
import json
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def prepare(svc, work):
    """Developer-machine settings pointing at the stand-ins; call before importing jobfoundry."""
    oss, k8s = svc["oss"], svc["k8s"]
    home, tools = work / "home", work / "tools"
    k8s.write_kube_home(home)
    tools.mkdir(parents=True, exist_ok=True)
    for tenant in ("kv", "mr"):
        (tools / f"spark_oss_{tenant}.conf").write_text(json.dumps({
            "bucket": oss.bucket, "access_key": oss.access_key_id,
            "secret_key": oss.access_key_secret, "endpoint": oss.url}))
        (tools / f"spark_s3_{tenant}.conf").write_text(json.dumps({
            "endpoint": svc["s3"], "access_key": "demo", "secret_key": "demo"}))
    os.environ.update(HOME=str(home), ORVANE_DEV_CONF_DIR=str(tools),
                      ORVANE_DEV_SPARK_PATH=str(ROOT / "sandbox" / "spark_home"),
                      ORVANE_K8S_KV_ADDRESS=k8s.url, ORVANE_K8S_MR_ADDRESS=k8s.url)


def run(ctx, cfg, svc, work, phase):
    from orvane.pyspark_k8s.jobfoundry import Jobfoundry

    k8s = svc["k8s"]
    log = None if phase == "Succeeded" else [
        "21/04/23 10:00:01 INFO SparkContext: Running Spark version 3.1.1",
        "21/04/23 10:00:09 ERROR Executor: Exception in task 0.0 in stage 1.0",
        "py4j.protocol.Py4JJavaError: An error occurred while calling o52.csv.",
        "FileNotFoundException: oss://demo/events/2021-04-23 does not exist"]
    k8s.spark_scenario(phase=phase, log_lines=log)
    job = Jobfoundry(ctx, "wordcount", is_debug=True, project_name="kv",
                     task_params={"input": "oss://demo/events/", "output": "oss://demo/wordcount/"})
    job.upload_code()
    ok = job.submit_spark_task()
    pod = k8s.phase("default", job.driver_pod_name)
    out = {"driver pod": job.driver_pod_name, "phase": pod, "result": ok, "code": job.real_code_path}
    if ok != (phase == "Succeeded"):
        from orvane.common.defines import Et

        raise Et(2, f"job judged {ok} with driver phase {pod}")
    if not ok:
        out["driver log (tail, written to the task log)"] = log[-2:]
    return out
