"""Stand-in for the host's task service: form-encoded POSTs over real HTTP.

    with TaskService(user_token="tok", tasks={"t1": "p1"}) as svc:
        requests.post(svc.url + "/run_sptasks_by_taskname",
                      data={"user_token": "tok", "task_names": '["t1"]'})
        svc.requests[-1].fields   # [("user_token", "tok"), ("task_names", '["t1"]')]

Every request is kept, with its form fields in the order they were sent.
Run from a shell with ``python -m sandbox.taskservice``; it serves until Ctrl-C or SIGTERM.
"""
import argparse
import datetime
import itertools
import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl

from sandbox.serve import LOOPBACK, LoopbackHTTPServer, Served, serve

RUN_BY_TASK = "run_sptasks_by_taskname"
RUN_BY_PROJECT = "run_sptasks_by_projectname"
INFO_BY_TASK = "get_sptasks_info_by_taskname"
INFO_BY_PROJECT = "get_sptasks_info_by_projectname"
OPERATIONS = (RUN_BY_TASK, RUN_BY_PROJECT, INFO_BY_TASK, INFO_BY_PROJECT)

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
FORM_TYPE = "application/x-www-form-urlencoded"


@dataclass
class Request:
    method: str
    path: str  # full request path, e.g. "/api/run_sptasks_by_taskname"
    operation: str  # last path segment
    headers: dict
    body: bytes
    fields: list = field(default_factory=list)  # (name, value) pairs in received order

    @property
    def form(self):
        return dict(self.fields)


@dataclass
class Run:
    id: int
    task_name: str
    task_id: int
    create_time: datetime.datetime
    state: int = 0
    revoke_state: int = 0

    def info(self):
        return {
            "task__name": self.task_name,
            "task__id": self.task_id,
            "id": self.id,
            "state": self.state,
            "revoke_state": self.revoke_state,
        }


class _Refusal(Exception):
    pass


