"""A loopback stand-in for the remote job-events service.

`JobServer` is a real threaded HTTP/1.1 server on 127.0.0.1 (keep-alive, one thread per
connection). It answers the four service paths and the upload addresses it hands out, from a
script that each test can change per path, and records every request it receives.

Typical use (the `job_server` fixture of tests/common_utils/conftest.py starts one per test and
points the setting ``vorn_api_url_base`` at it)::

    def test_something(job_server):
        job_server.script(BATCH, Answer(503), Answer(200))      # next two batch answers
        job_server.respond(END, status=500)                       # every end answer from now on
        job_server.respond(BATCH, lambda request: Answer(200 if len(request.json()["batch"]) < 3 else 400))
        ...
        start = job_server.requests(path=START)[0]
        assert start.headers["x-api-key"] == "key"
        assert start.json() == {"config": {...}}
        assert job_server.uploads()["file-1"] == b"...png bytes..."

Answers. For each path the server first takes the one-shot answers queued with `script` (in
order), then uses the standing answer set with `respond`. An answer is an `Answer` (status, JSON
body, delay in seconds before answering, extra headers) or a callable taking the `Request` and
returning one. Standing answers by default:

- POST /events/job/start: 200 {"job_id": "job-1", "report_url": "<url>/report/job-1"}
- POST /events/job/upload: 200 {"upload_url": "<url>/upload/<n>?signature=sig-<n>", "key": "file-<n>"}
  (n counts the upload-address requests from 1)
- POST /events/job/record/batch and POST /events/job/end: 200 {}
- PUT /upload/<n>: 200 with an empty body; the bytes are kept (see `uploads`)
- anything else: 404

Refusals and odd answers. `refuse_steps({5, 9}, status=400)` makes the batch path answer like
a service that refuses some entries: a batch holding a payload of one of those steps is answered
with `status`, any other batch with 200. An odd start answer is a scripted one, e.g.
``respond(START, Answer(200, {"job_id": 42, "report_url": "r"}))`` for a numeric job id, or
``Answer(200, raw=b"{not json")`` for a body that is no JSON.

Recording. `requests()` returns every `Request` received (method, path without the query,
query, headers with lower-case names, raw body bytes; `.json()` decodes the body; `status`, the
status it was answered with, once the answer is made), in the order in which the server finished
reading them; filter with `method=` and `path=`. A request is recorded before its answer is made
(and before the answer's delay), so a request that timed out on the client side is still
recorded. `accepted_steps()` lists the steps of every payload in a batch answered with success,
in arrival order.

`ExitHooks` stands in for the `atexit` module that the job client registers its `finish` with,
so that clients made in tests do not try to close their jobs when the test process exits; the
`job_exit_hooks` fixture installs one, and `run()` plays the interpreter's exit.
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

START = "/events/job/start"
UPLOAD = "/events/job/upload"
BATCH = "/events/job/record/batch"
END = "/events/job/end"
UPLOAD_PREFIX = "/upload/"


@dataclass
class Answer:
    """One scripted answer: status, JSON body (None: empty body), delay before answering, headers; `raw`, when
    given, is sent as the body instead, as it is, labelled as JSON."""

    status: int = 200
    body: Any = None
    delay: float = 0.0
    headers: dict[str, str] = field(default_factory=dict)
    raw: bytes | None = None


@dataclass
class Request:
    """One request as the server received it."""

    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes
    thread: str = ""
    status: int | None = None

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))


AnswerSpec = Answer | Callable[[Request], Answer]


class JobServer:
    """Threaded loopback HTTP server with scripted answers per path; see the module docstring."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._queued: dict[str, list[AnswerSpec]] = {}
        self._standing: dict[str, AnswerSpec] = {}
        self._uploads: dict[str, bytes] = {}
        self._upload_count = 0
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self._httpd.block_on_close = False
        self._thread: threading.Thread | None = None

    # -- life --

    @property
    def url(self) -> str:
        """The base address, e.g. http://127.0.0.1:54321 (no trailing slash)."""
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> JobServer:
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> JobServer:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- script --

    def respond(self, path: str, answer: AnswerSpec | None = None, **fields: Any) -> None:
        """Sets the standing answer of `path` (an Answer, a callable, or Answer's fields as keywords)."""
        with self._lock:
            self._standing[path] = answer if answer is not None else Answer(**fields)

    def refuse_steps(self, steps, status: int = 400) -> None:
        """Batches holding a payload of one of `steps` are answered with `status`; the others with 200."""
        refused = set(steps)

        def answer(request: Request) -> Answer:
            held = {p["step"] for p in request.json()["batch"]}
            return Answer(status, {"detail": "refused"}) if held & refused else Answer(200, {})

        self.respond(BATCH, answer)

    def script(self, path: str, *answers: AnswerSpec) -> None:
        """Queues one-shot answers for `path`, used in order before the standing answer."""
        with self._lock:
            self._queued.setdefault(path, []).extend(answers)

    # -- record --

    def requests(self, method: str | None = None, path: str | None = None) -> list[Request]:
        with self._lock:
            return [
                r for r in self._requests if (method is None or r.method == method) and (path is None or r.path == path)
            ]

    def bodies(self, path: str) -> list[Any]:
        """The decoded JSON bodies of the requests to `path`, in arrival order."""
        return [r.json() for r in self.requests(path=path)]

    def accepted_steps(self) -> list[Any]:
        """The steps of the payloads in batches answered with success, in arrival order."""
        return [
            p["step"]
            for r in self.requests(method="POST", path=BATCH)
            if r.status is not None and r.status < 300
            for p in r.json()["batch"]
        ]

    def uploads(self) -> dict[str, bytes]:
        """Key handed out by the upload-address answer -> bytes received by the PUT to its address."""
        with self._lock:
            return dict(self._uploads)

    def clear(self) -> None:
        with self._lock:
            self._requests.clear()

    # -- internals --

    def _default(self, request: Request) -> Answer:
        if request.method == "POST" and request.path == START:
            return Answer(200, {"job_id": "job-1", "report_url": f"{self.url}/report/job-1"})
        if request.method == "POST" and request.path == UPLOAD:
            with self._lock:
                self._upload_count += 1
                n = self._upload_count
            return Answer(200, {"upload_url": f"{self.url}{UPLOAD_PREFIX}{n}?signature=sig-{n}", "key": f"file-{n}"})
        if request.method == "POST" and request.path in (BATCH, END):
            return Answer(200, {})
        if request.method == "PUT" and request.path.startswith(UPLOAD_PREFIX):
            return Answer(200)
        return Answer(404, {"detail": "not found"})

    def _answer(self, request: Request) -> Answer:
        with self._lock:
            queued = self._queued.get(request.path)
            spec = queued.pop(0) if queued else self._standing.get(request.path)
        if spec is None:
            answer = self._default(request)
        elif callable(spec):
            answer = spec(request)
        else:
            answer = spec
        request.status = answer.status
        if request.method == "PUT" and request.path.startswith(UPLOAD_PREFIX) and answer.status < 300:
            with self._lock:
                self._uploads["file-" + request.path[len(UPLOAD_PREFIX) :]] = request.body
        return answer

    def _record(self, request: Request) -> None:
        with self._lock:
            self._requests.append(request)

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format, *args):  # noqa: A002 - quiet
                pass

            def _read_body(self) -> bytes:
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().strip().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return b"".join(chunks)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _handle(self) -> None:
                # The request target as sent (http.server folds a leading "//" in self.path).
                words = self.requestline.split()
                target = words[1] if len(words) >= 2 else self.path
                path, _, query = target.partition("?")
                request = Request(
                    method=self.command,
                    path=path,
                    query=query,
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=self._read_body(),
                    thread=threading.current_thread().name,
                )
                server._record(request)
                answer = server._answer(request)
                if answer.delay:
                    time.sleep(answer.delay)
                if answer.raw is not None:
                    payload = answer.raw
                else:
                    payload = b"" if answer.body is None else json.dumps(answer.body).encode("utf-8")
                try:
                    self.send_response(answer.status)
                    if answer.body is not None or answer.raw is not None:
                        self.send_header("Content-Type", "application/json")
                    for name, value in answer.headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    # The client gave up waiting (a time limit ran out).
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

        return Handler


class ExitHooks:
    """Records exit hooks instead of running them at interpreter exit; `run()` calls them (last first)."""

    def __init__(self) -> None:
        self.hooks: list[tuple] = []

    def register(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Callable[..., Any]:
        self.hooks.append((func, args, kwargs))
        return func

    def unregister(self, func: Callable[..., Any]) -> None:
        self.hooks = [h for h in self.hooks if h[0] != func]

    def targets(self) -> list[Callable[..., Any]]:
        return [h[0] for h in self.hooks]

    def run(self) -> None:
        for func, args, kwargs in reversed(list(self.hooks)):
            func(*args, **kwargs)
