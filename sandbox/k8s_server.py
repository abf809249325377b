"""Stand-in for a tenant's Kubernetes API server: pods, services and config maps.

Serves the core/v1 routes the ``kubernetes`` client, kubectl and Spark's submit tool use, on
127.0.0.1 (plain HTTP, or HTTPS with a self-signed certificate when ``tls=True``; kubectl sends
its token only over HTTPS):

* discovery: ``/api``, ``/apis``, ``/api/v1``, ``/version``;
* ``pods``, ``services``, ``configmaps`` (``events`` are listed, always empty), in namespaces
  and across them: list (in the order the objects were added; ``labelSelector`` and
  ``fieldSelector`` take ``k=v``, ``k==v``, ``k!=v`` terms), create, get, replace, delete,
  patch (merge patch, JSON patch, server-side apply, which creates a missing object) and
  ``watch=true`` (a chunked stream of ``ADDED`` / ``MODIFIED`` / ``DELETED`` events);
  kubectl's ``as=Table`` listings; ``.../pods/{name}/status``;
* deleting an object deletes the objects whose ``ownerReferences`` name it;
* ``GET .../pods/{name}/log`` with ``tailLines`` and ``follow``: the pod's log lines as
  ``text/plain``; a "Pending" pod without log lines answers 400 like a container still being
  created.  A pod created with ``status.phase`` keeps it (default "Pending").

Every request needs ``Authorization: Bearer <token>`` (401 otherwise); errors are
``Status`` objects.  Every request is kept in ``requests`` as a dict with ``method``,
``path``, ``query``, ``status``, ``content_type``.

Driver pods (label ``spark-role=driver``) are run for real when the server has a
``driver_runner`` (``sandbox.k8s_driver.SparkDriverRunner``): the runner starts the
application as a local Spark driver, streams its output into the pod log and sets the phase
from its exit.  Without one, a driver pod stays as it was created.

Routes under ``/_sandbox/`` serve the submit tool of ``sandbox/spark_home``:
``POST /_sandbox/spark-submits`` records a submission in ``submissions`` and answers the
scenario set with ``spark_scenario(...)`` (``spark: "real"`` hands the run to the real
submit tool); ``POST /_sandbox/namespaces/{ns}/pods/{name}/log`` appends log lines.

Kubeconfig files pointing at the server: ``write_kubeconfig(path)``, or
``write_kube_home(home)`` for ``home/.kube/{config,config_split_kv,spark_config}``.

Run ``python -m sandbox.k8s_server [--tls] [--token T] [--kubeconfig PATH] [--demo]
[--spark]`` to serve until Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import base64
import copy
import datetime
import hashlib
import itertools
import json
import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, unquote, urlsplit

from sandbox.serve import LOOPBACK, LoopbackHTTPServer, Served, serve

DEFAULT_TOKEN = "sandbox-token"
KUBE_FILES = ("config", "config_split_kv", "spark_config")
PHASES = ("Pending", "Running", "Succeeded", "Failed", "Unknown")
FINAL_PHASES = ("Succeeded", "Failed")
DRIVER_CONTAINER = "spark-kubernetes-driver"
KINDS = {"pods": "Pod", "services": "Service", "configmaps": "ConfigMap", "networkpolicies": "NetworkPolicy"}
GROUPS = {"networkpolicies": "networking.k8s.io/v1"}  # kinds outside core/v1
SERVER_VERSION = {"major": "1", "minor": "30", "gitVersion": "v1.30.0-sandbox", "platform": "linux/amd64"}
WATCH_LIMIT = 3600.0  # longest a watch or a followed log stays open, in seconds
FOLLOW_POLL = 0.5
_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC11B43"

_NAME = r"([^/]+)"
_KIND = r"(pods|services|configmaps|events|networkpolicies)"
_BASE = r"(?:/api/v1|/apis/networking\.k8s\.io/v1)"
_ROUTES = [
    (re.compile(r"^/api/?$"), "api_versions"),
    (re.compile(r"^/apis/?$"), "api_groups"),
    (re.compile(r"^/api/v1/?$"), "api_resources"),
    (re.compile(r"^/version/?$"), "version"),
    (re.compile(r"^/apis/networking\.k8s\.io/v1/?$"), "networking_resources"),
    (re.compile(rf"^{_BASE}/{_KIND}$"), "all_items"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}$"), "namespace"),
    (re.compile(rf"^{_BASE}/namespaces/{_NAME}/{_KIND}$"), "items"),
    (re.compile(rf"^{_BASE}/namespaces/{_NAME}/{_KIND}/{_NAME}$"), "item"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}/(pods)/{_NAME}/status$"), "item"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}/pods/{_NAME}/log$"), "log"),
    (re.compile(r"^/_sandbox/spark-submits$"), "submit"),
    (re.compile(rf"^/_sandbox/namespaces/{_NAME}/pods/{_NAME}/log$"), "append_log"),
]


def _timestamp(when: datetime.datetime | None = None) -> str:
    when = when or datetime.datetime.now(datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def status_object(code: int, reason: str, message: str, **details) -> dict:
    body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}
    if details:
        body["details"] = details
    return body


class ApiError(Exception):
    def __init__(self, code: int, reason: str, message: str, **details):
        super().__init__(message)
        self.code = code
        self.body = status_object(code, reason, message, **details)


def _not_found(name: str, kind: str = "pods") -> ApiError:
    return ApiError(404, "NotFound", f'{kind} "{name}" not found', name=name, kind=kind)


def _selector_terms(text: str):
    for term in filter(None, (t.strip() for t in text.split(","))):
        m = re.match(r"^([^=!]+?)\s*(==|!=|=)\s*(.*)$", term)
        if m:
            yield m.group(1), m.group(2), m.group(3)
        else:  # bare key: label must exist
            yield term, "exists", None


def _field(pod: dict, path: str):
    cur = pod
    for part in path.split("."):
        cur = cur.get(part) if isinstance(cur, dict) else None
    return cur


def _matches(pod: dict, labels: str, fields: str) -> bool:
    pod_labels = pod.get("metadata", {}).get("labels") or {}
    for key, op, value in _selector_terms(labels):
        have = pod_labels.get(key)
        if (op == "exists" and key not in pod_labels) or (op in ("=", "==") and have != value) \
                or (op == "!=" and have == value):
            return False
    for key, op, value in _selector_terms(fields):
        have = _field(pod, key)
        have = "" if have is None else str(have)
        if (op in ("=", "==") and have != value) or (op == "!=" and have == value):
            return False
    return True


def _merge(target: dict, patch: dict) -> None:
    for key, value in patch.items():
        if value is None:
            target.pop(key, None)
        elif isinstance(value, dict) and isinstance(target.get(key), dict):
            _merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


def _json_patch(target: dict, ops: list) -> None:
    for op in ops:
        parts = [p.replace("~1", "/").replace("~0", "~") for p in op["path"].lstrip("/").split("/")]
        parent = target
        for p in parts[:-1]:
            parent = parent[int(p)] if isinstance(parent, list) else parent.setdefault(p, {})
        last = parts[-1]
        if op["op"] in ("add", "replace"):
            if isinstance(parent, list):
                parent[int(last)] = op["value"]
            else:
                parent[last] = op["value"]
        elif op["op"] == "remove":
            del parent[int(last) if isinstance(parent, list) else last]
        else:
            raise ApiError(422, "Invalid", f"unsupported patch operation {op['op']!r}")


def make_pod(namespace: str, name: str, phase: str = "Running", labels: dict | None = None,
             image: str = "sandbox/pyspark:1.0") -> dict:
    """A pod manifest of one driver container, as the API server would return it."""
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "namespace": namespace, "labels": dict(labels or {})},
        "spec": {"containers": [{"name": DRIVER_CONTAINER, "image": image}],
                 "restartPolicy": "Never"},
        "status": {"phase": phase},
    }


def kubeconfig_dict(server: str, token: str, ca_pem: bytes | None = None,
                    namespace: str = "default", name: str = "sandbox") -> dict:
    cluster = {"server": server}
    if ca_pem is not None:
        cluster["certificate-authority-data"] = base64.b64encode(ca_pem).decode()
    return {
        "apiVersion": "v1",
        "kind": "Config",
        "clusters": [{"name": name, "cluster": cluster}],
        "users": [{"name": name, "user": {"token": token}}],
        "contexts": [{"name": name, "context": {"cluster": name, "user": name,
                                                 "namespace": namespace}}],
        "current-context": name,
        "preferences": {},
    }


def write_kubeconfig(path, server: str, token: str = DEFAULT_TOKEN, ca_pem: bytes | None = None,
                     namespace: str = "default") -> str:
    """Write a kubeconfig (JSON, which YAML readers take as well) and return its path."""
    path = os.path.expanduser(os.fspath(path))
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        json.dump(kubeconfig_dict(server, token, ca_pem, namespace), f, indent=2)
    return path


def _self_signed(folder: str) -> tuple[str, str, bytes]:
    """Key and certificate for 127.0.0.1/localhost that is its own CA."""
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "sandbox-apiserver")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject).issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    cert_file, key_file = os.path.join(folder, "apiserver.crt"), os.path.join(folder, "apiserver.key")
    with open(cert_file, "wb") as f:
        f.write(cert_pem)
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file, key_file, cert_pem


def _age(stamp: str | None) -> str:
    """kubectl's short age: 42s, 5m, 3h, 2d."""
    if not stamp:
        return "<unknown>"
    then = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    secs = max(0, int((datetime.datetime.now(datetime.timezone.utc) - then).total_seconds()))
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60)):
        if secs >= size * 2 or (unit == "m" and secs >= 120):
            return f"{secs // size}{unit}"
    return f"{secs}s"


