"""The remote job-events client against a loopback job service of the tests' own."""

import concurrent.futures
import gc
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import types
import weakref
from pathlib import Path

import pytest
import requests
from urllib3.util.retry import Retry

import lumvex
import lumvex.common_utils.console as console
import lumvex.common_utils.job_reporter as jr
from support.job_server import BATCH, END, START, UPLOAD, Answer

CONFIG = {"lr": 0.1, "objectives": ["logit"], "type": "prototype", "verbose": 1}
SERVICE_HEADERS = ("x-api-key", "x-lumvex-version", "x-vorn-org-slug", "x-vorn-user-id", "x-vorn-job-id")


class Data:
    """The fields the client reads of a numbers-record value (the run recorder's VornData)."""

    def __init__(self, content_type, data=None, priority=3):
        self.content_type = content_type
        if data is not None:
            self.data = data
        self.priority = priority


class File:
    """The fields the client reads of an image-file record (the run recorder's VornFile)."""

    def __init__(self, path, content_type="IMAGE", caption="", priority=1):
        self.path = path
        self.content_type = content_type
        self.caption = caption
        self.priority = priority


@pytest.fixture(autouse=True)
def _isolated(job_exit_hooks, job_fast_retry, caplog):
    caplog.set_level(logging.INFO)


@pytest.fixture
def hooks(job_exit_hooks):
    return job_exit_hooks


@pytest.fixture
def info(caplog):
    """The info lines written through the console, in order."""
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root"]


@pytest.fixture
def errors(info):
    """The lines written for failures inside workers, once at least `count` of them are there.

    A task's done-callback writes its line just after the task's future completes, so the line
    can come a moment after wait_for_completion() returns.
    """

    def lines(count=1):
        deadline = time.monotonic() + 5
        while True:
            found = [m for m in info() if m.startswith("Error logging to server: ")]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.005)

    return lines


@pytest.fixture
def make_client(job_server):
    made = []

    def make(key="key", slug="org", config=CONFIG):
        client = jr.VornLogger(key, slug, config)
        made.append(client)
        return client

    yield make
    for client in made:
        client.thread_pool.shutdown(wait=True)


@pytest.fixture
def images(tmp_path):
    """Three small files with distinct bytes under a vorn_files/ folder."""
    folder = tmp_path / "vorn_files"
    folder.mkdir()
    paths = []
    for i in range(3):
        p = folder / f"prototype_3_{i}_cat.png"
        p.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * (i + 1) + bytes([i]))
        paths.append(str(p))
    return paths


def steps_of(batch_body):
    return [p["step"] for p in batch_body["batch"]]


def sent_steps(server):
    return [steps_of(b) for b in server.bodies(BATCH)]


def log_and_wait(client, step, data_log, file_log=None):
    client.log(step, data_log, {} if file_log is None else file_log)
    client.wait_for_completion()


# ---- module surface ----


def test_module_names_and_constants(job_fast_retry):
    assert (jr.NUMBER_PRIORITY, jr.MAX_THREADS, jr.BATCH_STEP_INTERVAL) == (3, 100, 10)
    assert jr.print_log is console.log
    assert jr.HTTPAdapter is requests.adapters.HTTPAdapter
    assert jr.Retry is job_fast_retry and job_fast_retry.__base__ is Retry  # the tests' stand-in wraps urllib3's
    assert jr.__version__ == lumvex.__version__
    assert jr.concurrent.futures.ThreadPoolExecutor is not None
    assert jr.VornLogger.__bases__ == (object,)


def test_logging_error():
    response = requests.Response()
    response.status_code = 403
    err = jr.LoggingError("Failed to upload file", response)
    assert isinstance(err, Exception)
    assert err.args == ("Failed to upload file",)
    assert err.message == "Failed to upload file" and err.response is response
    assert str(err) == "Failed to upload file. Response: <Response [403]>"
    assert jr.LoggingError.__doc__ == "Raised when logging to remote server fails."
    for bad, got in [(None, "NoneType"), (b"x", "bytes")]:
        with pytest.raises(TypeError, match=rf"Argument 'message' has incorrect type \(expected str, got {got}\)"):
            jr.LoggingError(bad, response)


@pytest.mark.parametrize("slug, expected", [(None, None), ("", None), ("acme", "acme")])
def test_session_headers_retry_and_adapter(slug, expected):
    session = jr.VornLogger.create_request_session(None, "secret", slug)
    assert session.headers["x-api-key"] == "secret"
    assert session.headers["x-lumvex-version"] == lumvex.__version__
    assert session.headers.get("x-vorn-org-slug") == expected
    adapter = session.get_adapter("https://example.org/")
    assert session.get_adapter("http://example.org/") is adapter
    assert (adapter._pool_connections, adapter._pool_maxsize) == (100, 100)
    retry = adapter.max_retries
    assert (retry.total, retry.backoff_factor, retry.allowed_methods) == (5, 1, None)
    assert list(retry.status_forcelist) == [405, 429, 500, 502, 503, 504]


# ---- job start and end ----


