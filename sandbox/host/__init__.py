"""Stand-in for the host Django project (settings, config tables, task records)."""