def _pod_cells(pod: dict) -> list:
    status = pod.get("status") or {}
    containers = (pod.get("spec") or {}).get("containers") or []
    statuses = status.get("containerStatuses") or []
    ready = sum(1 for s in statuses if s.get("ready"))
    shown = status.get("phase") or "Unknown"
    for s in statuses:
        state = s.get("state") or {}
        if "terminated" in state:
            shown = state["terminated"].get("reason") or shown
        elif "waiting" in state:
            shown = state["waiting"].get("reason") or shown
    if pod["metadata"].get("deletionTimestamp"):
        shown = "Terminating"
    restarts = sum(int(s.get("restartCount") or 0) for s in statuses)
    return [pod["metadata"]["name"], f"{ready}/{len(containers)}", shown, restarts,
            _age(pod["metadata"].get("creationTimestamp"))]


def _table(kind: str, items: list[dict], include: str, resource_version: str) -> dict:
    """kubectl's server-side printing (``Accept: ...;as=Table``)."""
    if kind == "pods":
        columns = [("Name", "string", "name"), ("Ready", "string", ""), ("Status", "string", ""),
                   ("Restarts", "integer", ""), ("Age", "string", "")]
        cells = _pod_cells
    else:
        columns = [("Name", "string", "name"), ("Age", "string", "")]
        cells = lambda o: [o["metadata"]["name"], _age(o["metadata"].get("creationTimestamp"))]  # noqa: E731
    rows = []
    for item in items:
        row = {"cells": cells(item)}
        if include == "Object":
            row["object"] = item
        elif include != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                             "metadata": item["metadata"]}
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1",
            "metadata": {"resourceVersion": resource_version},
            "columnDefinitions": [{"name": n, "type": t, "format": f, "description": n, "priority": 0}
                                  for n, t, f in columns],
            "rows": rows}


