"""The job client under hostile arguments, records, answers and attributes.

Each child interpreter runs its own loopback job service; clients register their exit hook
with a stand-in registry, so that the child's exit does not try to close their jobs.
"""

from robustness.harness import Case, check_table

SETUP = """
import os, tempfile, types, threading
import requests
import lumvex.common_utils.job_reporter as jr
from support.job_server import BATCH, END, START, Answer, ExitHooks, JobServer
from robustness.hostile import *

server = JobServer().start()
os.environ["vorn_api_url_base"] = server.url
jr.atexit = ExitHooks()
lines = []
jr.print_log = lines.append

class FastRetry(jr.Retry):
    def get_backoff_time(self):
        return 0.0

jr.Retry = FastRetry

folder = tempfile.mkdtemp()
IMAGE = os.path.join(folder, "prototype_1_0_cat.png")
with open(IMAGE, "wb") as f:
    f.write(b"png bytes")

def fresh():
    server.respond(START, Answer(200, {"job_id": "job-1", "report_url": "r"}))
    server.respond(BATCH, Answer(200, {}))
    server.respond(END, Answer(200, {}))
    return jr.VornLogger("key", "org", {"a": 1})

def started_with(body):
    server.respond(START, Answer(200, body))
    return jr.VornLogger("key", "org", {})

class File:
    def __init__(self, path=IMAGE, content_type="IMAGE", caption="", priority=1):
        self.path, self.content_type, self.caption, self.priority = path, content_type, caption, priority

class Data:
    def __init__(self, content_type, data="x", priority=3):
        self.content_type, self.data, self.priority = content_type, data, priority

class ThreeItems(dict):
    def items(self):
        return [(1, 2, 3)]

class Answered:
    # a session whose every request is answered with this response
    def __init__(self, **fields):
        self.response = types.SimpleNamespace(**fields)
    def post(self, *args, **kwargs):
        return self.response
    put = post
    def close(self):
        pass

class Result:
    def __init__(self, error):
        self.error = error
    def result(self):
        raise self.error

def queued(client, *payloads):
    client.batch_payloads.extend(payloads)

def payload(step):
    return {"step": step, "payload": {"data": [{"name": "n", "type": "NUMBER", "value": {"a": 1}, "priority": 3}]}}
"""

ANY = None