def test_start_opens_the_job_and_later_requests_carry_its_id(make_client, job_server, info):
    client = make_client()
    start = job_server.requests(path=START)[0]
    assert start.method == "POST" and start.json() == {"config": CONFIG}
    assert start.headers["content-type"] == "application/json"
    assert start.headers["x-api-key"] == "key" and start.headers["x-vorn-org-slug"] == "org"
    assert start.headers["x-lumvex-version"] == lumvex.__version__
    assert "x-vorn-job-id" not in start.headers and "x-vorn-user-id" not in start.headers
    assert client.job_id == "job-1" and client.finished is False
    assert info() == [f"Run started. View the report at: {job_server.url}/report/job-1"]
    assert list(vars(client)) == [
        "base_url",
        "job_id",
        "user_id",
        "finished",
        "thread_pool",
        "futures",
        "batch_payloads",
        "batch_lock",
        "session",
    ]

    client.set_user_context("user-7")
    client.finish()
    end = job_server.requests(path=END)[0]
    assert end.json() == {"job_id": "job-1", "error": False, "error_message": None}
    assert end.headers["x-vorn-job-id"] == "job-1" and end.headers["x-vorn-user-id"] == "user-7"
    assert client.finished is True
    assert info()[-1] == "Finishing..."


def test_failed_start_closes_the_job_at_once(make_client, job_server, info, hooks):
    job_server.respond(START, status=401, body={"detail": "bad key"})
    client = make_client()
    assert client.finished is True and client.job_id is None
    assert info() == ["Failed with Failed to start job: <Response [401]>", "Finishing..."]
    # The end message tells the service that the start failed: no job id, "error" true.
    assert [r.path for r in job_server.requests()] == [START, END]
    (end,) = job_server.requests(path=END)
    assert end.json() == {"job_id": None, "error": True, "error_message": "Failed to start job: <Response [401]>"}
    assert "x-vorn-job-id" not in end.headers and end.headers["x-api-key"] == "key"
    # Nothing is left for the exit.
    assert hooks.targets() == []
    hooks.run()
    assert [r.path for r in job_server.requests()] == [START, END]

    # A finished client takes no more steps, and says so without stopping the run.
    assert client.log(3, {"loss": {"a": 1.0}}, {}) is None
    assert info()[-1] == "Remote logging has finished; step 3 was not sent."
    assert client.futures == []


@pytest.mark.parametrize("status", [403, 400, 501])
def test_a_refused_start_whose_end_is_refused_too_can_be_finished_again(job_server, hooks, info, status):
    job_server.respond(START, status=status)
    job_server.respond(END, status=400)
    client = jr.VornLogger("key", None, CONFIG)
    assert client.finished is False and client.job_id is None
    assert info() == [
        f"Failed with Failed to start job: <Response [{status}]>",
        "Finishing...",
        "Error logging to server: Failed to end job: <Response [400]>",
    ]
    assert job_server.bodies(END) == [
        {"job_id": None, "error": True, "error_message": f"Failed to start job: <Response [{status}]>"}
    ]
    # The caller may try again, and the service that takes the end still hears that the start failed; the exit
    # does not try (no job ever opened).
    job_server.respond(END, status=200)
    client.finish()
    assert client.finished is True
    failed = f"Failed to start job: <Response [{status}]>"
    assert job_server.bodies(END) == [{"job_id": None, "error": True, "error_message": failed}] * 2
    assert info()[3:] == [f"Failed with {failed}", "Finishing..."]
    hooks.run()
    assert hooks.targets() == [] and len(job_server.requests(path=END)) == 2
    assert [r.path for r in job_server.requests()].count(BATCH) == 0


def test_start_redirect_is_not_followed(make_client, job_server, info):
    job_server.script(START, Answer(302, headers={"Location": f"{job_server.url}/elsewhere"}))
    client = make_client()
    assert client.finished is True and client.job_id is None
    assert job_server.requests(path="/elsewhere") == []
    assert info()[0] == "Failed with Failed to start job: <Response [302]>"
    assert [b["job_id"] for b in job_server.bodies(END)] == [None]


def test_retries_of_the_start_are_said_on_stderr_once(make_client, job_server, capsys, info):
    # The service answers the start only at the third attempt: one line on stderr when the retries
    # begin, whatever the logging set-up; retried batches write none.
    job_server.script(START, Answer(503), Answer(502), Answer(200, {"job_id": "job-1", "report_url": "r"}))
    client = make_client()
    assert client.job_id == "job-1" and len(job_server.requests(path=START)) == 3
    assert capsys.readouterr().err.splitlines() == [
        "lumvex: the job service did not take the job start (status 503); retrying, which can take about half "
        "a minute before the run goes on"
    ]
    job_server.script(BATCH, Answer(503), Answer(200, {}))
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    assert len(job_server.requests(path=BATCH)) == 2 and capsys.readouterr().err == ""
    # A start answered at once writes nothing there.
    make_client()
    assert capsys.readouterr().err == ""


