"""Task records shared by the dtask, retask and sptask apps.

A record carries its creation time, a free-form ``extras`` mapping and a
log of text lines per task index.
"""
import threading

from django.db import models, transaction
from django.db.models import F
from django.utils import timezone

# SQLite takes one writer at a time; serialising the writers of this process
# keeps busy workers from tripping over each other's lock upgrades.
_write_lock = threading.Lock()


class TaskRecordManager(models.Manager):
    def add_records(self, lock_id, task_index, recs):
        """Append ``recs`` to the log of task ``task_index`` of record ``lock_id``."""
        lines = list(recs)
        with _write_lock, transaction.atomic(using=self.db):
            # write first: takes the write lock before anything is read
            if not self.filter(pk=lock_id).update(log_seq=F("log_seq") + len(lines)):
                raise self.model.DoesNotExist(
                    f"{self.model.__name__} {lock_id!r} does not exist"
                )
            end = self.filter(pk=lock_id).values_list("log_seq", flat=True).get()
            line_model = self.model._meta.get_field("log_lines").related_model
            line_model.objects.using(self.db).bulk_create(
                line_model(record_id=lock_id, task_index=task_index, seq=end - len(lines) + i, line=s)
                for i, s in enumerate(lines)
            )

    def get_records(self, lock_id, task_index):
        """Lines of task ``task_index`` of record ``lock_id``, oldest first."""
        line_model = self.model._meta.get_field("log_lines").related_model
        return list(
            line_model.objects.using(self.db)
            .filter(record_id=lock_id, task_index=task_index)
            .order_by("seq")
            .values_list("line", flat=True)
        )


class TaskRecord(models.Model):
    create_time = models.DateTimeField(default=timezone.now)
    extras = models.JSONField(default=dict, blank=True)
    # number of log lines written so far; orders lines across task indexes
    log_seq = models.IntegerField(default=0)

    objects = TaskRecordManager()

    class Meta:
        abstract = True


class TaskLogLine(models.Model):
    """Subclasses add ``record = ForeignKey(<record>, related_name="log_lines")``."""

    task_index = models.IntegerField()
    seq = models.IntegerField()
    line = models.TextField()

    class Meta:
        abstract = True
        ordering = ["seq"]

