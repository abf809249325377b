from django.db import models

from sandbox.host.records import TaskLogLine, TaskRecord


class DPTaskRecord(TaskRecord):
    pass


class DPTaskRecordLine(TaskLogLine):
    record = models.ForeignKey(DPTaskRecord, on_delete=models.CASCADE, related_name="log_lines")

    class Meta(TaskLogLine.Meta):
        indexes = [models.Index(fields=["record", "task_index", "seq"])]
