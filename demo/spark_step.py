"""The PySpark step of the main job: a job manager run against the Kubernetes and OSS stand-ins.

The job manager reads its deployment settings (configuration folder, Spark folder, API server
address) from the environment when it is imported, as on a developer machine: `prepare` sets them.

With pyspark installed (the sandbox-spark extra) the Kubernetes stand-in runs driver pods as
local Spark drivers and the shared volume is the OSS bucket, so the job is real: it totals the
CSV export of the query step and writes its result to OSS. Without it the submit tool and the
driver are scripted.
"""
import json
import os
import pathlib
import re
import shutil

ROOT = pathlib.Path(__file__).resolve().parent.parent
JOB = "daily_totals"
INPUT = "demo/spark/input/"


def cluster(oss):
    """The Kubernetes stand-in: TLS, and a driver runner when pyspark is installed."""
    from sandbox.k8s_driver import BucketVolume, SparkDriverRunner, pyspark_home
    from sandbox.k8s_server import K8sServer

    runner = None
    if pyspark_home() and shutil.which("java"):
        runner = SparkDriverRunner({"spark-pvc": BucketVolume(oss)})
    return K8sServer(tls=True, driver_runner=runner)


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


def stage_input(ctx, cfg, work, results):
    """Put the CSV export of the query step on OSS, where the job reads it."""
    from orvane.common.defines import Et
    from orvane.oss.cloudkeg import AliyunOss

    csv = next((out["csv"] for _, ok, _, out in results if ok and "csv" in out), None)
    if csv is None:
        raise Et(2, "no query export to total")
    folder = work / "spark-input"
    folder.mkdir(exist_ok=True)
    shutil.copy(csv, folder / "events.csv")
    oss = AliyunOss(cfg["oss_bucket"], cfg["oss_id"], cfg["oss_secret"], cfg["oss_endpoint"])
    oss.upload_oss(ctx, str(folder), INPUT, False, False, isrm=True, isdel=False)
    return oss


def task_lines(ctx):
    from sandbox.host import record_model

    return [str(line) for line in record_model(ctx["task_type"]).objects.get_records(ctx["trid"], ctx["index"])]


def run(ctx, cfg, svc, work, fail, results=()):
    from orvane.common.defines import Et
    from orvane.pyspark_k8s.jobfoundry import Jobfoundry

    k8s = svc["k8s"]
    real = k8s.driver_runner is not None
    out = {"spark": f"real Spark {k8s.driver_runner.version} (pyspark), local driver" if real
           else "scripted stand-in (pyspark or java not installed)"}
    if real:
        oss = stage_input(ctx, cfg, work, results)
        day = "no-such-day.csv" if fail else "events.csv"
        params = {"input": INPUT + day, "output": f"demo/spark/{'failed' if fail else 'totals'}/"}
    else:
        k8s.spark_scenario(phase="Failed" if fail else "Succeeded", log_lines=None if not fail else [
            "21/04/23 10:00:01 INFO SparkContext: Running Spark version 3.1.1",
            "pyspark.errors.exceptions.captured.AnalysisException: [PATH_NOT_FOUND] Path does not exist"])
        params = {"input": INPUT + "events.csv", "output": "demo/spark/totals/"}
    job = Jobfoundry(ctx, JOB, is_debug=True, project_name="kv", is_log=True, task_params=params)
    job.upload_code()
    before = len(task_lines(ctx))
    ok = job.submit_spark_task()
    pod = k8s.phase("default", job.driver_pod_name)
    driver_log = k8s.logs.get(("default", job.driver_pod_name), [])
    ran = next((m.group(1) for m in map(re.compile(r"Running Spark version (\S+)").search, driver_log) if m), None)
    out.update({"driver pod": job.driver_pod_name, "phase": pod, "verdict": ok, "code": job.real_code_path})
    if real:
        out["driver ran Spark"] = ran
    if ok != (not fail) or ok != (pod == "Succeeded"):
        raise Et(2, f"job judged {ok} with driver phase {pod}")
    if fail:
        logged = "\n".join(task_lines(ctx)[before:])
        errors = [line for line in driver_log if "PATH_NOT_FOUND" in line]
        if not errors or errors[0] not in logged:
            raise Et(2, "the driver's error is not in the task log")
        out["driver error (in the task log)"] = errors[0].strip()[:200]
    elif real:
        back = work / "spark-totals"
        oss.download_oss(ctx, str(back), params["output"], isrm=True, isdel=False)
        import pandas

        (part,) = back.glob("part-*.csv")
        table = pandas.read_csv(part)
        if int(table["rows"].sum()) != cfg["sql_rows"]:
            raise Et(2, f"the job totalled {int(table['rows'].sum())} rows, expected {cfg['sql_rows']}")
        out["result (oss://" + cfg["oss_bucket"] + "/" + params["output"] + ")"] = \
            "; ".join(f"flag={r.flag}: {r.rows} rows, amount {r.amount}" for r in table.itertuples())
    return out