def stopped_server_url():
    """The address of a loopback port that nobody listens on any more."""
    from support.job_server import JobServer

    with JobServer() as server:
        url = server.url
    return url


@pytest.mark.parametrize(
    "start, error",
    [
        ("unreachable", requests.exceptions.ConnectionError),
        ("retries exhausted", requests.exceptions.RetryError),
        ("configuration that is no JSON", requests.exceptions.InvalidJSONError),
    ],
)
def test_a_start_that_raises_leaves_nothing_to_end(monkeypatch, job_server, hooks, info, start, error):
    config = CONFIG
    if start == "unreachable":
        monkeypatch.setenv("vorn_api_url_base", stopped_server_url())
    elif start == "retries exhausted":
        job_server.respond(START, status=503)
    else:
        config = {"lr": float("nan")}
    made = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    futures = types.SimpleNamespace(ThreadPoolExecutor=Pool, as_completed=concurrent.futures.as_completed)
    monkeypatch.setattr(jr, "concurrent", types.SimpleNamespace(futures=futures))
    with pytest.raises(error):
        jr.VornLogger("key", "org", config)
    assert hooks.targets() == [] and info() == []
    (pool,) = made
    assert pool._shutdown  # released at once, not left for the exit
    hooks.run()
    assert job_server.requests(path=END) == [] and info() == []


NO_JSON = "its answer is no JSON (JSONDecodeError: "


@pytest.mark.parametrize(
    "answer, why",
    [
        (Answer(200, {"report_url": "r"}), "its answer holds no job_id"),
        (Answer(200, {"job_id": None, "report_url": "r"}), "its answer holds no job_id"),
        (Answer(200, [{"job_id": "job-1"}]), "its answer holds no job_id"),
        (Answer(200, None), NO_JSON + "Expecting value: line 1 column 1 (char 0))"),
        (Answer(200, raw=b"<html>busy</html>"), NO_JSON + "Expecting value: line 1 column 1 (char 0))"),
        (Answer(201, raw=b'{"job_id": "job-1"'), NO_JSON),
        (Answer(200, raw=b"[" * 100_000 + b"]" * 100_000), "reading its answer raised RecursionError: "),
    ],
    ids=["no job_id", "null job_id", "a list", "empty", "html", "cut short", "nested past reading"],
)
def test_a_start_answered_without_a_job_is_a_failed_start(make_client, job_server, info, hooks, answer, why):
    job_server.respond(START, answer)
    client = make_client()
    # As after a refused start: one end message tells the service, and the client is finished.
    assert client.finished is True and client.job_id is None
    assert [r.path for r in job_server.requests()] == [START, END]
    (end,) = job_server.bodies(END)
    failed = f"Failed to start job: <Response [{answer.status}]>: "
    assert (end["job_id"], end["error"]) == (None, True)
    assert end["error_message"].startswith(failed + why), end["error_message"]
    assert info() == ["Failed with " + end["error_message"], "Finishing..."]
    assert hooks.targets() == []
    assert client.log(1, {"loss": {"a": 1.0}}, {}) is None and client.futures == []


def test_an_answer_without_a_report_address_still_closes_its_job_at_exit(job_server, hooks):
    job_server.respond(START, Answer(200, {"job_id": "job-9"}))
    with pytest.raises(KeyError):
        jr.VornLogger("key", "org", CONFIG)
    (finish,) = hooks.targets()  # the job opened: it is closed at exit
    hooks.run()
    assert job_server.bodies(END) == [{"job_id": "job-9", "error": False, "error_message": None}]
    assert finish.__self__.finished is True


EXIT_SCRIPT = """
import logging
import sys
import requests
import lumvex.common_utils.job_reporter as jr

class FastRetry(jr.Retry):
    def get_backoff_time(self):
        return 0.0

jr.Retry = FastRetry  # the start's retries, without their half minute of waits
logging.basicConfig(level=logging.INFO)
{make}
# Every request from here on, the interpreter's exit included, is written down.
real_request = requests.Session.request

def written_down(self, method, url, *args, **kwargs):
    print("request", method, url, flush=True)
    return real_request(self, method, url, *args, **kwargs)

requests.Session.request = written_down
jr.Retry = jr.Retry.__base__  # an exit-time attempt would wait again
print("made", flush=True)
"""

MAKE_CLIENT = """
try:
    jr.VornLogger("key", "org", {"a": 1})
except requests.exceptions.ConnectionError:
    pass
"""

MAKE_LOGGER = """
import numpy as np
import lumvex.common_utils.run_recorder as rr
sys.path.insert(0, {tests!r})
from support.configs import make_config

config = make_config(user={{"vorn_logging": True, "vorn_api_key": "key", "verbose": 1}})
logger = rr.Logger(config, np.eye(3)[[0]], [], [], None, None, "prototype")
logger.finish()
"""


