"""Error monitoring.

Reports go to Sentry when the setting ``sentry_dsn`` names a project; without it
every function here does nothing.
"""

from typing import Any

from lumvex.env import get_env_str

_client_ready: bool | None = None


def _sentry():
    """Returns the sentry_sdk module once initialised, or None when monitoring is off."""
    global _client_ready
    if _client_ready is None:
        dsn = get_env_str("sentry_dsn")
        if dsn:
            import sentry_sdk

            sentry_sdk.init(dsn=dsn)
            _client_ready = True
        else:
            _client_ready = False
    if not _client_ready:
        return None
    import sentry_sdk

    return sentry_sdk


def capture_exception(error: BaseException) -> None:
    sdk = _sentry()
    if sdk is not None:
        sdk.capture_exception(error)


def capture_message(message: str, level: str = "info") -> None:
    sdk = _sentry()
    if sdk is not None:
        sdk.capture_message(message, level=level)


def set_tag(key: str, value: Any) -> None:
    sdk = _sentry()
    if sdk is not None:
        sdk.set_tag(key, value)


def set_user(user: dict | None) -> None:
    sdk = _sentry()
    if sdk is not None:
        sdk.set_user(user)


def set_job_context(context: dict) -> None:
    sdk = _sentry()
    if sdk is not None:
        sdk.set_context("job", context)


def drain(timeout: float | None = None) -> None:
    """Sends the reports still pending."""
    sdk = _sentry()
    if sdk is not None:
        sdk.flush(timeout=timeout)
