import base64 as base64
import gzip as gzip
import os as os
import pathlib as pathlib
import random as random
import threading as threading
import time as time
import uuid as uuid
from concurrent.futures import ALL_COMPLETED as ALL_COMPLETED
from concurrent.futures import FIRST_COMPLETED as FIRST_COMPLETED
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import as_completed as as_completed
from concurrent.futures import wait as wait
from typing import Any, Optional

import oss2 as oss2
import requests as requests
from django.conf import settings as settings
from orvane.common.defines import BMOBJ as BMOBJ
from orvane.common.defines import Et as Et

class OssSession(oss2.Session):
    session: requests.Session
    def __init__(self, pool_connections: int = ..., pool_maxsize: int = ...) -> None: ...

class AliyunOss:
    access_key_id: str
    access_key_secret: str
    bucket_name: str
    endpoint: str
    bucket: oss2.Bucket
    retry_time_sleep: Optional[float]
    def __init__(
        self,
        bucket_name: str,
        aly_access_key_id: str,
        aly_access_key_secret: str,
        aly_endpoint: str,
        pool_connections: int = ...,
        pool_maxsize: int = ...,
        timeout: Optional[float] = ...,
        retry_time_sleep: Optional[float] = ...,
    ) -> None: ...
    def gen_local_unique_file(self, ext: Any = ...) -> str: ...
    def download(self, remote_filename: str) -> str: ...
    def upload(self, file_content: str, remote_filename: str) -> bool: ...
    def exists(self, remote_filename: str) -> bool: ...
    def delete_path(self, remote_path: str) -> bool: ...
    def find_prefix_oss(self, ctx: Any, oss_file_path: str, isrm: Any = ..., ftype: str = ...) -> list[str]: ...
    def delete_prefix_oss(self, ctx: Any, oss_file_path: str, isrm: Any = ...) -> None: ...
    def _download_oss(self, ctx: Any, td_file: str, local_file: str) -> None: ...
    def download_oss(
        self,
        ctx: Any,
        local_file_path: str,
        oss_file_path: str,
        max_workers: Optional[int] = ...,
        isrm: Any = ...,
        isdel: Any = ...,
    ) -> None: ...
    def _upload_oss(self, ctx: Any, td_file: str, local_file: str) -> None: ...
    def upload_oss(
        self,
        ctx: Any,
        local_file_path: str,
        oss_file_path: str,
        add_success: Any = ...,
        add_empty: Any = ...,
        max_workers: Optional[int] = ...,
        isrm: Any = ...,
        isdel: Any = ...,
    ) -> None: ...