@pytest.mark.parametrize("made_by", ["client", "run recorder"])
def test_an_unreachable_service_costs_nothing_at_exit(made_by, tmp_path):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    make = MAKE_CLIENT if made_by == "client" else MAKE_LOGGER.format(tests=tests)
    env = dict(os.environ, vorn_api_url_base=stopped_server_url())
    done = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT.format(make=make)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["made", ""]  # no request after the failed start
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr
    # One line on stderr when the start's retries begin, whatever the logging set-up.
    lines = [line for line in done.stderr.splitlines() if line.startswith("lumvex: ")]
    assert lines[0] == (
        "lumvex: the job service did not take the job start (NewConnectionError); retrying, "
        "which can take about half a minute before the run goes on"
    )
    if made_by == "run recorder":
        assert "Continuing without remote logging: the remote job did not start (ConnectionError: " in done.stderr
        # and one when remote logging is switched off, besides the info line.
        assert len(lines) == 2
        assert lines[1].startswith(
            "lumvex: Continuing without remote logging: the remote job did not start (ConnectionError: "
        )
    else:
        assert len(lines) == 1


def test_finish_states(make_client, job_server, info, hooks):
    client = make_client()
    job_server.respond(END, status=400)
    assert client.finish(error=True) is None
    assert client.finished is False
    assert info()[-3:] == [
        "Failed with None",
        "Finishing...",
        "Error logging to server: Failed to end job: <Response [400]>",
    ]
    assert job_server.bodies(END) == [{"job_id": "job-1", "error": True, "error_message": None}]

    job_server.respond(END, status=200)
    client.finish()
    assert client.finished is True and len(job_server.requests(path=END)) == 2

    before, lines = len(job_server.requests()), len(info())
    client.finish()
    hooks.run()
    assert len(job_server.requests()) == before and len(info()) == lines


def test_wait_for_completion(make_client, job_server, info):
    client = make_client()
    client.wait_for_completion()
    assert info()[-1] == "Waiting for logging to complete..."
    job_server.respond(BATCH, Answer(200, {}, delay=0.3))
    client.log(1, {"loss": {"a": 1.0}}, {})
    client.wait_for_completion()
    assert client.futures == [] and len(job_server.requests(path=BATCH)) == 1
    client.wait_for_completion()  # nothing left to wait for
    assert info()[-2:] == ["Waiting for logging to complete..."] * 2


# ---- safety ----


@pytest.mark.parametrize(
    "base",
    [
        "http://example.org",
        "http://10.0.0.8:8000",
        "HTTP://api.vorn.example/v1",
        "  http://127.0.0.1.example.org",
        "http:///events",
    ],
)
def test_plain_http_to_another_host_is_refused(monkeypatch, job_server, hooks, base):
    monkeypatch.setenv("vorn_api_url_base", base)
    with pytest.raises(ValueError, match="https://"):
        jr.VornLogger("key", "org", CONFIG)
    assert hooks.targets() == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "[::1]", "127.0.0.2"])
def test_plain_http_to_loopback_is_accepted(monkeypatch, job_server, hooks, host):
    port = job_server.url.rsplit(":", 1)[1]
    monkeypatch.setenv("vorn_api_url_base", f"http://{host}:{port}")
    if host == "127.0.0.1" or host == "localhost":
        client = jr.VornLogger("key", "org", CONFIG)
        client.finish()
        assert len(job_server.requests(path=END)) == 1
    else:
        # Accepted, then the connection fails as any would: the server listens on 127.0.0.1 only.
        with pytest.raises(requests.exceptions.ConnectionError):
            jr.VornLogger("key", "org", CONFIG)
        assert hooks.targets() == []  # no job opened: nothing to close at exit


def test_base_address_is_used_as_given(monkeypatch, job_server, make_client):
    monkeypatch.setenv("vorn_api_url_base", job_server.url + "/")
    job_server.respond("//events/job/start", Answer(200, {"job_id": "j", "report_url": "r"}))
    client = make_client()
    assert client.job_id == "j"
    assert [r.path for r in job_server.requests()] == ["//events/job/start"]


# ---- retries and time limits ----


@pytest.mark.parametrize("status, retried", [(503, True), (405, True), (429, True), (501, False), (400, False)])
def test_retry_statuses(make_client, job_server, status, retried):
    client = make_client()
    job_server.script(END, Answer(status))
    client.finish()  # a refused end is written down, not raised
    assert client.finished is retried
    assert len(job_server.requests(path=END)) == (2 if retried else 1)


def test_retries_then_success_for_start_batch_and_upload(make_client, job_server, images):
    job_server.script(START, Answer(503), Answer(502))
    job_server.script(BATCH, Answer(503))
    job_server.script("/upload/1", Answer(503), Answer(500))
    client = make_client()
    assert client.job_id == "job-1" and len(job_server.requests(path=START)) == 3
    log_and_wait(client, 1, {}, {"image": File(images[2])})
    puts = job_server.requests(method="PUT")
    assert len(puts) == 3 and all(p.body == Path(images[2]).read_bytes() for p in puts)
    assert sent_steps(job_server) == [[1], [1]]
    assert job_server.uploads() == {"file-1": Path(images[2]).read_bytes()}


