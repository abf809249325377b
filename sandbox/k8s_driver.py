"""Runs the driver pods of the Kubernetes stand-in as local Spark drivers.

A driver pod made by Spark's submit tool names its application in the container arguments
(``driver --properties-file /opt/spark/conf/spark.properties --class ... <main file> <args>``)
and gets its Spark properties from a config map mounted at ``/opt/spark/conf``.  The runner
does what the pod's container would do, on this machine:

* it waits (bounded) for the config map, then reads the properties from it;
* it mounts the pod's volumes: a persistent volume claim is one of the runner's ``claims``
  (``FolderVolume`` for a local folder, ``BucketVolume`` for the bucket of the OSS
  stand-in), a config map is written out as files; paths under a mount path, in the main file
  and in ``local://`` property values, are rewritten to the local folder (and back in the log);
* it runs the installed pyspark's submit tool in client mode on a local master (executors are
  threads of the driver, not pods), with the pod's environment, and streams its output into
  the pod log;
* the pod is "Running" while the driver runs and ends "Succeeded" or "Failed" by its exit code.

The driver runs with the runner's Python (``python``, default this interpreter) instead of the
image's ``/usr/bin/python3``.  A deleted pod or a stopped server kills its driver.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Optional

CONF_WAIT = 60.0  # seconds to wait for the driver's config map
RUN_LIMIT = 1800.0  # longest a driver may run, in seconds
LOCAL_MASTER = "local[2]"


def pyspark_home() -> Optional[str]:
    """The Spark folder of the installed pyspark (``bin/spark-submit``), or None."""
    try:
        import pyspark
    except ImportError:
        return None
    home = os.path.dirname(os.path.abspath(pyspark.__file__))
    return home if os.path.isfile(os.path.join(home, "bin", "spark-submit")) else None


def spark_version(spark_home: str) -> str:
    folder = os.path.join(spark_home, "jars")
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        m = re.match(r"spark-core_[\d.]+-(.+)\.jar$", name)
        if m:
            return m.group(1)
    return "unknown"


# --- Java properties ----------------------------------------------------------------------

_ESCAPES = {"t": "\t", "n": "\n", "r": "\r", "f": "\f"}


def _unescape(text: str) -> str:
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "u" and i + 5 < len(text):
                out.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
                continue
            out.append(_ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_properties(text: str) -> dict:
    """``key=value`` / ``key: value`` / ``key value`` lines with Java's escapes and continuations."""
    props, pending = {}, ""
    for line in text.splitlines():
        line = pending + line.lstrip()
        if (len(line) - len(line.rstrip("\\"))) % 2:  # an odd number of backslashes goes on
            pending = line[:-1]
            continue
        pending = ""
        if not line or line[0] in "#!":
            continue
        m = re.match(r"((?:\\.|[^\\=:\s])*)\s*[=:\s]?\s*(.*)$", line)
        props[_unescape(m.group(1))] = _unescape(m.group(2))
    return props


def _escape(text: str, key: bool = False) -> str:
    out = []
    for i, c in enumerate(text):
        if c in "\\=:#!" or (c == " " and (key or i == 0)):
            out.append("\\" + c)
        elif c in "\t\n\r\f":
            out.append("\\" + {"\t": "t", "\n": "n", "\r": "r", "\f": "f"}[c])
        elif ord(c) < 0x20 or ord(c) > 0x7E:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out)


def format_properties(props: dict) -> str:
    return "".join(f"{_escape(k, key=True)}={_escape(str(v))}\n" for k, v in props.items())


# --- volumes ------------------------------------------------------------------------------

class FolderVolume:
    """A claim backed by a local folder, shared as it is."""

    def __init__(self, path):
        self.path = os.fspath(path)

    def mount(self, scratch: str) -> str:
        os.makedirs(self.path, exist_ok=True)
        return self.path

    def unmount(self, folder: str) -> None:
        pass


