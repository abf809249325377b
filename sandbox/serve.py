"""The frame every stand-in server shares.

``Served`` starts a server on a loopback port (0: any free one) in a thread of its own and
stops it cleanly: serving ended, socket closed, port released.  A subclass builds the bound
server in ``_server()``; ``LoopbackHTTPServer`` is the threaded HTTP server most of them use.

``serve(server, announce)`` is the body of every ``python -m sandbox.<name>``: it starts the
server, prints the lines ``announce(server)`` gives, serves until Ctrl-C (SIGINT) or SIGTERM,
then stops it and returns, so that the program exits 0.
"""

from __future__ import annotations

import signal
import socket
import socketserver
import threading
from http.server import ThreadingHTTPServer
from typing import Callable, Iterable

LOOPBACK = "127.0.0.1"
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


class LoopbackHTTPServer(ThreadingHTTPServer):
    """Threaded HTTP server that keeps its open connections, so that a stop can end kept-alive ones."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, address, handler):
        self._conns: set = set()
        self._conns_lock = threading.Lock()
        super().__init__(address, handler)

    def server_bind(self):
        # skip the name lookup of HTTPServer.server_bind
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        with self._conns_lock:
            self._conns.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._conns_lock:
            self._conns.discard(request)
        super().shutdown_request(request)

    def close_connections(self) -> None:
        with self._conns_lock:
            conns, self._conns = list(self._conns), set()
        for sock in conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Served:
    """Start/stop of a server on a loopback port, served from a daemon thread.

    ``port`` is the bound port while running (and after a stop, so that a restart keeps the
    address), the port asked for before the first start.  ``_stopping`` is set while stopping,
    for handlers that wait or stream.
    """

    scheme = "http"
    end_connections_on_stop = False  # also cut kept-alive client connections on stop

    def __init__(self, host: str = LOOPBACK, port: int = 0):
        self.host = host
        self._port = port
        self._httpd = None
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()

    def _server(self):
        """The bound server (a socketserver.BaseServer) to run."""
        raise NotImplementedError

    def _stopped(self) -> None:
        """Called once the server is closed."""

    @property
    def port(self) -> int:
        return self._httpd.server_address[1] if self._httpd is not None else self._port

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    def start(self):
        if self._httpd is not None:
            return self
        self._stopping.clear()
        self._httpd = self._server()
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"{type(self).__name__}:{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        httpd, thread = self._httpd, self._thread
        if httpd is None:
            return
        self._port = httpd.server_address[1]
        self._httpd = self._thread = None
        self._stopping.set()
        httpd.shutdown()
        httpd.server_close()
        if self.end_connections_on_stop:
            httpd.close_connections()
        thread.join(5)
        self._stopped()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def serve(server: Served, announce: Callable[[Served], Iterable[str]]) -> None:
    """Run ``server`` until SIGINT or SIGTERM, printing ``announce(server)`` once it listens."""
    # A start in the background inherits SIGINT as ignored: take it back. Blocked from here on
    # (the server's threads inherit the mask), a stop signal stays pending until sigwait takes
    # it, however early it comes after the lines are printed.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        with server:
            for line in announce(server):
                print(line, flush=True)
            signal.sigwait(STOP_SIGNALS)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)  # a second Ctrl-C cuts the stop short
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