def test_retries_exhausted_reach_the_caller(make_client, job_server):
    client = make_client()
    job_server.respond(END, status=503)
    with pytest.raises(requests.exceptions.RetryError):
        client.finish()
    assert len(job_server.requests(path=END)) == 6 and client.finished is False


def test_request_time_limit_fails_like_a_lost_connection(monkeypatch, make_client, job_server):
    client = make_client()
    monkeypatch.setattr(jr, "REQUEST_TIMEOUT", (1.0, 0.1))
    job_server.respond(END, Answer(200, {}, delay=0.5))
    with pytest.raises(requests.exceptions.ConnectionError, match="timed out"):
        client.finish()
    assert client.finished is False


# ---- step entries and batches ----


def test_entries_of_one_step(make_client, job_server, images):
    client = make_client()
    client.set_user_context("user-7")
    probs = {"cat": 0.75, "dog": 0.25}
    data_log = {
        "probs": probs,
        "table": Data("WANDB_TABLE"),
        "chart": Data("VEGA", data='{"mark": "tick"}'),
        "note": Data("STRING", data="hello", priority=5),
    }
    file_log = {
        "images": [File(images[0], caption="a"), File(images[1], caption="b"), File(images[2], caption="c")],
        "single": File(images[0], content_type="SVG", caption="s", priority=2),
    }
    log_and_wait(client, 1, data_log, file_log)

    (batch,) = job_server.bodies(BATCH)
    assert list(batch) == ["job_id", "batch"] and batch["job_id"] == "job-1"
    (payload,) = batch["batch"]
    assert list(payload) == ["step", "payload"] and payload["step"] == 1
    assert payload["payload"] == {
        "data": [
            {"name": "probs", "type": "NUMBER", "value": probs, "priority": 3},
            {"name": "chart", "type": "VEGA", "value": '{"mark": "tick"}', "priority": 3},
            {"name": "note", "type": "STRING", "value": "hello", "priority": 5},
            {"name": "images", "type": "IMAGE", "value": {"key": "file-1", "caption": "a"}, "priority": 1},
            {"name": "images", "type": "IMAGE", "value": {"key": "file-2", "caption": "b"}, "priority": 1},
            {"name": "images", "type": "IMAGE", "value": {"key": "file-3", "caption": "c"}, "priority": 1},
            {"name": "single", "type": "SVG", "value": {"key": "file-4", "caption": "s"}, "priority": 2},
        ]
    }
    assert [list(e) for e in payload["payload"]["data"]] == [["name", "type", "value", "priority"]] * 7

    asks = job_server.bodies(UPLOAD)
    assert asks[0] == {
        "job_id": "job-1",
        "step": 1,
        "entity_name": "prototype_3_0_cat.png",
        "content_type": "IMAGE/png",
    }
    assert [a["content_type"] for a in asks] == ["IMAGE/png"] * 3 + ["SVG/png"]
    expected = {f"file-{i + 1}": Path(p).read_bytes() for i, p in enumerate(images + images[:1])}
    assert job_server.uploads() == expected

    for put in job_server.requests(method="PUT"):
        assert put.query.startswith("signature=")
        assert not set(SERVICE_HEADERS) & set(put.headers)
        assert "content-type" not in put.headers
    for service in job_server.requests(method="POST")[1:]:
        assert service.headers["x-vorn-user-id"] == "user-7" and service.headers["x-api-key"] == "key"


@pytest.mark.parametrize(
    "path, entity, content_type",
    [
        ("plain.png", "plain.png", "IMAGE/png"),
        ("a/b/archive.tar.gz", "archive.tar.gz", "IMAGE/gz"),
        ("dir/noext", "noext", "IMAGE/noext"),
        ("dir\\win.png", "dir\\win.png", "IMAGE/png"),
    ],
)
def test_upload_names(make_client, job_server, in_tmp_dir, path, entity, content_type):
    client = make_client()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"bytes")
    assert client.upload_file(4, path, content_type="IMAGE") == "file-1"
    assert job_server.bodies(UPLOAD) == [
        {"job_id": "job-1", "step": 4, "entity_name": entity, "content_type": content_type}
    ]


def test_upload_refusals(make_client, job_server, images):
    client = make_client()
    job_server.script(UPLOAD, Answer(404))
    with pytest.raises(jr.LoggingError, match=r"^Failed to get upload URL\. Response: <Response \[404\]>$"):
        client.upload_file(1, images[0], "IMAGE")
    assert job_server.requests(method="PUT") == []
    job_server.script("/upload/1", Answer(403))
    with pytest.raises(jr.LoggingError, match=r"^Failed to upload file\. Response: <Response \[403\]>$"):
        client.upload_file(1, images[0], "IMAGE")


@pytest.mark.parametrize(
    "records",
    [
        ({}, {}),
        ({"table": Data("WANDB_TABLE")}, {}),
        ({}, {"images": []}),
    ],
    ids=["empty", "only-table", "empty-file-list"],
)
def test_steps_without_entries_queue_and_send_nothing(make_client, job_server, records):
    client = make_client()
    for step in (1, 10):
        log_and_wait(client, step, *records)
    assert client.batch_payloads == []
    assert job_server.requests(path=BATCH) == [] and job_server.requests(path=UPLOAD) == []
    client.finish()
    assert job_server.requests(path=BATCH) == []


