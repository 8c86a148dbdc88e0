import pytest

from support.job_server import ExitHooks, JobServer


@pytest.fixture
def job_server(monkeypatch):
    """A running loopback job-events service; the setting vorn_api_url_base points at it."""
    with JobServer() as server:
        monkeypatch.setenv("vorn_api_url_base", server.url)
        yield server


@pytest.fixture
def job_exit_hooks(monkeypatch):
    """Job clients register their exit hook here instead of with the interpreter."""
    import lumvex.common_utils.job_reporter as job_reporter

    hooks = ExitHooks()
    monkeypatch.setattr(job_reporter, "atexit", hooks)
    return hooks


@pytest.fixture
def job_fast_retry(monkeypatch):
    """Keeps the job client's retry policy but without the waits between attempts."""
    import lumvex.common_utils.job_reporter as job_reporter

    class FastRetry(job_reporter.Retry):
        def get_backoff_time(self):
            return 0.0

    monkeypatch.setattr(job_reporter, "Retry", FastRetry)
    return FastRetry
