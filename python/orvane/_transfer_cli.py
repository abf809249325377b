"""Folder transfers of the command line: what a transfer would delete and copy, the refusal to
replace a non-empty destination, and the progress display fed by the per-file workers."""
import os
import pathlib
import posixpath
import sys
import threading
import time

MARKER_DIR = "/mydata"  # where the OSS upload writes its local marker files


class Refused(Exception):
    """A transfer the command line will not start; the message is one line."""


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(n) < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:  # gone meanwhile: the transfer itself reports what matters
        return 0


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def local_files(folder, recursive):
    """Files of a local folder as the storage classes list them: (path text, size)."""
    root = pathlib.Path(folder)
    entries = root.rglob("*") if recursive else root.glob("*")
    return [(str(p), p.stat().st_size) for p in entries if not p.is_dir()]


def local_contents(folder):
    """Text naming the files and folders below a local folder, any depth; "" when there are none."""
    files = folders = 0
    for _, dirs, names in os.walk(folder):
        files += len(names)
        folders += len(dirs)
    if not files and not folders:
        return ""
    return plural(files, "file") + (f" and {plural(folders, 'folder')}" if folders else "")


def strip_folder(path, folder):
    """path with the folder text removed once at its start, and the leading "/" after it."""
    if folder and path.startswith(folder):
        path = path[len(folder):]
    return path.lstrip("/")


class Plan:
    """What one transfer does, in order: deletions first, then copies, then deletion of the source."""

    def __init__(self):
        self.clear = []       # (where, size or None) removed before the copy
        self.copy = []        # (source, target, size)
        self.markers = []     # target of a marker object
        self.remove_source = []  # where, removed after the copy (--delete)

    @property
    def copy_bytes(self):
        return sum(size or 0 for _, _, size in self.copy)

    def print(self, verb, stream):
        for where, _ in self.clear:
            print(f"delete    {where}", file=stream)
        for source, target, size in self.copy:
            print(f"{verb:<9} {source} -> {target} ({human(size or 0)})", file=stream)
        for target in self.markers:
            print(f"marker    {target}", file=stream)
        for where in self.remove_source:
            print(f"delete    {where}", file=stream)
        print(f"dry run: would delete {plural(len(self.clear) + len(self.remove_source), 'item')}, "
              f"{verb} {plural(len(self.copy), 'file')} ({human(self.copy_bytes)}); nothing was changed",
              file=stream)


class S3Folder:
    """An S3 prefix through Blobwerk."""

    workers = ("_upload_i", "_download_i")
    listing_name = "find_prefix"
    marker_files = ()  # local files the upload of a marker goes through

    def __init__(self, store, prefix):
        self.store = store
        self.prefix = prefix

    def url(self, key):
        return f"s3://{self.store.bucket}/{key}"

    @property
    def folder(self):
        return self.prefix if self.prefix.endswith("/") else self.prefix + "/"

    def sizes(self, prefix):
        client = self.store.get_s3_client()
        pages = client.get_paginator("list_objects_v2").paginate(Bucket=self.store.bucket, Prefix=prefix)
        return {o["Key"]: o["Size"] for page in pages for o in page.get("Contents", [])}

    def upload_clears(self, recursive):
        # the upload empties the whole folder, sub-folders included
        return sorted(self.sizes(self.folder).items())

    def marker_key(self, name):
        return posixpath.join(self.prefix, name)

    def upload_key(self, local_file, folder, recursive):
        name = strip_folder(local_file, folder) if recursive else posixpath.basename(local_file)
        return posixpath.join(self.prefix, name)

    def downloads(self, keys, sizes):
        """The keys a download copies (files inside the folder), with their sizes."""
        inside = [k for k in keys if not self.prefix or k.startswith(self.folder)]
        return [(k, sizes.get(k)) for k in inside if not k.endswith("/")]

    def listing(self, recursive):
        return self.store.find_prefix(self.prefix, isrm=recursive)

    def removed_after_download(self, keys):
        return keys

    def local_of(self, key, local, recursive):
        norm = str(pathlib.PurePath(key))
        name = strip_folder(norm, self.prefix) if recursive else posixpath.basename(norm)
        return os.path.join(local, name)


class OssFolder(S3Folder):
    """An OSS prefix (always ending in "/") through AliyunOss."""

    workers = ("_upload_oss", "_download_oss")
    listing_name = "find_prefix_oss"

    @property
    def marker_files(self):
        return {os.path.join(MARKER_DIR, "_SUCCESS"), os.path.join(MARKER_DIR, "_EMPTY")}

    def url(self, key):
        return f"oss://{self.store.bucket_name}/{key}"

    def sizes(self, prefix):
        import oss2

        return {o.key: o.size for o in oss2.ObjectIterator(self.store.bucket, prefix=prefix)}

    def upload_clears(self, recursive):
        # the class clears the files directly under the prefix; for a recursive upload the command
        # line clears the deeper ones too, so that the folder ends up holding exactly the upload
        sizes = self.sizes(self.prefix)
        return sorted((k, s) for k, s in sizes.items()
                      if not k.endswith("/") and (recursive or "/" not in k[len(self.prefix):]))

    def marker_key(self, name):
        return self.prefix + name

    def upload_key(self, local_file, folder, recursive):
        if recursive:
            return posixpath.join(self.prefix, strip_folder(local_file, folder))
        return self.prefix + posixpath.basename(local_file)

    def downloads(self, keys, sizes):
        return [(k, sizes.get(k)) for k in keys if not k.endswith("/")]

    def listing(self, recursive):
        return self.store.find_prefix_oss({}, self.prefix, isrm=recursive)

    def removed_after_download(self, keys):
        # the class deletes the downloaded files directly under the prefix only
        return [k for k in keys if "/" not in k[len(self.prefix):]]

    def local_of(self, key, local, recursive):
        if not recursive:
            return str(local) + "/" + pathlib.PurePath(key).name
        return os.path.join(local, strip_folder(str(pathlib.PurePath(key)), self.prefix))


