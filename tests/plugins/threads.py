"""Calls made from many threads at once."""

import threading
import time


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


def held_request(server, get, first_count=1):
    """`get()` for the key "k" in a thread while the stand-in holds it (`server.hang`): first released
    by clear_faults (its answer must arrive), then held again. Gives (outcomes, the second thread)
    for the caller, who stops the server to see the held request cut."""
    outcome = []

    def run():
        try:
            outcome.append(get())
        except Exception as e:
            outcome.append(e)

    server.hang("k", count=first_count)
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.3)
    server.clear_faults()
    t.join(5)
    assert outcome == [b"v"]
    server.hang("k")
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.3)
    return outcome, t
