"""Calls made from many threads at once."""

import threading


def errors_in_threads(work, n):
    """work(0) .. work(n - 1), each in a thread of its own; the exceptions they raised."""
    errors = []

    def run(i):
        try:
            work(i)
        except Exception as e:  # collected for the caller's assertion
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