def plan_upload(remote, local, recursive, success, empty, remove_source):
    plan = Plan()
    plan.clear = [(remote.url(k), s) for k, s in remote.upload_clears(recursive)]
    files = local_files(local, recursive)
    plan.copy = [(f, remote.url(remote.upload_key(f, local, recursive)), s) for f, s in files]
    marker = "_SUCCESS" if files and success else "_EMPTY" if not files and empty else None
    plan.markers = [remote.url(remote.marker_key(marker))] if marker else []
    if remove_source:
        plan.remove_source = [f for f, _ in files]
    return plan


def plan_download(remote, local, recursive, remove_source):
    plan = Plan()
    for top, dirs, names in os.walk(local):
        plan.clear += [(os.path.join(top, d) + "/", None) for d in dirs]
        plan.clear += [(os.path.join(top, n), None) for n in names]
    keys = remote.downloads(remote.listing(recursive), remote.sizes(remote.prefix))
    plan.copy = [(remote.url(k), remote.local_of(k, local, recursive), s) for k, s in keys]
    if remove_source:
        plan.remove_source = [remote.url(k) for k in remote.removed_after_download([k for k, _ in keys])]
    return plan


def refuse_replace(destination, what):
    raise Refused(f"{destination} is not empty: the transfer would remove {what} there; "
                  f"add --replace to replace it, or --dry-run to list what would change")


class Progress:
    """Files and bytes done, fed by the per-file workers of one storage object.

    On a terminal a progress bar (tqdm); elsewhere nothing until the summary line.
    """

    def __init__(self, verb, files=None, size=None, stream=None, show=None):
        self.verb = verb
        self.stream = stream or sys.stderr
        self.show = self.stream.isatty() if show is None else show
        self.total_files = files
        self.total_bytes = size
        self.files = 0
        self.bytes = 0
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.bar = None

    # -- feeding ------------------------------------------------------------------------------

    def wrap(self, obj, name, skip=()):
        """Counts each file that `obj.<name>` finishes; the storage classes call it through self."""
        worker = getattr(obj, name)
        upload = name.startswith("_upload")

        def counted(*args):
            # S3: (remote, local, retry_count); OSS: (ctx, key, local)
            local = args[1] if name.endswith("_i") else args[2]
            before = size_of(local) if upload and local not in skip else 0
            worker(*args)
            if local not in skip:
                self.done(before if upload else size_of(local))

        setattr(obj, name, counted)

    def set_total(self, files, size):
        with self.lock:
            self.total_files, self.total_bytes = files, size
            if self.show:
                self._new_bar()

    def done(self, nbytes):
        with self.lock:
            self.files += 1
            self.bytes += nbytes
            if self.bar is not None:
                self.bar.set_description_str(self.count_text(), refresh=False)
                self.bar.update(nbytes if self._by_bytes() else 1)

    # -- display ------------------------------------------------------------------------------

    def _by_bytes(self):
        return bool(self.total_bytes)


    def _new_bar(self):
        from tqdm import tqdm

        if self.bar is not None:
            self.bar.close()
        if self._by_bytes():
            kw = dict(total=self.total_bytes, initial=self.bytes, unit="B", unit_scale=True, unit_divisor=1024)
        else:
            kw = dict(total=self.total_files, initial=self.files, unit="file")
        self.bar = tqdm(desc=self.count_text(), file=self.stream, leave=True, dynamic_ncols=True,
                        mininterval=0.2, **kw)

    def _tick(self):
        # keeps elapsed time, rate and the last file's count moving between updates
        while not self.stopped.wait(0.5):
            with self.lock:
                if self.bar is not None:
                    self.bar.refresh()

    def __enter__(self):
        if self.show:
            with self.lock:
                if self.total_files is not None:  # a download's bar waits for its listing
                    self._new_bar()
            self.stopped = threading.Event()
            self.ticker = threading.Thread(target=self._tick, name="orvane-progress", daemon=True)
            self.ticker.start()
        return self

    def __exit__(self, *exc):
        if self.show:
            self.stopped.set()
            self.ticker.join()
        with self.lock:
            if self.bar is not None:
                self.bar.refresh()
                self.bar.close()
                self.bar = None

    def write(self, text):
        """A line above the bar (or on the stream when there is none)."""
        with self.lock:
            if self.bar is not None:
                self.bar.write(text, file=self.stream)
            else:
                print(text, file=self.stream, flush=True)

    def count_text(self):
        total = "?" if self.total_files is None else self.total_files
        return f"{self.files}/{total} files"

    def summary(self, where):
        took = time.monotonic() - self.start
        rate = self.bytes / took if took > 0 else 0
        return (f"{self.verb} {plural(self.files, 'file')} ({human(self.bytes)}) {where} "
                f"in {took:.1f} s, {human(rate)}/s")