class TaskService(Served):
    """A task service on 127.0.0.1 with its own catalogue of tasks and runs.

    ``tasks`` maps task name to project name; task ids follow insertion order
    from 1. ``clock`` gives the (naive) creation time of new runs.
    """

    def __init__(self, user_token="tok", tasks=None, base_path="/api", host=LOOPBACK,
                 port=0, clock=datetime.datetime.now):
        super().__init__(host, port)
        self.user_token = user_token
        self.base_path = "/" + base_path.strip("/") if base_path.strip("/") else ""
        self.clock = clock
        self.requests = []
        self.runs = []
        self._tasks = {}  # name -> (id, project)
        self._task_ids = itertools.count(1)
        self._run_ids = itertools.count(1)
        self._scripted = []  # (operation or None, status, body bytes, content type)
        self._lock = threading.Lock()
        for name, project in (tasks or {}).items():
            self.add_task(name, project)

    # catalogue -----------------------------------------------------------

    def add_task(self, name, project):
        with self._lock:
            if name not in self._tasks:
                self._tasks[name] = (next(self._task_ids), project)
            return self._tasks[name][0]

    def add_run(self, task_name, create_time=None, state=0, revoke_state=0):
        """Record a run of a known task, as if it had been started earlier."""
        with self._lock:
            return self._add_run(task_name, create_time, state, revoke_state)

    def _add_run(self, task_name, create_time=None, state=0, revoke_state=0):
        task_id = self._tasks[task_name][0]
        if isinstance(create_time, str):
            create_time = datetime.datetime.strptime(create_time, TIME_FORMAT)
        run = Run(next(self._run_ids), task_name, task_id,
                  create_time or self.clock(), state, revoke_state)
        self.runs.append(run)
        return run

    def respond_with(self, body, status=200, operation=None, content_type="application/json"):
        """Answer the next request (of ``operation``, or any) with this body instead.

        ``body`` may be a dict/list (sent as JSON), str or bytes.
        """
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        with self._lock:
            self._scripted.append((operation, status, body, content_type))

    @property
    def last_request(self):
        return self.requests[-1] if self.requests else None

    # lifecycle -----------------------------------------------------------

    @property
    def url(self):
        """Base URL of the service, without a trailing "/"."""
        if self._httpd is None:
            raise RuntimeError("task service is not running")
        return super().url + self.base_path

    def _server(self):
        return LoopbackHTTPServer((self.host, self._port), type("Handler", (_Handler,), {"svc": self}))

    # request handling ----------------------------------------------------

    def _take_scripted(self, operation):
        for i, (op, status, body, ctype) in enumerate(self._scripted):
            if op is None or op == operation:
                del self._scripted[i]
                return status, body, ctype
        return None

    def handle(self, req):
        """Return (status, body bytes, content type) for a recorded request."""
        with self._lock:
            self.requests.append(req)
            scripted = self._take_scripted(req.operation)
            if scripted:
                return scripted
            if req.operation not in OPERATIONS or req.path != f"{self.base_path}/{req.operation}":
                return _json(404, {"s": 0, "msg": "not found"})
            if req.method != "POST":
                return _json(405, {"s": 0, "msg": "method not allowed"})
            try:
                return _json(200, {"s": 1, "value": self._answer(req)})
            except _Refusal as e:
                return _json(200, {"s": 0, "msg": str(e)})

    def _answer(self, req):
        if not req.headers.get("Content-Type", "").startswith(FORM_TYPE):
            raise _Refusal("form body required")
        form = req.form
        if form.get("user_token") != self.user_token:
            raise _Refusal("user_token error")
        by_task = req.operation in (RUN_BY_TASK, INFO_BY_TASK)
        key = "task_names" if by_task else "project_names"
        names = _name_list(form, key)
        if by_task:
            unknown = [n for n in names if n not in self._tasks]
            if unknown:
                raise _Refusal("task not found: " + ", ".join(unknown))
            tasks = list(dict.fromkeys(names))
        else:
            projects = {p for _, p in self._tasks.values()}
            unknown = [n for n in names if n not in projects]
            if unknown:
                raise _Refusal("project not found: " + ", ".join(unknown))
            tasks = [t for t, (_, p) in self._tasks.items() if p in names]

        if req.operation in (RUN_BY_TASK, RUN_BY_PROJECT):
            for t in tasks:
                self._add_run(t)
            return tasks

        start = _time_field(form, "start_time")
        end = _time_field(form, "end_time")
        wanted = set(tasks)
        return [
            r.info() for r in self.runs
            if r.task_name in wanted
            and (start is None or r.create_time >= start)
            and (end is None or r.create_time <= end)
        ]


def _json(status, obj):
    return status, json.dumps(obj).encode("utf-8"), "application/json"


def _name_list(form, key):
    try:
        names = json.loads(form[key])
    except (KeyError, ValueError):
        raise _Refusal(f"{key} error") from None
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise _Refusal(f"{key} error")
    return names


def _time_field(form, key):
    value = form.get(key)
    if value in (None, ""):
        return None
    try:
        return datetime.datetime.strptime(value, TIME_FORMAT)
    except ValueError:
        raise _Refusal(f"{key} error") from None


class _Handler(BaseHTTPRequestHandler):
    svc = None  # set on the subclass made by TaskService.start

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        try:
            fields = parse_qsl(body.decode("utf-8"), keep_blank_values=True)
        except UnicodeDecodeError:
            fields = []
        req = Request(self.command, path, path.rstrip("/").rsplit("/", 1)[-1],
                      dict(self.headers.items()), body, fields)
        status, payload, ctype = self.svc.handle(req)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_POST = do_GET = do_PUT = _serve

    def log_message(self, format, *args):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sandbox.taskservice",
                                     description="Run the task service stand-in.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="tok", help="accepted user_token")
    parser.add_argument("--base-path", default="/api")
    parser.add_argument("--task", action="append", default=[], metavar="NAME=PROJECT",
                        help="a task of the catalogue (repeatable)")
    args = parser.parse_args(argv)
    tasks = dict(t.split("=", 1) for t in args.task) or {"t1": "p1", "t2": "p1", "t3": "p2"}
    svc = TaskService(user_token=args.token, tasks=tasks, base_path=args.base_path, port=args.port)
    serve(svc, lambda s: [f"task service at {s.url} (user_token {args.token!r}, tasks {tasks})"])


if __name__ == "__main__":
    main()