def test_batches_go_out_at_step_one_and_every_tenth(make_client, job_server):
    client = make_client()
    for step in range(1, 13):
        log_and_wait(client, step, {"loss": {"a": float(step)}})
        assert len(job_server.requests(path=BATCH)) == (1 if step < 10 else 2)
    assert sent_steps(job_server) == [[1], list(range(2, 11))]
    assert [p["step"] for p in client.batch_payloads] == [11, 12]
    client.finish()
    assert sent_steps(job_server)[-1] == [11, 12]


def test_refused_batch_is_sent_again_with_the_next(make_client, job_server, errors):
    client = make_client()
    job_server.script(BATCH, Answer(400))
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    assert errors() == ["Error logging to server: Failed to upload batch log. Response: <Response [400]>"]
    assert [p["step"] for p in client.batch_payloads] == [1]
    for step in range(2, 11):
        log_and_wait(client, step, {"loss": {"a": 1.0}})
    assert sent_steps(job_server) == [[1], list(range(1, 11))]
    assert client.batch_payloads == []


def test_refused_batch_goes_back_behind_steps_queued_meanwhile(make_client, job_server):
    client = make_client()
    in_flight, release = threading.Event(), threading.Event()

    def slow_refusal(request):
        if steps_of(request.json()) == [20]:
            in_flight.set()
            release.wait(10)
            return Answer(400)
        return Answer(200, {})

    job_server.respond(BATCH, slow_refusal)
    client.log(20, {"loss": {"a": 20.0}}, {})
    assert in_flight.wait(10)
    client.log(21, {"loss": {"a": 21.0}}, {})
    deadline = time.monotonic() + 10  # step 21 queues while the batch of step 20 is under way
    while [p["step"] for p in client.batch_payloads] != [21] and time.monotonic() < deadline:
        time.sleep(0.005)
    release.set()
    client.wait_for_completion()
    assert [p["step"] for p in client.batch_payloads] == [21, 20]
    client.finish()
    assert sent_steps(job_server)[-1] == [21, 20]


def test_batch_transport_failure_keeps_the_payloads(make_client, job_server, errors):
    client = make_client()
    job_server.respond(BATCH, status=503)
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    (line,) = errors()
    assert line.startswith("Error logging to server: HTTPConnectionPool(")
    assert "too many 503 error responses" in line
    assert [p["step"] for p in client.batch_payloads] == [1]
    job_server.respond(BATCH, status=200)
    client.finish()
    assert steps_of(job_server.bodies(BATCH)[-1]) == [1]


def test_unencodable_batch_does_not_block_later_ones(make_client, job_server, errors):
    client = make_client()
    log_and_wait(client, 1, {"loss": {"a": float("nan")}})
    assert errors() == ["Error logging to server: Out of range float values are not JSON compliant"]
    assert job_server.requests(path=BATCH) == [] and client.batch_payloads == []
    for step in range(2, 11):
        log_and_wait(client, step, {"loss": {"a": 1.0}})
    assert sent_steps(job_server) == [list(range(2, 11))]


@pytest.mark.parametrize(
    "failure, line",
    [
        ("address", "Error logging to server: Failed to get upload URL. Response: <Response [404]>"),
        ("put", "Error logging to server: Failed to upload file. Response: <Response [403]>"),
        ("missing", "Error logging to server: [Errno 2] No such file or directory: '"),
        ("record", "Error logging to server: 'File' object has no attribute 'caption'"),
    ],
)
def test_failed_upload_drops_the_whole_step(make_client, job_server, images, errors, failure, line):
    client = make_client()
    log_and_wait(client, 9, {"loss": {"a": 9.0}})
    files = [File(images[0]), File(images[1]), File(images[2])]
    if failure == "address":
        job_server.script(
            UPLOAD, Answer(200, {"upload_url": f"{job_server.url}/upload/1", "key": "file-1"}), Answer(404)
        )
    elif failure == "put":
        job_server.script("/upload/2", Answer(403))
    elif failure == "missing":
        files[1] = File(images[1] + ".gone")
    else:
        del files[1].caption
    log_and_wait(client, 10, {"loss": {"a": 10.0}}, {"images": files})

    (written,) = errors()
    assert written == line + (images[1] + ".gone'" if failure == "missing" else "")
    assert len(job_server.requests(path=UPLOAD)) == 2  # the third file is never uploaded
    assert job_server.requests(path=BATCH) == []
    assert [p["step"] for p in client.batch_payloads] == [9]
    client.finish()
    assert sent_steps(job_server) == [[9]]
    assert "file-1" not in str(job_server.bodies(BATCH))


def test_error_lines_carry_no_query_strings(make_client, job_server, images, errors):
    client = make_client()
    job_server.respond("/upload/1", status=503)
    log_and_wait(client, 1, {}, {"image": File(images[0])})
    (line,) = errors()
    assert "/upload/1" in line and "signature" not in line and "sig-1" not in line


