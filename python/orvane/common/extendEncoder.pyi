import json
from typing import Any

class DatetimeJSONEncoder(json.JSONEncoder):
    def default(self, o: Any) -> Any: ...
