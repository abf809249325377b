import base64 as base64
import json as json
import os as os
import shlex as shlex
import subprocess as subprocess
import time as time
import uuid as uuid
from typing import Any

import arrow as arrow
from kubernetes import client as client, config as config
from orvane.common.defines import BMOBJ as BMOBJ, Et as Et
from orvane.oss.cloudkeg import AliyunOss as AliyunOss
from orvane.pyspark_k8s.podwarden import Podwarden as Podwarden

# deployment settings, from the environment at import (see the module source)
DEV_SPARK_PATH: str  # ORVANE_DEV_SPARK_PATH
DEV_CONF_DIR: str  # ORVANE_DEV_CONF_DIR
DEFAULT_IMAGE_URL: str  # ORVANE_SPARK_IMAGE
K8S_KV_ADDRESS: str  # ORVANE_K8S_KV_ADDRESS
K8S_MR_ADDRESS: str  # ORVANE_K8S_MR_ADDRESS

class Jobfoundry:
    ctx: Any
    is_debug: Any
    project_name: str
    k8s_address: str
    spark_path: str
    k8s_conn_config: str
    log_timeout: int
    max_run_time: int
    code_path: str
    is_async: Any
    is_log: Any
    spark_config: dict
    s3_support: Any
    tfrecord_support: Any
    task_params: dict
    driver_pod_name: str
    oss_root_name: str
    oss_config: dict
    s3_config: dict
    k8s_client: Podwarden
    real_code_path: str
    def __init__(self, ctx: Any, code_path: str, is_async: Any = ..., is_log: Any = ...,
                 s3_support: Any = ..., tfrecord_support: Any = ..., max_run_time: int = ...,
                 task_params: dict = ..., spark_config: dict = ..., is_debug: Any = ...,
                 project_name: str = ..., s3_params: dict = ...) -> None: ...
    def upload_code(self) -> None: ...
    def get_submit_spark_cmd(self) -> str: ...
    def submit_spark_task(self) -> bool: ...
