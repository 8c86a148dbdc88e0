import pytest

from support.job_server import JobServer


@pytest.fixture
def job_server(monkeypatch):
    """A running loopback job-events service; the setting vorn_api_url_base points at it."""
    with JobServer() as server:
        monkeypatch.setenv("vorn_api_url_base", server.url)
        yield server
