"""Fixtures for the analytics query stand-ins."""

import pytest

from sandbox.presto_server import PrestoServer
from sandbox.query_server import QueryServer


@pytest.fixture
def query_server():
    """JSON-lines query endpoint; post to ``query_server.query_uri`` with ``query_server.token``."""
    with QueryServer() as server:
        yield server


@pytest.fixture
def presto_server():
    """Presto-protocol server; ``presto_server.conn_info`` is ``[host, port]``."""
    with PrestoServer() as server:
        yield server