def test_bad_numbers_record_value_drops_the_step(make_client, job_server, errors):
    client = make_client()
    log_and_wait(client, 1, {"loss": [1.0, 2.0]})
    assert errors() == ["Error logging to server: 'list' object has no attribute 'content_type'"]
    assert job_server.requests(path=BATCH) == [] and client.batch_payloads == []


def test_finish_sends_what_tasks_queue_while_the_pool_shuts_down(make_client, job_server, images):
    client = make_client()
    job_server.respond(
        UPLOAD,
        lambda r: Answer(
            200,
            {"upload_url": f"{job_server.url}/upload/{r.json()['step']}", "key": f"file-{r.json()['step']}"},
            delay=0.3,
        ),
    )
    for step in range(2, 7):
        client.log(step, {"loss": {"a": 1.0}}, {"image": File(images[0])})
    client.finish()  # without waiting first, as the exit hook does
    assert sorted(s for b in sent_steps(job_server) for s in b) == [2, 3, 4, 5, 6]
    assert client.batch_payloads == []
    assert job_server.requests()[-1].path == END


def test_client_closes_its_job_at_interpreter_exit(job_server, images):
    script = textwrap.dedent(
        f"""
        import lumvex.common_utils.job_reporter as jr

        class File:
            path, content_type, caption, priority = {images[0]!r}, "IMAGE", "cap", 1

        client = jr.VornLogger("key", "org", {{"a": 1}})
        client.log(2, {{"loss": {{"a": 1.0}}}}, {{"image": File()}})
        client.log(3, {{"loss": {{"a": 1.0}}}}, {{}})
        """
    )
    env = dict(os.environ, vorn_api_url_base=job_server.url)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert sorted(s for b in sent_steps(job_server) for s in b) == [2, 3]
    assert job_server.bodies(END) == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert job_server.requests()[-1].path == END


# ---- refusals, odd answers, many threads ----


DROPPED = re.compile(r"Dropped the entries of steps? ([\d, ]+)\.$")


def dropped_steps(lines):
    return [int(s) for line in lines for m in [DROPPED.search(line)] if m for s in m.group(1).split(", ")]


def test_one_refused_entry_costs_only_its_own_step(make_client, job_server, errors):
    job_server.refuse_steps({5})
    client = make_client()
    for step in range(1, 24):
        log_and_wait(client, step, {"loss": {"a": float(step)}})
    client.finish()
    assert job_server.accepted_steps() == [s for s in range(1, 24) if s != 5]
    assert errors() == [
        "Error logging to server: Failed to upload batch log. Response: <Response [400]>. Dropped the entries of step 5."
    ]
    assert client.finished is True and len(job_server.requests(path=END)) == 1


def test_a_payload_refused_alone_goes_back_once_then_is_dropped(make_client, job_server, errors):
    job_server.refuse_steps({1}, status=422)
    client = make_client()
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    assert [p["step"] for p in client.batch_payloads] == [1]  # an answer can be passing: it is tried again
    for step in range(2, 11):
        log_and_wait(client, step, {"loss": {"a": 1.0}})
    assert job_server.accepted_steps() == list(range(2, 11)) and client.batch_payloads == []
    assert errors(2) == [
        "Error logging to server: Failed to upload batch log. Response: <Response [422]>",
        "Error logging to server: Failed to upload batch log. Response: <Response [422]>. Dropped the entries of step 1.",
    ]


@pytest.mark.parametrize(
    "refused, status, logged, lost",
    [({3, 4}, 400, [2, 3, 4, 5], [3, 4]), ({2}, 403, [2], [2]), ("all", 501, [2, 3], [2, 3])],
    ids=["two-of-four", "alone", "server-error"],
)
def test_finish_drops_what_the_service_refuses_and_still_closes_the_job(
    make_client, job_server, info, refused, status, logged, lost
):
    if refused == "all":
        job_server.respond(BATCH, status=status)
    else:
        job_server.refuse_steps(refused, status=status)
    client = make_client()
    for step in logged:
        log_and_wait(client, step, {"loss": {"a": 1.0}})
    assert client.finish() is None
    assert job_server.accepted_steps() == [s for s in logged if s not in lost]
    lines = [m for m in info() if m.startswith("Error logging to server: ")]
    assert len(lines) == 1 and dropped_steps(lines) == lost
    assert job_server.requests()[-1].path == END and client.finished is True
    assert client.batch_payloads == []


def test_refused_end_never_stops_the_run_and_the_exit_tries_again(make_client, job_server, hooks, info):
    client = make_client()
    job_server.respond(END, status=403)
    client.finish()
    assert info()[-1] == "Error logging to server: Failed to end job: <Response [403]>"
    assert client.finished is False and hooks.targets() == [client.finish]
    job_server.respond(END, status=200)
    hooks.run()
    assert client.finished is True and hooks.targets() == []
    assert len(job_server.requests(path=END)) == 2


