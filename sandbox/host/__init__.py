"""Stand-in for the host Django project (settings, config tables, task records).

Bring it up with ``sandbox.host.boot.setup()``; the helpers below need it set up.
"""
# task_type -> (app label, model name), as the package chooses them
TASK_MODELS = {
    "dtask": ("dtask", "RunRecord"),
    "retask": ("retask", "RETaskRecord"),
    "sptask": ("sptask", "DPTaskRecord"),
}


def record_model(task_type):
    from django.apps import apps

    return apps.get_model(*TASK_MODELS[task_type])


def task_ctx(record, index=0):
    """Task context naming ``record`` and task ``index``."""
    return {"task_type": record._meta.app_label, "trid": record.pk, "index": index}
