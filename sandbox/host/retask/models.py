from django.db import models

from sandbox.host.records import TaskLogLine, TaskRecord


class RETaskRecord(TaskRecord):
    pass


class RETaskRecordLine(TaskLogLine):
    record = models.ForeignKey(RETaskRecord, on_delete=models.CASCADE, related_name="log_lines")

    class Meta(TaskLogLine.Meta):
        indexes = [models.Index(fields=["record", "task_index", "seq"])]
