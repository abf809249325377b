"""Fixtures for the OSS stand-in.

``oss_server``: the running server, emptied before each test: one bucket
(``oss_server.bucket``), credentials ``oss_server.access_key_id`` /
``oss_server.access_key_secret``, endpoint ``oss_server.url``, no faults, empty log.
``oss_bucket``: an ``oss2.Bucket`` on that bucket.
``oss_disk_server``: a server of its own that keeps object bodies in a temp folder.
Build further clients with ``oss_server.client_bucket(...)``.
"""
import pytest

from sandbox.oss_server import OssServer


@pytest.fixture(scope="session")
def _oss_server_session():
    with OssServer() as server:
        yield server


@pytest.fixture
def oss_server(_oss_server_session):
    _oss_server_session.reset()
    yield _oss_server_session
    _oss_server_session.clear_faults()


@pytest.fixture
def oss_bucket(oss_server):
    return oss_server.client_bucket()


@pytest.fixture
def oss_disk_server(tmp_path):
    with OssServer(storage_dir=tmp_path / "oss-store") as server:
        yield server