def _api_resource_list() -> dict:
    def res(name, kind, verbs, short=()):
        return {"name": name, "singularName": kind.lower() if "/" not in name else "", "namespaced": True,
                "kind": kind, "verbs": verbs, "shortNames": list(short)}
    every = ["create", "delete", "get", "list", "patch", "update", "watch"]
    return {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        res("pods", "Pod", every, ["po"]), res("pods/log", "Pod", ["get"]),
        res("pods/status", "Pod", ["get", "patch", "update"]),
        res("services", "Service", every, ["svc"]), res("configmaps", "ConfigMap", every, ["cm"]),
        res("events", "Event", ["list", "watch"], ["ev"]),
        {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
         "verbs": ["get", "list"], "shortNames": ["ns"]}]}


class Stream:
    """A streamed answer: chunks from ``chunks`` (an iterator of bytes) with chunked transfer."""

    def __init__(self, chunks, content_type: str):
        self.chunks, self.content_type = chunks, content_type


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sandbox-apiserver"
    timeout = 30
    owner: "K8sServer"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _dispatch(self, method: str) -> None:
        parts = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        entry = {"method": method, "path": parts.path, "query": query, "status": None,
                 "content_type": ctype}
        self.owner._record(entry)
        try:
            if self.headers.get("Authorization") != f"Bearer {self.owner.token}":
                raise ApiError(401, "Unauthorized", "Unauthorized")
            for pattern, route in _ROUTES:
                m = pattern.match(parts.path)
                if m:
                    break
            else:
                raise ApiError(404, "NotFound", "the server could not find the requested resource")
            args = [unquote(g) for g in m.groups()]
            body = _parse_body(raw, ctype)
            request = {"content_type": ctype, "accept": self.headers.get("Accept") or "", "path": parts.path}
            code, payload = getattr(self.owner, f"_api_{route}")(method, query, body, *args, request=request)
        except ApiError as e:
            code, payload = e.code, e.body
        except (ValueError, KeyError, IndexError, TypeError, AttributeError) as e:
            code, payload = 400, status_object(400, "BadRequest", f"bad request: {e}")
        entry["status"] = code
        if isinstance(payload, Stream):
            if (self.headers.get("Upgrade") or "").lower() == "websocket":
                self._websocket(payload)
            else:
                self._stream(code, payload)
            return
        if isinstance(payload, str):
            data, ctype = payload.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, ctype = json.dumps(payload).encode("utf-8"), "application/json"
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _stream(self, code: int, stream: Stream) -> None:
        self.send_response(code)
        self.send_header("Content-Type", stream.content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        try:
            for chunk in stream.chunks:
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:  # the client went away
            self.close_connection = True
        finally:
            close = getattr(stream.chunks, "close", None)
            if close:
                close()


    def _websocket(self, stream: Stream) -> None:
        """The stream as WebSocket text frames (watches of clients that ask for an upgrade)."""
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + _WS_GUID).encode()).digest()).decode()
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        closed, write_lock = threading.Event(), threading.Lock()

        def send(opcode: int, payload: bytes) -> None:
            n = len(payload)
            head = bytes([0x80 | opcode]) + (bytes([n]) if n < 126 else
                                             bytes([126]) + n.to_bytes(2, "big") if n < 65536 else
                                             bytes([127]) + n.to_bytes(8, "big"))
            with write_lock:
                self.wfile.write(head + payload)
                self.wfile.flush()

        def read_frames() -> None:
            try:
                while not closed.is_set():
                    try:
                        b0, b1 = self.rfile.read(2)
                    except socket.timeout:  # a quiet client is still there
                        continue
                    n = b1 & 0x7F
                    if n >= 126:
                        n = int.from_bytes(self.rfile.read(2 if n == 126 else 8), "big")
                    mask = self.rfile.read(4) if b1 & 0x80 else b"\0\0\0\0"
                    data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.rfile.read(n)))
                    if b0 & 0x0F == 0x8:  # close: answer it and end
                        send(0x8, data[:2])
                        break
                    if b0 & 0x0F == 0x9:
                        send(0xA, data)
            except (OSError, ValueError):
                pass
            closed.set()

        threading.Thread(target=read_frames, name="k8s-ws-reader", daemon=True).start()
        try:
            for chunk in stream.chunks:
                if closed.is_set():
                    break
                if chunk:
                    send(0x1, chunk)
            if not closed.is_set():
                send(0x8, (1000).to_bytes(2, "big"))
        except OSError:
            pass
        finally:
            closed.set()
            close = getattr(stream.chunks, "close", None)
            if close:
                close()


