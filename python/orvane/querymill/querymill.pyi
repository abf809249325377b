from concurrent.futures import ALL_COMPLETED as ALL_COMPLETED
from concurrent.futures import FIRST_COMPLETED as FIRST_COMPLETED
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import wait as wait
from typing import Any, Literal

import pandas
from orvane.common.defines import BMOBJ as BMOBJ
from orvane.common.defines import Et as Et

class ThinkDataQuery:
    query_uri: str
    token: str
    hive_conn_info: list
    def __init__(self, query_uri: str, token: str, hive_conn_info: list = ...) -> None: ...
    def gen_local_unique_file(self, ext: Any = ...) -> str: ...
    def g_to_csv_notmp(
        self,
        filepath: str,
        df: pandas.DataFrame,
        index: Any = ...,
        compression: str | None = ...,
        mode: str = ...,
        header: bool = ...,
    ) -> Literal[True]: ...
    def get_data_csv(self, ctx: dict, sql: str, block_size: int = ...) -> str: ...
    def get_data_raw_pyhive(
        self,
        ctx: dict,
        sql: str,
        block_size: int = ...,
        fetch_size: int = ...,
        retry_count: int = ...,
        read_timeout: float = ...,
        upcount: int | None = ...,
    ) -> str | None: ...
    def get_data_raw_pyhive_i(
        self,
        ctx: dict,
        unique_path: str,
        sql: str,
        block_size: int = ...,
        fetch_size: int = ...,
        read_timeout: float = ...,
        upcount: int | None = ...,
    ) -> str: ...