CASES = [
    # LoggingError
    Case("error: surrogate message", "str(jr.LoggingError(SURROGATE, None))", returns="ok"),
    Case("error: huge message", "jr.LoggingError(HUGE, None)", raises=("TypeError",)),
    Case("error: response whose str raises", "str(jr.LoggingError('m', RaisingStr()))", raises=("RuntimeError",)),
    Case("error: no arguments", "jr.LoggingError()", raises=("TypeError",)),
    # constructor and session
    Case("client: surrogate key", "jr.VornLogger(SURROGATE, 'org', {})", raises=("UnicodeEncodeError",)),
    Case("client: huge key", "jr.VornLogger(HUGE, 'org', {})", raises=("InvalidHeader",)),
    Case("client: slug whose truth raises", "jr.VornLogger('k', RaisingBool(), {})", raises=("RuntimeError",)),
    Case(
        "client: deeply nested configuration", "jr.VornLogger('k', 'o', {'x': deep_list()})", raises=("RecursionError",)
    ),
    Case("client: nan in the configuration", "jr.VornLogger('k', 'o', {'x': NAN})", raises=("InvalidJSONError",)),
    Case(
        "client: base address that is no text",
        "os.environ['vorn_api_url_base'] = SURROGATE\n"
        "try:\n    jr.VornLogger('k', 'o', {})\nfinally:\n    os.environ['vorn_api_url_base'] = server.url",
        raises=ANY,
    ),
    # a start answered without a job is a failed start: one end message says so, nothing is left for the exit
    Case(
        "client: start answer that is a list",
        "c = started_with([1, 2])\nassert c.finished and c.job_id is None and server.bodies(END)[-1]['error']",
        returns="ok",
    ),
    Case(
        "client: start answer without an id",
        "c = started_with({'report_url': 'r'})\nassert c.finished and c.job_id is None",
        returns="ok",
    ),
    Case(
        "client: start answer whose id is null",
        "c = started_with({'job_id': None, 'report_url': 'r'})\nassert c.finished and c.job_id is None",
        returns="ok",
    ),
    Case(
        "client: start answer of bytes that are no text",
        "server.respond(START, Answer(200, raw=bytes(range(256)) * 4))\nc = jr.VornLogger('k', 'o', {})\n"
        "assert c.finished and 'no JSON' in server.bodies(END)[-1]['error_message']",
        returns="ok",
    ),
    Case(
        "client: start answer nested past reading",
        "server.respond(START, Answer(200, raw=b'[' * 200_000 + b']' * 200_000))\nc = jr.VornLogger('k', 'o', {})\n"
        "assert c.finished and 'RecursionError' in server.bodies(END)[-1]['error_message']",
        returns="ok",
    ),
    Case(
        "client: start answer without an id, end refused, finished again",
        "server.respond(END, Answer(400))\nc = started_with({})\nserver.respond(END, Answer(200, {}))\n"
        "c.finish()\nfirst, again = server.bodies(END)[-2:]\nassert first == again and again['error']",
        returns="ok",
    ),
    Case(
        "client: start that raises keeps no exit hook",
        "before = len(jr.atexit.hooks)\ntry:\n"
        "    jr.VornLogger('k', 'o', {'x': NAN})\nexcept requests.exceptions.InvalidJSONError:\n    pass\n"
        "assert len(jr.atexit.hooks) == before",
        returns="ok",
    ),
    Case(
        "client: refused start keeps no exit hook",
        "before = len(jr.atexit.hooks)\nserver.respond(START, status=401)\n"
        "c = jr.VornLogger('k', 'o', {})\nassert c.finished and len(jr.atexit.hooks) == before",
        returns="ok",
    ),
    Case(
        "client: numeric job id",
        "c = started_with({'job_id': HUGE, 'report_url': 'r'})\nc.log(1, {'n': {'a': 1}}, {})\n"
        "c.wait_for_completion()\nc.finish()\nassert c.finished",
        returns="ok",
    ),
    Case(
        "client: job id that is a mapping",
        "c = started_with({'job_id': {'a': [1]}, 'report_url': 'r'})\nc.finish()",
        returns="ok",
    ),
    Case(
        "client: surrogate job id",
        "c = started_with({'job_id': SURROGATE, 'report_url': 'r'})\nc.finish()",
        raises=("UnicodeEncodeError",),
    ),
    Case(
        "session: slug whose truth raises",
        "jr.VornLogger.create_request_session(None, 'k', RaisingBool())",
        raises=("RuntimeError",),
    ),
    # the retry policy that says on stderr when the start's retries begin
    Case(
        "session: retry policy replaced by a function",
        "real = jr.Retry\njr.Retry = lambda **k: None\ntry:\n"
        "    jr.VornLogger.create_request_session(None, 'k', 'o')\nfinally:\n    jr.Retry = real",
        raises=("TypeError",),
    ),
    Case(
        "session: retry policy whose increment raises",
        "real = jr.Retry\n"
        "class Refusing(real):\n    def increment(self, *a, **k):\n        raise RuntimeError('no retry')\n"
        "jr.Retry = Refusing\ntry:\n    server.script(START, Answer(503), Answer(200, {'job_id': 'j', 'report_url': 'r'}))\n"
        "    jr.VornLogger('k', 'o', {})\nfinally:\n    jr.Retry = real",
        raises=("RuntimeError",),
    ),
    Case(
        "session: retries of the start with stderr gone",
        "import sys\nreal, sys.stderr = sys.stderr, None\ntry:\n"
        "    server.script(START, Answer(503), Answer(200, {'job_id': 'j', 'report_url': 'r'}))\n"
        "    c = jr.VornLogger('k', 'o', {})\nfinally:\n    sys.stderr = real\nassert c.job_id == 'j'",
        returns="ok",
    ),
    Case(
        "session: increment with a response that is none",
        "r = jr.VornLogger.create_request_session(None, 'k', 'o').get_adapter('https://x/').max_retries\n"
        "r.increment('POST', '/events/job/start', response=RaisingStr())",
        raises=("AttributeError",),
    ),
    Case(
        "session: increment of a start address with a surrogate",
        "r = jr.VornLogger.create_request_session(None, 'k', 'o').get_adapter('https://x/').max_retries\n"
        "assert len(r.increment('POST', SURROGATE + '/events/job/start', error=ValueError()).history) == 1",
        returns="ok",
    ),
    Case(
        "session: increment with a url that is no text",
        "r = jr.VornLogger.create_request_session(None, 'k', 'o').get_adapter('https://x/').max_retries\n"
        "r.increment('POST', HUGE, error=ValueError())",
        returns="ok",
    ),
    # context setters
    Case("context: huge user id", "fresh().set_user_context(HUGE)", returns="ok"),
    Case("context: job id whose text raises", "fresh().set_job_context(RaisingStr())", raises=("RuntimeError",)),
    Case(
        "context: index that lies",
        "c = fresh()\nc.set_job_context(LyingIndex(HUGE))\nc.finish()",
        raises=("TypeError",),
    ),
    # log and the step task
    Case("log: huge step", "c = fresh()\nc.log(HUGE, {'n': {'a': 1}}, {})\nc.wait_for_completion()", returns="ok"),
    Case(
        "log: step whose == raises",
        "c = fresh()\nc.log(RaisingEq(), {'n': {'a': 1}}, {})\nc.wait_for_completion()",
        returns="ok",
    ),
    Case(
        "log: index that lies",
        "c = fresh()\nc.log(LyingIndex(HUGE), {'n': {'a': 1}}, {})\nc.wait_for_completion()",
        returns="ok",
    ),
    Case(
        "task: content type whose == raises",
        "fresh().log_thread(1, {'x': Data(RaisingEq())}, {})",
        raises=("RuntimeError",),
    ),
    Case("task: items of three", "fresh().log_thread(1, ThreeItems(), {})", raises=("ValueError",)),
    Case("task: records that are no mappings", "fresh().log_thread(1, HUGE, SURROGATE)", raises=("AttributeError",)),
    Case(
        "task: file list whose iteration raises",
        "fresh().log_thread(1, {}, {'img': RaisingIter([File()])})",
        raises=("RuntimeError",),
    ),
    Case(
        "task: file list that empties itself",
        "fresh().log_thread(1, {}, {'img': ShrinkingList([File(), File()])})",
        returns="ok",
    ),
    Case(
        "task: file list that lies about its length",
        "fresh().log_thread(1, {}, {'img': LyingLen([File()], claimed=HUGE)})",
        returns="ok",
    ),
    Case("task: nan number", "fresh().log_thread(1, {'n': {'a': NAN}}, {})", raises=("ValueError",)),
    Case(
        "task: deeply nested number record",
        "fresh().log_thread(1, {'n': {'a': deep_list()}}, {})",
        raises=("RecursionError",),
    ),
    Case(
        "task: surrogate names and data",
        "fresh().log_thread(1, {SURROGATE: Data('STRING', SURROGATE)}, {})",
        returns="ok",
    ),
    Case(
        "task: chart data that cannot be encoded",
        "fresh().log_thread(1, {'c': Data('VEGA', {1, 2})}, {})",
        raises=("TypeError",),
    ),
    # uploads
    Case("upload: surrogate path", "fresh().upload_file(1, SURROGATE, 'IMAGE')", raises=("FileNotFoundError",)),
    Case("upload: huge path", "fresh().upload_file(1, HUGE, 'IMAGE')", raises=("AttributeError",)),
    Case(
        "upload: content type whose text raises",
        "fresh().upload_file(1, IMAGE, RaisingStr())",
        raises=("RuntimeError",),
    ),
    Case(
        "upload: answer that is a list",
        "c = fresh()\nc.session = Answered(ok=True, status_code=200, json=lambda: [1])\n"
        "c.upload_file(1, IMAGE, 'IMAGE')",
        raises=("TypeError",),
    ),
    Case(
        "upload: error class replaced by no exception",
        "c = fresh()\nreal = jr.LoggingError\n"
        "jr.LoggingError = lambda *a: 5\nc.session = Answered(ok=False, status_code=500)\n"
        "try:\n    c.upload_file(1, IMAGE, 'IMAGE')\nfinally:\n    jr.LoggingError = real",
        raises=("TypeError",),
    ),
    # callback and futures
    Case("callback: not a future", "fresh().log_thread_callback(HUGE)", returns="ok"),
    Case(
        "callback: future that raises an interrupt",
        "fresh().log_thread_callback(Result(KeyboardInterrupt()))",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "callback: futures replaced by text",
        "c = fresh()\nc.futures = SURROGATE\nc.log_thread_callback(Result(ValueError()))",
        raises=("AttributeError",),
    ),
    Case(
        "wait: futures that lie about their length",
        "c = fresh()\nc.futures = LyingLen(claimed=HUGE)\nc.wait_for_completion()",
        raises=("OverflowError",),
    ),
    Case(
        "wait: futures that claim to be empty",
        "c = fresh()\nc.futures = LyingLen(claimed=0)\nc.log(2, {}, {})\n"
        "c.futures.extend(c.futures)\nc.wait_for_completion()",
        returns="ok",
    ),
    Case(
        "wait: futures that are no futures",
        "c = fresh()\nc.futures = [HUGE]\nc.wait_for_completion()",
        raises=("AttributeError",),
    ),
    # the queue and batch sends
    Case(
        "batch: queue that lies about its length",
        "c = fresh()\nc.batch_payloads = LyingLen(claimed=HUGE)\nc.upload_log_batch()",
        raises=("OverflowError",),
    ),
    Case(
        "batch: queue that claims to be empty",
        "c = fresh()\nc.batch_payloads = LyingLen([payload(1)], claimed=0)\n"
        "c.upload_log_batch()\nassert server.accepted_steps()[-1:] == [1]",
        returns="ok",
    ),
    Case(
        "batch: queue whose iteration raises",
        "c = fresh()\nc.batch_payloads = RaisingIter([payload(1)])\nc.upload_log_batch()",
        raises=("RuntimeError",),
    ),
    Case("batch: junk payload", "c = fresh()\nqueued(c, object())\nc.upload_log_batch()", raises=("TypeError",)),
    Case(
        "batch: refused junk payloads",
        "c = fresh()\nserver.respond(BATCH, status=400)\nqueued(c, 1, 2)\nc.upload_log_batch()",
        raises=("TypeError",),
    ),
    Case(
        "batch: refused payloads with odd steps",
        "c = fresh()\nserver.respond(BATCH, status=400)\n"
        "queued(c, payload(SURROGATE), payload(HUGE), payload(None))\nc.upload_log_batch()\nassert c.batch_payloads == []",
        returns="ok",
    ),
    Case(
        "batch: status code that is huge",
        "c = fresh()\nqueued(c, payload(1))\nc.session = Answered(ok=True, status_code=HUGE)\nc.upload_log_batch()",
        raises=("OverflowError",),
    ),
    Case(
        "batch: status code whose index raises",
        "c = fresh()\nqueued(c, payload(1))\n"
        "c.session = Answered(ok=False, status_code=LyingIndex(RuntimeError('no')))\nc.upload_log_batch()",
        raises=("RuntimeError",),
    ),
    Case(
        "batch: status code that is text",
        "c = fresh()\nqueued(c, payload(1), payload(2))\n"
        "c.session = Answered(ok=False, status_code='400')\nc.upload_log_batch()",
        raises=("TypeError",),
    ),
    Case("batch: lock that is no lock", "c = fresh()\nc.batch_lock = HUGE\nc.upload_log_batch()", raises=ANY),
    Case(
        "batch: a thousand refused one by one",
        "c = fresh()\nserver.respond(BATCH, status=400)\n"
        "queued(c, *[payload(i) for i in range(1000)])\nc.finish()\nassert c.finished and c.batch_payloads == []",
        returns="ok",
    ),
    # finish
    Case(
        "finish: error flag whose truth raises",
        "c = fresh()\nc.finish(error=RaisingBool())",
        raises=("RuntimeError",),
        check=None,
    ),
    Case(
        "finish: a failed finish can be repeated",
        "c = fresh()\ntry:\n    c.finish(error=RaisingBool())\n"
        "except RuntimeError:\n    pass\nassert c.finished is False\nc.finish()\nassert c.finished is True",
        returns="ok",
    ),
    Case("finish: surrogate message", "c = fresh()\nc.finish(True, SURROGATE)", returns="ok"),
    Case("finish: message whose text raises", "c = fresh()\nc.finish(True, RaisingStr())", raises=("RuntimeError",)),
    Case(
        "finish: flag that is no flag", "c = fresh()\nc.finished = RaisingBool()\nc.finish()", raises=("RuntimeError",)
    ),
    Case(
        "finish: from many threads at once",
        "c = fresh()\nts = [threading.Thread(target=c.finish) for _ in range(16)]\n"
        "[t.start() for t in ts]\n[t.join() for t in ts]\nassert c.finished",
        returns="ok",
    ),
]


def test_job_client_survives_hostile_use():
    check_table(SETUP, CASES)
