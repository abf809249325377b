"""Stand-in for a tenant's Kubernetes API server: pods in namespaces.

Serves the core/v1 pod routes the ``kubernetes`` client uses, on 127.0.0.1 (plain HTTP,
or HTTPS with a self-signed certificate when ``tls=True``):

* ``GET /api/v1/pods`` and ``GET /api/v1/namespaces/{ns}/pods``: ``PodList`` in the order
  the pods were added; ``labelSelector`` / ``fieldSelector`` take ``k=v``, ``k==v``, ``k!=v``
  terms (fields: dotted paths such as ``metadata.name``, ``status.phase``);
* ``POST /api/v1/namespaces/{ns}/pods``: create (201); ``status.phase`` of the body is kept
  (default "Pending"); 409 when the name is taken, 422 without name or containers;
* ``GET`` / ``DELETE`` / ``PATCH`` ``.../pods/{name}`` and ``GET`` / ``PATCH`` ``.../status``
  (a dict body is merged, a list body is a JSON patch of add/replace/remove);
* ``GET .../pods/{name}/log?tailLines=N``: the pod's log lines as ``text/plain``; a
  "Pending" pod without log lines answers 400 like a container still being created.

Every request needs ``Authorization: Bearer <token>`` (401 otherwise); errors are
``Status`` objects.  Every request is kept in ``requests`` as a dict with ``method``,
``path``, ``query``, ``status``.

Routes under ``/_sandbox/`` serve the stand-in ``spark-submit`` (sandbox/spark_home):
``POST /_sandbox/spark-submits`` records a submission in ``submissions`` and answers the
scenario set with ``spark_scenario(...)``; ``POST /_sandbox/namespaces/{ns}/pods/{name}/log``
appends log lines.

Kubeconfig files pointing at the server: ``write_kubeconfig(path)``, or
``write_kube_home(home)`` for ``home/.kube/{config,config_split_kv,spark_config}``.

Run ``python -m sandbox.k8s_server [--tls] [--token T] [--kubeconfig PATH] [--demo]`` to
serve until Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import base64
import copy
import datetime
import itertools
import json
import os
import re
import shutil
import ssl
import tempfile
import threading
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, unquote, urlsplit

from sandbox.serve import LOOPBACK, LoopbackHTTPServer, Served, serve

DEFAULT_TOKEN = "sandbox-token"
KUBE_FILES = ("config", "config_split_kv", "spark_config")
PHASES = ("Pending", "Running", "Succeeded", "Failed", "Unknown")
DRIVER_CONTAINER = "spark-kubernetes-driver"

_NAME = r"([^/]+)"
_ROUTES = [
    (re.compile(r"^/api/v1/pods$"), "all_pods"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}/pods$"), "pods"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}/pods/{_NAME}$"), "pod"),
    (re.compile(rf"^/api/v1/namespaces/{_NAME}/pods/{_NAME}/status$"), "pod"),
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


def _not_found(name: str) -> ApiError:
    return ApiError(404, "NotFound", f'pods "{name}" not found', name=name, kind="pods")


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
    pod_labels = pod["metadata"].get("labels") or {}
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
        entry = {"method": method, "path": parts.path, "query": query, "status": None}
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
            body = json.loads(raw) if raw.strip() else None
            code, payload = getattr(self.owner, f"_api_{route}")(method, query, body, *args)
        except ApiError as e:
            code, payload = e.code, e.body
        except (ValueError, KeyError, IndexError, TypeError) as e:
            code, payload = 400, status_object(400, "BadRequest", f"bad request: {e}")
        entry["status"] = code
        if isinstance(payload, str):
            data, ctype = payload.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, ctype = json.dumps(payload).encode("utf-8"), "application/json"
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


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

    ``pods`` maps ``(namespace, name)`` to the pod manifest, ``logs`` maps the same key to
    the pod's log lines; both keep insertion order, which is the listing order.
    """

    end_connections_on_stop = True

    def __init__(self, token: str = DEFAULT_TOKEN, tls: bool = False, host: str = LOOPBACK,
                 port: int = 0):
        super().__init__(host, port)
        self.token = token
        self.tls = tls
        self.pods: dict[tuple[str, str], dict] = {}
        self.logs: dict[tuple[str, str], list[str]] = {}
        self.requests: list[dict] = []
        self.submissions: list[dict] = []
        self.spark: dict = {}
        self.spark_scenario()
        self.ca_pem: bytes | None = None
        self._lock = threading.RLock()
        self._versions = itertools.count(1000)
        self._tmpdir: str | None = None

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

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

    # state, for tests
    def add_pod(self, namespace: str, name: str, phase: str = "Running", log_lines=(),
                labels: dict | None = None, created: datetime.datetime | None = None) -> dict:
        pod = make_pod(namespace, name, phase, labels)
        with self._lock:
            self._store(pod, created)
            self.logs[(namespace, name)] = [str(line) for line in log_lines]
        return pod

    def set_phase(self, namespace: str, name: str, phase: str) -> None:
        with self._lock:
            self.pods[(namespace, name)]["status"]["phase"] = phase
            self._bump(self.pods[(namespace, name)])

    def append_log(self, namespace: str, name: str, *lines: str) -> None:
        with self._lock:
            self.logs.setdefault((namespace, name), []).extend(str(line) for line in lines)

    def phase(self, namespace: str, name: str) -> str | None:
        pod = self.pods.get((namespace, name))
        return pod["status"].get("phase") if pod else None

    def spark_scenario(self, phase: str = "Succeeded", log_lines=None,
                       phases=("Pending", "Running"), stdout: str = "", stderr: str = "",
                       exit_code: int = 0, create_pod: bool = True, poll_interval: float = 0.05,
                       step_delay: float = 0.0, child_ignores_term: bool = False,
                       pid_file: str | None = None) -> dict:
        """What the stand-in ``spark-submit`` does on its next runs.

        The driver pod passes through ``phases`` up to ``phase`` and ends in ``phase``; when
        waiting for completion on a phase that is not final, it polls until ``set_phase``
        makes it final.  ``log_lines`` (default: a few lines of its own) become the driver
        log once the pod leaves "Pending".  ``stdout`` / ``stderr`` are printed at the end;
        ``create_pod=False`` submits without creating any pod.  ``child_ignores_term``: the
        run starts a child process (as the real tool starts its JVM) that ignores SIGTERM and
        lives until the run ends; ``pid_file``: the run appends "<its pid> <child pid>" there.
        """
        self.spark = {"phase": phase, "log_lines": None if log_lines is None else list(log_lines),
                      "phases": list(phases), "stdout": stdout, "stderr": stderr,
                      "exit_code": exit_code, "create_pod": create_pod,
                      "poll_interval": poll_interval, "step_delay": step_delay,
                      "child_ignores_term": child_ignores_term, "pid_file": pid_file}
        return self.spark

    def _record(self, entry: dict) -> None:
        with self._lock:
            self.requests.append(entry)

    def _bump(self, pod: dict) -> None:
        pod["metadata"]["resourceVersion"] = str(next(self._versions))

    def _store(self, pod: dict, created: datetime.datetime | None = None) -> None:
        meta = pod["metadata"]
        meta.setdefault("uid", str(uuid.uuid4()))
        meta["creationTimestamp"] = _timestamp(created)
        pod.setdefault("status", {}).setdefault("phase", "Pending")
        pod["status"].setdefault("startTime", meta["creationTimestamp"])
        self._bump(pod)
        self.pods[(meta["namespace"], meta["name"])] = pod

    def _get(self, namespace: str, name: str) -> dict:
        pod = self.pods.get((namespace, name))
        if pod is None:
            raise _not_found(name)
        return pod

    # routes
    def _api_all_pods(self, method, query, body):
        return self._api_pods(method, query, body, None)

    def _api_pods(self, method, query, body, namespace):
        with self._lock:
            if method == "GET":
                items = [copy.deepcopy(p) for (ns, _), p in self.pods.items()
                         if (namespace is None or ns == namespace)
                         and _matches(p, query.get("labelSelector", ""), query.get("fieldSelector", ""))]
                return 200, {"apiVersion": "v1", "kind": "PodList", "items": items,
                             "metadata": {"resourceVersion": str(next(self._versions))}}
            if method != "POST" or namespace is None:
                raise ApiError(405, "MethodNotAllowed", f"{method} is not supported here")
            pod = copy.deepcopy(body or {})
            meta = pod.setdefault("metadata", {})
            name = meta.get("name")
            if not name:
                raise ApiError(422, "Invalid", 'Pod "" is invalid: metadata.name: Required value',
                               kind="Pod")
            if meta.get("namespace") not in (None, namespace):
                raise ApiError(400, "BadRequest", "the namespace of the provided object does not "
                                                  "match the namespace sent on the request")
            if not (pod.get("spec") or {}).get("containers"):
                raise ApiError(422, "Invalid", f'Pod "{name}" is invalid: spec.containers: '
                                               "Required value", name=name, kind="Pod")
            if (namespace, name) in self.pods:
                raise ApiError(409, "AlreadyExists", f'pods "{name}" already exists',
                               name=name, kind="pods")
            meta["namespace"] = namespace
            pod.setdefault("apiVersion", "v1")
            pod.setdefault("kind", "Pod")
            self._store(pod)
            self.logs.setdefault((namespace, name), [])
            return 201, copy.deepcopy(pod)

    def _api_pod(self, method, query, body, namespace, name):
        with self._lock:
            pod = self._get(namespace, name)
            if method == "GET":
                return 200, copy.deepcopy(pod)
            if method == "DELETE":
                del self.pods[(namespace, name)]
                self.logs.pop((namespace, name), None)
                pod["metadata"]["deletionTimestamp"] = _timestamp()
                pod["metadata"]["deletionGracePeriodSeconds"] = 0
                return 200, pod
            if method == "PATCH":
                if isinstance(body, list):
                    _json_patch(pod, body)
                else:
                    _merge(pod, body or {})
                pod["metadata"]["name"], pod["metadata"]["namespace"] = name, namespace
                self._bump(pod)
                return 200, copy.deepcopy(pod)
            raise ApiError(405, "MethodNotAllowed", f"{method} is not supported here")

    def _api_log(self, method, query, body, namespace, name):
        with self._lock:
            pod = self._get(namespace, name)
            lines = list(self.logs.get((namespace, name), []))
        if pod["status"].get("phase") == "Pending" and not lines:
            container = pod["spec"]["containers"][0]["name"]
            raise ApiError(400, "BadRequest", f'container "{container}" in pod "{name}" is '
                                              "waiting to start: ContainerCreating")
        if "tailLines" in query:
            tail = int(query["tailLines"])
            lines = lines[-tail:] if tail > 0 else []
        return 200, "".join(line + "\n" for line in lines)

    def _api_submit(self, method, query, body):
        with self._lock:
            self.submissions.append(body or {})
            return 200, dict(self.spark)

    def _api_append_log(self, method, query, body, namespace, name):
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
    args = ap.parse_args(argv)

    def announce(server: K8sServer):
        if args.demo:
            server.add_pod("default", "demo-driver", "Succeeded", ["hello from the driver", "done"])
            server.add_pod("default", "demo-pending", "Pending")
            server.add_pod("kube-system", "demo-system", "Running", ["system pod"])
        yield f"Kubernetes API stand-in at {server.url} (token {args.token!r})"
        if args.kubeconfig:
            yield f"kubeconfig: {server.write_kubeconfig(args.kubeconfig)}"

    serve(K8sServer(token=args.token, tls=args.tls, port=args.port), announce)


if __name__ == "__main__":
    main()
