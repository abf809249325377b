from typing import Any, Callable, Dict, List, Optional, Tuple

__version__: str

_Step = Tuple[str, Optional[str], Optional[str], Optional[int]]

class Plan:
    store: Any
    direction: str
    local: str
    prefix: str
    steps: List[_Step]
    files: int
    bytes: int
    same: int
    existing: int
    def run(
        self,
        events: Optional[Callable[[str, _Step, Dict[str, Any]], Any]] = ...,
        workers: int = ...,
        retries: int = ...,
        retry_pause: Optional[float] = ...,
    ) -> Dict[str, int]: ...

def plan(
    store: Any,
    direction: str,
    local: str,
    prefix: str,
    *,
    flat: bool = ...,
    replace: bool = ...,
    marker: Optional[str] = ...,
    delete_source: bool = ...,
) -> Plan: ...
