import gzip as gzip
import os as os
import pathlib as pathlib
import pprint as pprint
import random as random
import shutil as shutil
import time as time
import uuid as uuid
from concurrent.futures import ALL_COMPLETED as ALL_COMPLETED
from concurrent.futures import FIRST_COMPLETED as FIRST_COMPLETED
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import as_completed as as_completed
from concurrent.futures import wait as wait
from io import BytesIO as BytesIO
from io import StringIO as StringIO
from typing import IO, Any

import boto3 as boto3
from botocore.client import Config as Config
from botocore.exceptions import ClientError as ClientError
from orvane.common.defines import BMOBJ as BMOBJ
from orvane.common.defines import Et as Et

class Blobwerk:
    ctx: dict
    access_key: str
    secret_key: str
    bucket: str
    region_name: str
    s3_client: Any
    def __init__(self, ctx: dict = ..., ak: str = "", sk: str = "", bucket: str = "", region_name: str = "") -> None: ...
    def get_s3_config(self) -> Config: ...
    def get_s3_session(self) -> boto3.Session: ...
    def get_s3_resource(self) -> Any: ...
    def get_s3_bucket(self) -> Any: ...
    def get_s3_client(self) -> Any: ...
    def set_s3_client(self) -> None: ...
    def find_prefix(self, remote_path: str, isrm: Any = True) -> list[str]: ...
    def list_folder(self, remote_path: str) -> list[str]: ...
    def upload_file(self, local_path: str, remote_path: str) -> bool: ...
    def upload_fileobj(self, io_obj: IO[bytes], remote_path: str) -> bool: ...
    def download_file(self, local_path: str, remote_path: str) -> bool: ...
    def is_exists(self, remote_path: str) -> bool: ...
    def delete_file(self, remote_path: str) -> bool: ...
    def delete_folder(self, remote_path: str) -> bool: ...
    def upload_folder(
        self,
        local_path: str,
        remote_path: str,
        add_success: Any = False,
        add_empty: Any = False,
        max_workers: int = 50,
        isrm: Any = True,
        isdel: Any = True,
        retry_count: int = 5,
    ) -> None: ...
    def _upload_i(self, remote_file: str, local_file: str, retry_count: int) -> None: ...
    def download_folder(
        self,
        local_path: str,
        remote_path: str,
        max_workers: int = 50,
        isrm: Any = True,
        isdel: Any = True,
        retry_count: int = 5,
    ) -> None: ...
    def _download_i(self, remote_file: str, local_file: str, retry_count: int) -> None: ...
