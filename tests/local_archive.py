"""A local HTTP archive for the data-directory tests, and a probe runner that
keeps standard error and takes its own environment.

The server listens on 127.0.0.1 in a thread of the test process, serves
hand-made responses per path (the query string is not part of the route) and
records every request (method and path, and in `log` the query string,
headers and body as well), so that a test can say exactly which requests the
code under test made.

`ProxyRecorder` stands where the real services would be reached: a process
that points its HTTPS proxy at it sees every CONNECT refused and recorded, so
a request that slips past the local server fails on the machine instead of
reaching the internet.
"""

from __future__ import annotations

import http.server
import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

from references import probe_path


@dataclass
class Route:
    body: bytes = b""
    status: int = 200
    # Extra headers; "Content-Length" here replaces the real length.
    headers: dict[str, str] = field(default_factory=dict)
    # Headers of a HEAD answer; None answers HEAD like GET without the body.
    head_headers: dict[str, str] | None = None
    head_status: int | None = None
    send_length: bool = True
    # Send the body in pieces of this size with a pause after each.
    trickle: tuple[int, float] | None = None
    # Stop after this many body bytes and close the connection.
    cut_after: int | None = None
    # Pause this long after the headers before any body byte.
    stall: float = 0.0
    # Pause this long before the status line.
    hold: float = 0.0


@dataclass
class Request:
    method: str
    path: str  # without the query string
    query: str  # raw, as sent
    headers: dict[str, str]  # names in lower case
    body: bytes


class _LoopbackServer:
    """An HTTP server on 127.0.0.1 in a thread of the test process."""

    def _serve(self, handler: type[http.server.BaseHTTPRequestHandler]) -> None:
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class LocalArchive(_LoopbackServer):
    def __init__(self) -> None:
        self.routes: dict[str, Route] = {}
        self.requests: list[tuple[str, str]] = []
        self.log: list[Request] = []
        self._lock = threading.Lock()
        archive = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args) -> None:  # keep pytest output clean
                pass

            def _answer(self, head: bool) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body_in = self.rfile.read(length) if length > 0 else b""
                parts = urlsplit(self.path)
                with archive._lock:
                    archive.requests.append(("HEAD" if head else "GET", self.path))
                    archive.log.append(Request(self.command, parts.path, parts.query,
                                               {k.lower(): v for k, v in self.headers.items()}, body_in))
                route = archive.routes.get(parts.path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if route.hold:
                    time.sleep(route.hold)
                status = route.head_status if head and route.head_status is not None else route.status
                headers = route.head_headers if head and route.head_headers is not None else route.headers
                self.send_response(status)
                if route.send_length and "Content-Length" not in headers and not (head and route.head_headers is not None):
                    self.send_header("Content-Length", str(len(route.body)))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                if head:
                    return
                self.wfile.flush()
                if route.stall:
                    time.sleep(route.stall)
                body = route.body if route.cut_after is None else route.body[: route.cut_after]
                try:
                    if route.trickle:
                        size, pause = route.trickle
                        for i in range(0, len(body), size):
                            self.wfile.write(body[i : i + size])
                            self.wfile.flush()
                            time.sleep(pause)
                    else:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                if route.cut_after is not None:
                    self.close_connection = True

            def _answer_unless_gone(self, head: bool) -> None:
                # A client that gave up (a time limit) closes before the answer.
                try:
                    self._answer(head)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            def do_GET(self) -> None:  # noqa: N802
                self._answer_unless_gone(head=False)

            def do_HEAD(self) -> None:  # noqa: N802
                self._answer_unless_gone(head=True)

        self._serve(Handler)

    def url(self, path: str) -> str:
        return self.base + path

    def take_requests(self) -> list[tuple[str, str]]:
        with self._lock:
            got, self.requests = self.requests, []
        return got

    def take_log(self) -> list[Request]:
        with self._lock:
            got, self.log = self.log, []
        return got


class ProxyRecorder(_LoopbackServer):
    """An HTTP proxy on 127.0.0.1 that refuses every request with 403 and
    records its target ("host:port" of a CONNECT)."""

    def __init__(self) -> None:
        self.seen: list[str] = []
        # Seconds to wait before refusing: a request that blocks its caller for a while.
        self.hold = 0.0
        self._lock = threading.Lock()
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args) -> None:
                pass

            def _refuse(self) -> None:
                with recorder._lock:
                    recorder.seen.append(self.path)
                if recorder.hold:
                    time.sleep(recorder.hold)
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.close_connection = True

            do_CONNECT = do_GET = do_POST = do_HEAD = _refuse  # noqa: N815

        self._serve(Handler)

    def take(self) -> list[str]:
        with self._lock:
            got, self.seen = self.seen, []
        return got


def probe_env(**overrides: str | bytes | None) -> dict:
    """The test process's environment with the proxy bypass for the local
    server and the given variables set (None removes one)."""
    env = dict(os.environb)
    env[b"no_proxy"] = b"127.0.0.1,::1"
    env[b"NO_PROXY"] = b"127.0.0.1,::1"
    for k, v in overrides.items():
        key = k.encode()
        if v is None:
            env.pop(key, None)
        else:
            env[key] = v if isinstance(v, bytes) else v.encode()
    return env


def run_data_probe(requests: list[list[str]], env: dict | None = None, timeout: float = 60.0) -> tuple[list[str], str]:
    """Runs the data probe on tab-separated requests; returns its answer lines
    and its standard error text."""
    exe = probe_path("data_probe")
    if not exe.exists():
        raise FileNotFoundError(f"probe {exe} is not built")
    text = "".join("\t".join(r) + "\n" for r in requests)
    out = subprocess.run([str(exe)], input=text.encode(), capture_output=True, timeout=timeout,
                         env=env if env is not None else probe_env(), check=True)
    answers = out.stdout.decode().splitlines()
    if len(answers) != len(requests):
        raise RuntimeError(f"data probe answered {len(answers)} lines for {len(requests)} requests: {out.stderr!r}")
    return answers, out.stderr.decode()


def query_env(recorder: ProxyRecorder, **overrides: str | bytes | None) -> dict:
    """`probe_env` with every proxy variable pointing at the recorder."""
    proxy = recorder.base
    return probe_env(https_proxy=proxy, HTTPS_PROXY=proxy, http_proxy=proxy, HTTP_PROXY=proxy, all_proxy=proxy,
                     ALL_PROXY=proxy, **overrides)


def run_query_probe(requests: list[dict], env: dict, cwd: str | None = None, umask: int = -1,
                    timeout: float = 60.0, probe: str = "query_probe") -> list[dict]:
    """Runs the query probe (or another of the same line protocol) on JSON
    requests; returns its JSON answers."""
    exe = probe_path(probe)
    if not exe.exists():
        raise FileNotFoundError(f"probe {exe} is not built")
    text = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([str(exe)], input=text.encode(), capture_output=True, timeout=timeout, env=env, cwd=cwd,
                         umask=umask, check=True)
    answers = [json.loads(line) for line in out.stdout.decode().splitlines()]
    if len(answers) != len(requests):
        raise RuntimeError(f"query probe answered {len(answers)} lines for {len(requests)} requests: {out.stderr!r}")
    return answers


# The policy line that lets the probe talk plain HTTP to the loopback server,
# with short limits so that a stalled server fails within seconds.
LOCAL_POLICY = ["policy", "5", "1000", "2", "1"]
