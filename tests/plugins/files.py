"""Folders of files for transfers: made from a dict, read back into one."""

import pathlib


def make_tree(root, files):
    """Write {relative path: bytes or text} under root (created as needed); return root as a Path."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
    return root


def tree_of(root):
    """{relative path: bytes} of every file under root."""
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def text_tree_of(root):
    """{relative path: text} of every file under root."""
    return {rel: data.decode() for rel, data in tree_of(root).items()}
