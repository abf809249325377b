from django.db import models

from sandbox.host.records import TaskLogLine, TaskRecord


class RunRecord(TaskRecord):
    pass


class RunRecordLine(TaskLogLine):
    record = models.ForeignKey(RunRecord, on_delete=models.CASCADE, related_name="log_lines")

    class Meta(TaskLogLine.Meta):
        indexes = [models.Index(fields=["record", "task_index", "seq"])]