def _parse_body(raw: bytes, ctype: str):
    if not raw.strip():
        return None
    try:
        return json.loads(raw)
    except ValueError:
        if "yaml" not in ctype:
            raise
    import yaml  # server-side apply may send YAML

    return yaml.safe_load(raw)


class _HTTPServer(LoopbackHTTPServer):
    ssl_context: ssl.SSLContext | None = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:  # handshake happens in the handler thread
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


class K8sServer(Served):
    """Kubernetes API stand-in; ``url`` is the API server address for a kubeconfig.

    ``pods``, ``services`` and ``configmaps`` map ``(namespace, name)`` to the object, ``logs``
    maps a pod's key to its log lines; all keep insertion order, which is the listing order.
    ``driver_runner`` (optional) runs the driver pods that are created.
    """

    end_connections_on_stop = True

    def __init__(self, token: str = DEFAULT_TOKEN, tls: bool = False, host: str = LOOPBACK,
                 port: int = 0, driver_runner=None):
        super().__init__(host, port)
        self.token = token
        self.tls = tls
        self.pods: dict[tuple[str, str], dict] = {}
        self.services: dict[tuple[str, str], dict] = {}
        self.configmaps: dict[tuple[str, str], dict] = {}
        self.networkpolicies: dict[tuple[str, str], dict] = {}
        self.logs: dict[tuple[str, str], list[str]] = {}
        self.requests: list[dict] = []
        self.submissions: list[dict] = []
        self.driver_runner = driver_runner
        self.spark: dict = {}
        self.spark_scenario()
        self.ca_pem: bytes | None = None
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._events: list[tuple[int, str, str, dict]] = []  # (version, kind, type, object)
        self._versions = itertools.count(1000)
        self._tmpdir: str | None = None

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    def _store_of(self, kind: str) -> dict:
        return {"pods": self.pods, "services": self.services, "configmaps": self.configmaps,
                "networkpolicies": self.networkpolicies}[kind]

    def _server(self) -> _HTTPServer:
        handler = type("Handler", (_Handler,), {"owner": self})
        httpd = _HTTPServer((self.host, self._port), handler)
        if self.tls:
            self._tmpdir = tempfile.mkdtemp(prefix="k8s-sandbox-")
            cert_file, key_file, self.ca_pem = _self_signed(self._tmpdir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert_file, key_file)
            httpd.ssl_context = ctx
        return httpd

    def stop(self) -> None:
        with self._changed:
            self._changed.notify_all()  # watches and followed logs see the stop
        if self.driver_runner is not None:
            self.driver_runner.stop_all()
        super().stop()

    def _stopped(self) -> None:
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    # kubeconfig files
    def write_kubeconfig(self, path, token: str | None = None, namespace: str = "default") -> str:
        return write_kubeconfig(path, self.url, self.token if token is None else token,
                                self.ca_pem, namespace)

    def write_kube_home(self, home) -> str:
        """Write ``home/.kube/config``, ``config_split_kv`` and ``spark_config``; return the folder."""
        folder = os.path.join(os.fspath(home), ".kube")
        for name in KUBE_FILES:
            self.write_kubeconfig(os.path.join(folder, name))
        return folder

    # state, for tests and the driver runner
    def add_pod(self, namespace: str, name: str, phase: str = "Running", log_lines=(),
                labels: dict | None = None, created: datetime.datetime | None = None) -> dict:
        pod = make_pod(namespace, name, phase, labels)
        with self._lock:
            self._store("pods", pod, created)
            self.logs[(namespace, name)] = [str(line) for line in log_lines]
        return pod

    def set_phase(self, namespace: str, name: str, phase: str, exit_code: int | None = None,
                  message: str | None = None) -> None:
        """Set a pod's phase; its container statuses follow (running, or terminated with ``exit_code``)."""
        with self._lock:
            pod = self.pods[(namespace, name)]
            status = pod.setdefault("status", {})
            status["phase"] = phase
            now = _timestamp()
            if phase == "Running":
                status["startTime"] = status.get("startTime") or now
                state, ready = {"running": {"startedAt": now}}, True
            elif phase in FINAL_PHASES:
                code = (0 if phase == "Succeeded" else 1) if exit_code is None else exit_code
                state = {"terminated": {"exitCode": code, "reason": "Completed" if code == 0 else "Error",
                                        "finishedAt": now}}
                if message:
                    state["terminated"]["message"] = message
                ready = False
            else:
                state, ready = None, False
            if state is not None:
                status["containerStatuses"] = [
                    {"name": c.get("name"), "image": c.get("image"), "imageID": "", "ready": ready,
                     "restartCount": 0, "started": ready, "state": state}
                    for c in (pod.get("spec") or {}).get("containers") or []]
                status["conditions"] = [{"type": "Ready", "status": "True" if ready else "False",
                                         "lastTransitionTime": now}]
            self._bump("pods", pod, "MODIFIED")

    def append_log(self, namespace: str, name: str, *lines: str) -> None:
        with self._changed:
            self.logs.setdefault((namespace, name), []).extend(str(line) for line in lines)
            self._changed.notify_all()

    def phase(self, namespace: str, name: str) -> str | None:
        pod = self.pods.get((namespace, name))
        return pod["status"].get("phase") if pod else None

    def configmap(self, namespace: str, name: str) -> dict | None:
        with self._lock:
            return copy.deepcopy(self.configmaps.get((namespace, name)))

    def wait_for(self, predicate, timeout: float) -> bool:
        """Wait until ``predicate()`` (called under the server's lock) is true; False on time-out."""
        with self._changed:
            return self._changed.wait_for(lambda: predicate() or self._stopping.is_set(), timeout) \
                and not self._stopping.is_set()

    def spark_scenario(self, phase: str = "Succeeded", log_lines=None,
                       phases=("Pending", "Running"), stdout: str = "", stderr: str = "",
                       exit_code: int = 0, create_pod: bool = True, poll_interval: float = 0.05,
                       step_delay: float = 0.0, child_ignores_term: bool = False,
                       pid_file: str | None = None, spark: str | None = None) -> dict:
        """What the submit tool of ``sandbox/spark_home`` does on its next runs.

        ``spark="real"`` hands the run to the real submit tool (the default when the server has
        a driver runner); the other settings script the stand-in tool: the driver pod passes
        through ``phases`` up to ``phase`` and ends in ``phase``; when waiting for completion on a
        phase that is not final, it polls until ``set_phase`` makes it final.  ``log_lines``
        (default: a few lines of its own) become the driver log once the pod leaves "Pending".
        ``stdout`` / ``stderr`` are printed at the end; ``create_pod=False`` submits without
        creating any pod.  ``child_ignores_term``: the run starts a child process (as the real
        tool starts its JVM) that ignores SIGTERM and lives until the run ends; ``pid_file``: the
        run appends "<its pid> <child pid>" there.
        """
        self.spark = {"phase": phase, "log_lines": None if log_lines is None else list(log_lines),
                      "phases": list(phases), "stdout": stdout, "stderr": stderr,
                      "exit_code": exit_code, "create_pod": create_pod,
                      "poll_interval": poll_interval, "step_delay": step_delay,
                      "child_ignores_term": child_ignores_term, "pid_file": pid_file, "spark": spark}
        return self.spark

    def _record(self, entry: dict) -> None:
        with self._lock:
            self.requests.append(entry)

    def _bump(self, kind: str, obj: dict, event: str) -> None:
        version = next(self._versions)
        obj["metadata"]["resourceVersion"] = str(version)
        self._events.append((version, kind, event, copy.deepcopy(obj)))
        del self._events[:-5000]
        self._changed.notify_all()

    def _store(self, kind: str, obj: dict, created: datetime.datetime | None = None) -> None:
        meta = obj["metadata"]
        meta.setdefault("uid", str(uuid.uuid4()))
        meta["creationTimestamp"] = _timestamp(created)
        obj.setdefault("apiVersion", GROUPS.get(kind, "v1"))
        obj.setdefault("kind", KINDS[kind])
        if kind == "pods":
            obj.setdefault("status", {}).setdefault("phase", "Pending")
            obj["status"].setdefault("startTime", meta["creationTimestamp"])
        self._store_of(kind)[(meta["namespace"], meta["name"])] = obj
        self._bump(kind, obj, "ADDED")

    def _get(self, namespace: str, name: str, kind: str = "pods") -> dict:
        obj = self._store_of(kind).get((namespace, name))
        if obj is None:
            raise _not_found(name, kind)
        return obj

    def _delete(self, kind: str, namespace: str, name: str) -> dict:
        """Remove an object and, in turn, the objects it owns."""
        obj = self._store_of(kind).pop((namespace, name))
        obj["metadata"]["deletionTimestamp"] = _timestamp()
        obj["metadata"]["deletionGracePeriodSeconds"] = 0
        if kind == "pods":
            self.logs.pop((namespace, name), None)
        self._bump(kind, obj, "DELETED")
        uid = obj["metadata"].get("uid")
        for other_kind in KINDS:
            for key, other in list(self._store_of(other_kind).items()):
                owners = other["metadata"].get("ownerReferences") or []
                if key[0] == namespace and any(o.get("uid") == uid for o in owners):
                    self._delete(other_kind, *key)
        if kind == "pods" and self.driver_runner is not None:
            self.driver_runner.pod_deleted(namespace, name)
        return obj

    def _listing(self, kind: str, namespace: str | None, query: dict) -> list[dict]:
        if kind == "events":
            return []
        return [copy.deepcopy(o) for (ns, _), o in self._store_of(kind).items()
                if (namespace is None or ns == namespace)
                and _matches(o, query.get("labelSelector", ""), query.get("fieldSelector", ""))]

    # routes
    def _api_api_versions(self, method, query, body, request):
        return 200, {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
            {"clientCIDR": "0.0.0.0/0", "serverAddress": f"{self.host}:{self.port}"}]}

    def _api_api_groups(self, method, query, body, request):
        version = {"groupVersion": "networking.k8s.io/v1", "version": "v1"}
        return 200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": [
            {"name": "networking.k8s.io", "versions": [version], "preferredVersion": version}]}

    def _api_networking_resources(self, method, query, body, request):
        return 200, {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "networking.k8s.io/v1",
                     "resources": [{"name": "networkpolicies", "singularName": "networkpolicy",
                                    "namespaced": True, "kind": "NetworkPolicy", "shortNames": ["netpol"],
                                    "verbs": ["create", "delete", "get", "list", "patch", "update", "watch"]}]}

    def _api_api_resources(self, method, query, body, request):
        return 200, _api_resource_list()

    def _api_version(self, method, query, body, request):
        return 200, dict(SERVER_VERSION, goVersion="go1.22", compiler="gc",
                         buildDate="2024-04-17T00:00:00Z", gitCommit="sandbox", gitTreeState="clean")

    def _api_namespace(self, method, query, body, namespace, request):
        return 200, {"apiVersion": "v1", "kind": "Namespace",
                     "metadata": {"name": namespace, "uid": str(uuid.uuid5(uuid.NAMESPACE_DNS, namespace))},
                     "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}}

    @staticmethod
    def _check_group(kind: str, request: dict) -> None:
        group = GROUPS.get(kind)
        prefix = f"/apis/{group}/" if group else "/api/v1/"
        if not request["path"].startswith(prefix):
            raise ApiError(404, "NotFound", "the server could not find the requested resource")

    def _api_all_items(self, method, query, body, kind, request):
        return self._api_items(method, query, body, None, kind, request=request)

    def _api_items(self, method, query, body, namespace, kind, request):
        self._check_group(kind, request)
        with self._lock:
            if method == "GET":
                if query.get("watch", "").lower() in ("true", "1"):
                    return 200, Stream(self._watch(kind, namespace, query), "application/json")
                items = self._listing(kind, namespace, query)
                version = str(next(self._versions))
                if "as=Table" in request["accept"]:
                    return 200, _table(kind, items, query.get("includeObject", "Metadata"), version)
                return 200, {"apiVersion": GROUPS.get(kind, "v1"), "kind": ("Event" if kind == "events" else KINDS[kind]) + "List",
                             "items": items, "metadata": {"resourceVersion": version}}
            if method != "POST" or namespace is None or kind == "events":
                raise ApiError(405, "MethodNotAllowed", f"{method} is not supported here")
            return 201, self._create(kind, namespace, body)

    def _create(self, kind: str, namespace: str, body) -> dict:
        obj = copy.deepcopy(body or {})
        meta = obj.setdefault("metadata", {})
        name = meta.get("name")
        if not name:
            raise ApiError(422, "Invalid", f'{KINDS[kind]} "" is invalid: metadata.name: Required value',
                           kind=KINDS[kind])
        if meta.get("namespace") not in (None, namespace):
            raise ApiError(400, "BadRequest", "the namespace of the provided object does not "
                                              "match the namespace sent on the request")
        if kind == "pods" and not (obj.get("spec") or {}).get("containers"):
            raise ApiError(422, "Invalid", f'Pod "{name}" is invalid: spec.containers: '
                                           "Required value", name=name, kind="Pod")
        if (namespace, name) in self._store_of(kind):
            raise ApiError(409, "AlreadyExists", f'{kind} "{name}" already exists', name=name, kind=kind)
        meta["namespace"] = namespace
        self._store(kind, obj)
        if kind == "pods":
            self.logs.setdefault((namespace, name), [])
            labels = meta.get("labels") or {}
            if self.driver_runner is not None and labels.get("spark-role") == "driver":
                self.driver_runner.start(self, copy.deepcopy(obj))
        return copy.deepcopy(obj)

    def _api_item(self, method, query, body, namespace, kind, name, request):
        self._check_group(kind, request)
        if kind == "events":
            raise _not_found(name, kind)
        with self._lock:
            if method == "PATCH" and request["content_type"] == "application/apply-patch+yaml" \
                    and (namespace, name) not in self._store_of(kind):
                obj = copy.deepcopy(body or {})
                obj.setdefault("metadata", {})["name"] = name
                return 201, self._create(kind, namespace, obj)  # server-side apply creates
            obj = self._get(namespace, name, kind)
            if method == "GET":
                if "as=Table" in request["accept"]:
                    return 200, _table(kind, [copy.deepcopy(obj)], query.get("includeObject", "Metadata"),
                                       obj["metadata"]["resourceVersion"])
                return 200, copy.deepcopy(obj)
            if method == "DELETE":
                return 200, self._delete(kind, namespace, name)
            if method in ("PATCH", "PUT"):
                if method == "PUT":
                    kept = {k: obj["metadata"].get(k) for k in ("uid", "creationTimestamp")}
                    obj.clear()
                    obj.update(copy.deepcopy(body or {}))
                    obj.setdefault("metadata", {}).update(kept)
                elif isinstance(body, list):
                    _json_patch(obj, body)
                else:
                    _merge(obj, body or {})
                obj["metadata"]["name"], obj["metadata"]["namespace"] = name, namespace
                obj.setdefault("apiVersion", GROUPS.get(kind, "v1"))
                obj.setdefault("kind", KINDS[kind])
                self._bump(kind, obj, "MODIFIED")
                return 200, copy.deepcopy(obj)
            raise ApiError(405, "MethodNotAllowed", f"{method} is not supported here")

    def _watch(self, kind: str, namespace: str | None, query: dict):
        """Events after ``resourceVersion`` (or the current objects as ADDED), then changes as they come."""
        labels, fields = query.get("labelSelector", ""), query.get("fieldSelector", "")
        limit = min(float(query.get("timeoutSeconds") or WATCH_LIMIT), WATCH_LIMIT)
        deadline = time.monotonic() + limit
        since = query.get("resourceVersion") or ""
        with self._lock:
            if since in ("", "0"):
                pending = [("ADDED", o) for o in self._listing(kind, namespace, query)]
                last = next(self._versions)
            else:
                pending, last = [], int(since)

        def wanted(obj):
            return (namespace is None or obj["metadata"].get("namespace") == namespace) \
                and _matches(obj, labels, fields)

        while True:
            for event, obj in pending:
                yield json.dumps({"type": event, "object": obj}).encode("utf-8") + b"\n"
            yield b""  # a turn for the writer to notice a closed client
            with self._changed:
                fresh = lambda: any(v > last for v, *_ in self._events)  # noqa: E731
                self._changed.wait_for(lambda: fresh() or self._stopping.is_set(),
                                       max(0.0, min(1.0, deadline - time.monotonic())))
                if self._stopping.is_set() or time.monotonic() >= deadline:
                    return
                pending = [(event, copy.deepcopy(obj)) for v, k, event, obj in self._events
                           if v > last and k == kind and wanted(obj)]
                last = max([last] + [v for v, *_ in self._events])

    def _api_log(self, method, query, body, namespace, name, request):
        with self._lock:
            pod = self._get(namespace, name)
            lines = list(self.logs.get((namespace, name), []))
        if pod["status"].get("phase") == "Pending" and not lines:
            container = pod["spec"]["containers"][0]["name"]
            raise ApiError(400, "BadRequest", f'container "{container}" in pod "{name}" is '
                                              "waiting to start: ContainerCreating")
        start = 0
        if "tailLines" in query:
            tail = int(query["tailLines"])
            start = max(0, len(lines) - tail) if tail > 0 else len(lines)
        if query.get("follow", "").lower() in ("true", "1"):
            return 200, Stream(self._follow(namespace, name, start), "text/plain; charset=utf-8")
        return 200, "".join(line + "\n" for line in lines[start:])

    def _follow(self, namespace: str, name: str, start: int):
        """Log lines from ``start`` on, as they come, until the pod has ended or is gone."""
        deadline = time.monotonic() + WATCH_LIMIT
        sent = start
        while True:
            with self._changed:
                lines = self.logs.get((namespace, name))
                pod = self.pods.get((namespace, name))
                fresh = list(lines[sent:]) if lines is not None else []
                sent += len(fresh)
                ended = pod is None or pod["status"].get("phase") in FINAL_PHASES \
                    or self._stopping.is_set() or time.monotonic() >= deadline
                if not fresh and not ended:
                    self._changed.wait(FOLLOW_POLL)
                    continue
            if fresh:
                yield "".join(line + "\n" for line in fresh).encode("utf-8")
            elif ended:
                return

    def _api_submit(self, method, query, body, request):
        with self._lock:
            self.submissions.append(body or {})
            answer = dict(self.spark)
            if answer.get("spark") is None:
                answer["spark"] = "real" if self.driver_runner is not None else "stand-in"
            if answer["spark"] == "real" and self.driver_runner is not None:
                answer["spark_home"] = self.driver_runner.spark_home
            return 200, answer

    def _api_append_log(self, method, query, body, namespace, name, request):
        with self._lock:
            self._get(namespace, name)
            self.append_log(namespace, name, *(body or {}).get("lines", []))
            return 200, {"kind": "Status", "apiVersion": "v1", "status": "Success"}


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(prog="python -m sandbox.k8s_server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default=DEFAULT_TOKEN)
    ap.add_argument("--tls", action="store_true", help="serve HTTPS with a self-signed certificate")
    ap.add_argument("--kubeconfig", help="write a kubeconfig for the server to this path")
    ap.add_argument("--demo", action="store_true", help="start with a few pods")
    ap.add_argument("--spark", metavar="FOLDER",
                    help="run driver pods with the installed pyspark; the claim spark-pvc is FOLDER")
    args = ap.parse_args(argv)
    runner = None
    if args.spark:
        from sandbox.k8s_driver import FolderVolume, SparkDriverRunner

        runner = SparkDriverRunner({"spark-pvc": FolderVolume(args.spark)})

    def announce(server: K8sServer):
        if args.demo:
            server.add_pod("default", "demo-driver", "Succeeded", ["hello from the driver", "done"])
            server.add_pod("default", "demo-pending", "Pending")
            server.add_pod("kube-system", "demo-system", "Running", ["system pod"])
        yield f"Kubernetes API stand-in at {server.url} (token {args.token!r})"
        if args.kubeconfig:
            yield f"kubeconfig: {server.write_kubeconfig(args.kubeconfig)}"

    serve(K8sServer(token=args.token, tls=args.tls, port=args.port, driver_runner=runner), announce)


if __name__ == "__main__":
    main()
