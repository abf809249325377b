from django.db import models


class VarConfig(models.Model):
    """Named variables read by task code."""

    name = models.CharField(max_length=200, unique=True)
    contents = models.JSONField(default=dict, blank=True)

    def __str__(self):
        return self.name


class GConfig(models.Model):
    """Platform settings, e.g. "host_name" -> {"value": <task service base URL>}."""

    name = models.CharField(max_length=200, unique=True)
    contents = models.JSONField(default=dict, blank=True)

    def __str__(self):
        return self.name