class BucketVolume:
    """A claim backed by a bucket of the OSS stand-in (``store``: an ``ObjectStore``).

    Mounting copies the bucket's objects into a folder (key ``a/b`` is the file ``a/b``);
    unmounting stores the files that are new or changed and deletes the objects whose files
    were removed, so what the driver wrote is in the bucket once the pod has ended.
    """

    def __init__(self, store, bucket: Optional[str] = None):
        self.store, self.bucket = store, bucket
        self._seen: dict[str, dict] = {}

    def mount(self, scratch: str) -> str:
        folder = os.path.join(scratch, "volume")
        seen = {}
        for key in self.store.list_keys("", bucket=self.bucket):
            if key.endswith("/"):
                os.makedirs(os.path.join(folder, key), exist_ok=True)
                continue
            try:
                data = self.store.get_object(key, bucket=self.bucket)
            except Exception:  # not readable (archived): absent from the mount
                continue
            path = os.path.join(folder, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            st = os.stat(path)
            seen[key] = (st.st_size, st.st_mtime_ns)
        os.makedirs(folder, exist_ok=True)
        self._seen[folder] = seen
        return folder

    def unmount(self, folder: str) -> None:
        seen = self._seen.pop(folder, {})
        present = set()
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                key = os.path.relpath(path, folder).replace(os.sep, "/")
                present.add(key)
                st = os.stat(path)
                if seen.get(key) != (st.st_size, st.st_mtime_ns):
                    with open(path, "rb") as f:
                        self.store.put_object(key, f.read(), bucket=self.bucket)
        for key in seen.keys() - present:
            self.store.delete_object(key, bucket=self.bucket)


# --- the runner ---------------------------------------------------------------------------

class SparkDriverRunner:
    """Runs driver pods with the installed pyspark (``spark_home``: its Spark folder)."""

    def __init__(self, claims: Optional[dict] = None, spark_home: Optional[str] = None,
                 python: Optional[str] = None, master: str = LOCAL_MASTER, conf_wait: float = CONF_WAIT,
                 run_limit: float = RUN_LIMIT, extra_conf: Optional[dict] = None):
        self.spark_home = spark_home or pyspark_home()
        if self.spark_home is None:
            raise RuntimeError("no Spark: install pyspark (the sandbox-spark extra)")
        self.claims = dict(claims or {})
        self.python = python or sys.executable
        self.master = master
        self.conf_wait, self.run_limit = conf_wait, run_limit
        self.extra_conf = dict(extra_conf or {})
        self.version = spark_version(self.spark_home)
        self._procs: dict[tuple[str, str], subprocess.Popen] = {}
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()

    def start(self, server, pod: dict) -> None:
        meta = pod["metadata"]
        t = threading.Thread(target=self._run, args=(server, pod), daemon=True,
                             name=f"driver:{meta['namespace']}/{meta['name']}")
        with self._lock:
            self._threads.append(t)
        t.start()

    def pod_deleted(self, namespace: str, name: str) -> None:
        with self._lock:
            proc = self._procs.get((namespace, name))
        if proc is not None:
            _kill(proc)

    def stop_all(self, timeout: float = 10.0) -> None:
        self._stopping.set()
        with self._lock:
            procs, threads = list(self._procs.values()), list(self._threads)
        for proc in procs:
            _kill(proc)
        deadline = time.monotonic() + timeout
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))

    # one driver
    def _run(self, server, pod: dict) -> None:
        ns, name = pod["metadata"]["namespace"], pod["metadata"]["name"]
        scratch = tempfile.mkdtemp(prefix="k8s-driver-")
        mounted = []
        try:
            try:
                argv, env, mounted, pod_view = self._prepare(server, pod, scratch)
            except Exception as e:  # the container cannot start: the pod fails with the reason
                self._end(server, ns, name, "Failed", 1, str(e), log=[str(e) if isinstance(e, _PodError) else f"{type(e).__name__}: {e}"])
                return
            with server._lock:
                if (ns, name) not in server.pods:
                    return
                server.set_phase(ns, name, "Running")
            code = self._drive(server, ns, name, argv, env, scratch, pod_view)
            for volume, folder in mounted:
                volume.unmount(folder)
            mounted = []
            self._end(server, ns, name, "Succeeded" if code == 0 else "Failed", code)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def _end(self, server, ns, name, phase, code, message=None, log=()):
        with server._lock:
            if (ns, name) in server.pods:
                if log:
                    server.append_log(ns, name, *log)
                server.set_phase(ns, name, phase, exit_code=code, message=message)

    def _prepare(self, server, pod: dict, scratch: str):
        ns = pod["metadata"]["namespace"]
        spec = pod["spec"]
        container = spec["containers"][0]
        volumes = {v["name"]: v for v in spec.get("volumes") or []}
        mounts, mounted = {}, []  # mount path -> local folder
        for m in container.get("volumeMounts") or []:
            vol = volumes.get(m["name"]) or {}
            if "configMap" in vol:
                cm_name = vol["configMap"]["name"]
                if not server.wait_for(lambda: (ns, cm_name) in server.configmaps, self.conf_wait):
                    raise _PodError(f'MountVolume.SetUp failed for volume "{m["name"]}": '
                                    f'configmap "{cm_name}" not found')
                folder = os.path.join(scratch, "cm-" + m["name"])
                os.makedirs(folder)
                for key, text in (server.configmap(ns, cm_name).get("data") or {}).items():
                    with open(os.path.join(folder, key), "w", encoding="utf-8") as f:
                        f.write(text)
            elif "persistentVolumeClaim" in vol:
                claim = vol["persistentVolumeClaim"]["claimName"]
                if claim not in self.claims:
                    raise _PodError(f'persistentvolumeclaim "{claim}" not found')
                volume = self.claims[claim]
                folder = volume.mount(os.path.join(scratch, "pvc-" + m["name"]))
                mounted.append((volume, folder))
            else:  # emptyDir and the like
                folder = os.path.join(scratch, "dir-" + m["name"])
                os.makedirs(folder, exist_ok=True)
            mounts[m["mountPath"].rstrip("/") or "/"] = folder

        def local(path: str) -> str:
            for mount in sorted(mounts, key=len, reverse=True):
                if path == mount or path.startswith(mount + "/"):
                    return mounts[mount] + path[len(mount):]
            return path

        def local_uri(value: str) -> str:
            return ",".join(local(v[len("local://"):]) if v.startswith("local://") else v
                            for v in value.split(","))

        args = list(container.get("args") or [])
        if not args or args[0] != "driver":
            raise _PodError(f"not a Spark driver container: {args[:1]}")
        options, rest = [], args[1:]
        props_file = None
        while rest and rest[0].startswith("--"):
            opt, value = rest[0], rest[1]
            if opt == "--properties-file":
                props_file = local(value)
            else:
                options += [opt, value]
            rest = rest[2:]
        if not rest:
            raise _PodError("the driver container names no application")
        primary, app_args = local_uri(rest[0]), rest[1:]
        props = {}
        if props_file:
            with open(props_file, encoding="utf-8") as f:
                props = parse_properties(f.read())
        for key, value in list(props.items()):
            if "local://" in value:
                props[key] = local_uri(value)
        props.update({"spark.master": self.master, "spark.submit.deployMode": "client",
                      "spark.driver.host": "127.0.0.1", "spark.driver.bindAddress": "127.0.0.1",
                      "spark.driver.port": "0", "spark.driver.blockManager.port": "0",
                      "spark.ui.enabled": "false"})
        props.update(self.extra_conf)
        conf_dir = os.path.join(scratch, "conf")
        os.makedirs(conf_dir)
        local_props = os.path.join(conf_dir, "spark.properties")
        with open(local_props, "w", encoding="utf-8") as f:
            f.write(format_properties(props))

        env = {k: v for k, v in os.environ.items() if not k.startswith(("SPARK_", "PYSPARK_"))}
        for item in container.get("env") or []:
            if "value" in item:
                env[item["name"]] = item["value"]
        work = os.path.join(scratch, "work-dir")
        os.makedirs(work)
        env.update(SPARK_HOME=self.spark_home, SPARK_CONF_DIR=conf_dir, SPARK_LOCAL_IP="127.0.0.1",
                   SPARK_LOCAL_DIRS=os.path.join(scratch, "local"), PYSPARK_PYTHON=self.python,
                   PYSPARK_DRIVER_PYTHON=self.python, PYTHONUNBUFFERED="1")
        argv = [os.path.join(self.spark_home, "bin", "spark-submit"), "--master", self.master,
                "--deploy-mode", "client", "--properties-file", local_props] + options \
            + [primary] + app_args
        def pod_view(line: str) -> str:  # the log shows the pod's paths, not the local folders
            for mount, folder in sorted(mounts.items(), key=lambda m: len(m[1]), reverse=True):
                line = line.replace(folder, mount)
            return line

        return argv, env, mounted, pod_view

    def _drive(self, server, ns: str, name: str, argv: list, env: dict, scratch: str, pod_view) -> int:
        proc = subprocess.Popen(argv, cwd=os.path.join(scratch, "work-dir"), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        with self._lock:
            self._procs[(ns, name)] = proc
        timer = threading.Timer(self.run_limit, _kill, (proc,))
        timer.daemon = True
        timer.start()
        try:
            for raw in proc.stdout:
                server.append_log(ns, name, pod_view(raw.decode("utf-8", "replace").rstrip("\r\n")))
            return proc.wait()
        finally:
            timer.cancel()
            if proc.poll() is None:
                _kill(proc)
                proc.wait()
            proc.stdout.close()
            with self._lock:
                self._procs.pop((ns, name), None)


class _PodError(Exception):
    pass


def _kill(proc: subprocess.Popen) -> None:
    """End the driver and everything it started (it leads its own process group)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
