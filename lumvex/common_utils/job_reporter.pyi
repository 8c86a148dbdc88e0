# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Client of the remote job-events service: VornLogger, and the LoggingError it raises.

A VornLogger opens one job per run, turns each logged step into entries on worker threads, uploads
the step's files, sends the entries in batches and closes the job; remote logging never stops a
run.
"""


import atexit as atexit
import concurrent as concurrent

import requests as requests
from requests.adapters import HTTPAdapter as HTTPAdapter
from urllib3.util.retry import Retry as Retry

from lumvex.common_utils import monitoring as monitoring
from lumvex.env import get_env_value as get_env_value

def print_log(message: str):
    """Writes an info line through the standard logging module (the root logger).

    Args:
        message (str): The line, written as it is (never %-expanded).

    Raises:
        TypeError: when message is not a str.
    """

NUMBER_PRIORITY: int

MAX_THREADS: int

BATCH_STEP_INTERVAL: int

REQUEST_TIMEOUT: tuple

class LoggingError(Exception):
    """Raised when logging to remote server fails."""
    def __init__(self, message: str, response: requests.models.Response): ...

class VornLogger:
    """Client of the remote job-events service: one job per run, fed step by step.

    Made with the access key, the organisation slug (or None) and the run configuration dictionary,
    it opens a job on the service at the named setting vorn_api_url_base and writes the report
    address as an info line. Each logged step is turned into entries on a pool of up to MAX_THREADS
    worker threads (its image files uploaded on the way) and the entries go out in batches, at step 1
    and every BATCH_STEP_INTERVAL steps; finish sends the rest and closes the job, and also runs when
    the interpreter exits. Remote logging never stops a run: a failure inside a worker, a batch the
    service refuses and a job it will not close each become one info line.

    A start the service refuses, or answers without a job (an answer that is no JSON, cannot be read
    or holds no job_id), finishes the client at once ("Failed with Failed to start job: ...", then
    "Finishing...") with the end message {"job_id": null, "error": true, "error_message":
    "Failed to start job: ..."}, so the service learns that the start failed; when the service
    refuses that end too, a later finish sends the same end again. A start that raises
    (the service cannot be reached) releases the client before its error leaves the constructor; the
    start's retries take about half a minute, and one line on stderr says when they begin. Neither
    tries anything at exit.

    Args:
        vorn_api_key (str): The access key, sent with every request to the service.
        vorn_org_slug (str or None): The organisation, sent with every request when given.
        config (dict): The run configuration, sent as it is with the start of the job (its values must
            be JSON-encodable).

    Raises:
        ValueError: when vorn_api_url_base is a plain http:// address of a host other than the
            loopback (the access key would travel in the clear).
    """
    def __init__(self, vorn_api_key, vorn_org_slug, config): ...
    def upload_file(self, iteration_step, file_path, content_type):
        """Uploads one file of a step and returns the key the service gave it.

        Asks the service for an upload address (named after the file and its type), then sends the
        file's bytes there with none of the service's headers.

        Args:
            iteration_step (int): The step the file belongs to.
            file_path (str): The file; its name after the last "/" is the name the service keeps.
            content_type (str): The record's content type, such as "IMAGE"; the file's extension is added
                ("IMAGE/png").

        Returns:
            The key of the uploaded file, as the service answered it.

        Raises:
            LoggingError: when the service gives no upload address or the upload is refused.
        """
    def set_user_context(self, user_id):
        """Sends the user id with every later request (header x-vorn-user-id) and tells monitoring.

        Args:
            user_id: The id, or None to send none.
        """
    def set_job_context(self, job_id):
        """Sends the job id with every later request (header x-vorn-job-id) and tells monitoring.

        Args:
            job_id: The id the service gave the job.
        """
    def create_request_session(self, vorn_api_key, vorn_org_slug=...):
        """Makes the HTTP session of the client: its headers, retries and connection pool.

        Every request carries the access key (x-api-key), the package version (x-lumvex-version) and,
        when given, the organisation slug (x-vorn-org-slug). Requests answered 405, 429 or 5xx are tried
        up to five times more, waiting longer each time.

        Args:
            vorn_api_key (str): The access key.
            vorn_org_slug (str, optional): The organisation; left out when falsy. Defaults to None.

        Returns:
            requests.Session: The session.
        """
    def upload_log_batch(self):
        """Sends every pending step entry to the service in one batch.

        A batch of several entries that the service refuses (a 4xx answer) is split in halves until the
        entries it accepts have gone out; an entry it then refuses on its own is dropped, with an info
        line naming its step. A refused batch of one entry, and a batch that fails otherwise (another
        error answer, a lost connection), stays pending for the next send.

        Raises:
            LoggingError: when the service refuses or fails the batch; its entries stay pending.
            requests.exceptions.RequestException: when the service cannot be reached; the entries stay
                pending.
        """
    def wait_for_completion(self):
        """Waits until every step handed to log so far has been processed by the workers.

        A failure of a step's task is not raised here: its info line has been written already.
        """
    def finish(self, error=..., error_message=...):
        """Sends the pending entries, stops the worker pool and closes the job on the service.

        Does nothing once the job is closed; it also runs when the interpreter exits. Entries the service
        refuses now are dropped with an info line, and a job it will not close is reported in one info
        line and left open for a later call.

        Args:
            error (bool, optional): Whether the run failed; sent with the close. Defaults to False. A
                client whose start failed closes with error true and that failure as its message unless
                error is true.
            error_message (str, optional): What failed, written as an info line and sent with the close.
                Defaults to None.

        Raises:
            requests.exceptions.RequestException: when the service cannot be reached.
        """
    def log_thread_callback(self, future):
        """Completion callback of a step's task: its failure becomes one info line.

        Args:
            future (concurrent.futures.Future): The finished task.
        """
    def log(self, step, data_log, file_log):
        """Hands one logged step to a worker thread and returns at once.

        The records are read later by the worker (see log_thread), so they must not change after the
        call. After finish the step is not sent, and an info line says so.

        Args:
            step (int): The step number.
            data_log (dict): The numbers record: name to a dictionary of numbers or a VornData.
            file_log (dict): The image-file record: name to a VornFile or a list of them.
        """
    def log_thread(self, step, data_log, file_log):
        """Turns one step into entries and queues them; run by a worker thread.

        A dictionary of numbers becomes a NUMBER entry, a VornData of content type IMAGE, STRING, NUMBER
        or VEGA gives its data, and each VornFile is uploaded (upload_file) and refers to its key. The
        step's entries join the pending queue as one payload (a step with no entry queues nothing), and
        at step 1 and every BATCH_STEP_INTERVAL steps the queue is sent (upload_log_batch).

        Args:
            step (int): The step number.
            data_log (dict): The numbers record.
            file_log (dict): The image-file record.
        """