def test_the_run_recorder_finishes_whatever_the_service_refuses(job_server, hooks, work_in_tmp):
    import numpy as np

    import lumvex.common_utils.run_recorder as rr
    from support.configs import make_config

    job_server.refuse_steps({1})
    job_server.respond(END, status=403)
    config = make_config(user={"vorn_logging": True, "vorn_api_key": "key", "verbose": 1})
    logger = rr.Logger(config, np.array([[1, 0, 0], [0, 1, 0]]), [], [], None, None, "prototype")
    logger.logging_fn(1, {"loss": {"a": 1.0}}, {})
    assert logger.finish() is None
    assert job_server.accepted_steps() == [] and len(job_server.requests(path=END)) == 1


@pytest.fixture
def work_in_tmp(in_tmp_dir, monkeypatch):
    monkeypatch.setenv("WANDB_DIR", str(in_tmp_dir))
    return in_tmp_dir


@pytest.mark.parametrize("job_id, header", [(42, "42"), (10**20, str(10**20)), (4.5, "4.5")])
def test_a_numeric_job_id_is_sent_as_text_in_headers(make_client, job_server, job_id, header):
    job_server.respond(START, Answer(200, {"job_id": job_id, "report_url": "r"}))
    client = make_client()
    client.set_user_context(7)
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    client.finish()
    assert client.job_id == job_id and client.finished is True
    later = job_server.requests(method="POST")[1:]
    assert [r.path for r in later] == [BATCH, END]
    assert all(r.headers["x-vorn-job-id"] == header and r.headers["x-vorn-user-id"] == "7" for r in later)
    assert [b["job_id"] for b in job_server.bodies(BATCH) + job_server.bodies(END)] == [job_id, job_id]


def test_finish_from_many_threads_closes_the_job_once(make_client, job_server):
    client = make_client()
    for step in (2, 3):
        log_and_wait(client, step, {"loss": {"a": 1.0}})
    job_server.respond(END, Answer(200, {}, delay=0.2))
    barrier = threading.Barrier(8)
    failures = []

    def finish():
        barrier.wait()
        try:
            client.finish()
        except Exception as e:  # noqa: BLE001 - every failure is a test failure
            failures.append(e)

    threads = [threading.Thread(target=finish) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert failures == []
    assert len(job_server.requests(path=END)) == 1 and job_server.accepted_steps() == [2, 3]
    assert client.finished is True


def test_futures_leave_the_list_as_they_complete(make_client, job_server):
    client = make_client()
    for step in range(2, 202):
        client.log(step, {"loss": {"a": 1.0}}, {})
    deadline = time.monotonic() + 10
    while client.futures and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.futures == []
    client.finish()
    assert sorted(job_server.accepted_steps()) == list(range(2, 202))


def test_a_finished_client_is_freed(job_server, hooks):
    client = jr.VornLogger("key", "org", CONFIG)
    log_and_wait(client, 1, {"loss": {"a": 1.0}})
    client.finish()
    assert hooks.targets() == []
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None


def test_a_finished_client_leaves_the_interpreters_exit_hooks(job_server):
    script = textwrap.dedent(
        """
        import gc, weakref
        import lumvex.common_utils.job_reporter as jr

        client = jr.VornLogger("key", "org", {"a": 1})
        client.finish()
        ref = weakref.ref(client)
        del client
        gc.collect()
        print("freed" if ref() is None else "kept")
        """
    )
    env = dict(os.environ, vorn_api_url_base=job_server.url)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["freed"]
    assert len(job_server.requests(path=END)) == 1  # and nothing more at exit


def test_many_threads_logging_against_refusals(make_client, job_server, info):
    refused = {17, 123, 250, 251}
    job_server.refuse_steps(refused)
    client = make_client()
    threads, per_thread = 8, 40

    def caller(t):
        for i in range(per_thread):
            step = t * per_thread + i + 1
            client.log(step, {"loss": {"a": float(step)}}, {})

    workers = [threading.Thread(target=caller, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    client.wait_for_completion()
    client.finish()
    every = range(1, threads * per_thread + 1)
    assert sorted(job_server.accepted_steps()) == [s for s in every if s not in refused]
    errors = [m for m in info() if m.startswith("Error logging to server: ")]
    assert sorted(dropped_steps(errors)) == sorted(refused)
    assert len(job_server.requests(path=END)) == 1 and client.futures == []


def test_wait_keeps_the_futures_of_steps_logged_meanwhile(make_client, job_server, images):
    client = make_client()
    job_server.script(BATCH, Answer(200, {}, delay=0.5))
    job_server.respond(UPLOAD, Answer(200, {"upload_url": f"{job_server.url}/upload/1", "key": "k"}, delay=3))
    client.log(1, {"loss": {"a": 1.0}}, {})
    later = threading.Timer(0.1, client.log, args=(2, {}, {"image": File(images[0])}))
    later.start()
    client.wait_for_completion()  # waits for step 1 only
    later.join()
    assert len(client.futures) == 1 and not client.futures[0].done()
    client.wait_for_completion()
    assert client.futures == []
