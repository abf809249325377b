import json as json
import os as os
import uuid as uuid
import base64 as base64
import subprocess as subprocess
from typing import Any

import arrow as arrow
from kubernetes import client as client, config as config
from orvane.common.defines import BMOBJ as BMOBJ, Et as Et
from orvane.oss.cloudkeg import AliyunOss as AliyunOss

# time bound of each API request, seconds: (connect, read) or one number for both; None: unbounded
K8S_TIMEOUT: tuple[float, float] | float | None

class Podwarden:
    ctx: Any
    k8s_conn_config: str
    k8s_client: client.CoreV1Api
    def __init__(self, ctx: Any, k8s_conn_config: str = ...) -> None: ...
    def get_k8s_client(self) -> None: ...
    def get_all_pods(self) -> list[dict[str, Any]]: ...
    def get_pod_info(self, pod_name: str) -> client.V1Pod: ...
    def get_pod_log(self, pod_name: str, lines_count: int = ...) -> str: ...
    def delete_pod(self, pod_name: str) -> Any: ...
