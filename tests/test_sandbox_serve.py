"""The server frame every stand-in shares: started as a program, stopped by a signal; restarted in process."""

import re
import signal
import socket

import pytest
import requests

from sandbox.k8s_server import K8sServer
from sandbox.oss_server import OssServer
from sandbox.presto_server import PrestoServer
from sandbox.query_server import QueryServer
from sandbox.s3_server import S3Server
from sandbox.taskservice import TaskService
from tests.plugins.programs import stand_in_program

PROGRAMS = ["sandbox.s3_server", "sandbox.oss_server", "sandbox.k8s_server", "sandbox.query_server",
            "sandbox.presto_server", "sandbox.taskservice"]


@pytest.mark.parametrize("module", PROGRAMS)
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_program_serves_until_signalled(module, stop):
    # started in the background: SIGINT inherited as ignored
    with stand_in_program(module, sigint=signal.SIG_IGN) as (proc, first_line):
        url = re.search(r"http://127\.0\.0\.1:\d+", first_line).group()
        assert requests.get(url + "/", timeout=5).status_code > 0
        proc.send_signal(stop)
        assert proc.wait(timeout=10) == 0
        with pytest.raises(requests.ConnectionError):
            requests.get(url + "/", timeout=5)


@pytest.mark.parametrize("make", [S3Server, OssServer, K8sServer, QueryServer, PrestoServer, TaskService])
def test_stop_releases_the_port_and_a_restart_keeps_it(make):
    server = make().start()
    port = server.port
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    server.stop()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    with server.start():
        assert server.port == port
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
