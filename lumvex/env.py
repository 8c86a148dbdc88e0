"""Named settings.

A setting is read from the process environment, under its own name or in upper
case (``log_level`` or ``LOG_LEVEL``), and otherwise from a ``.env`` file found
from the working directory upwards. Nothing has a built-in value: an unset
setting reads as None.
"""

import os
from functools import cache
from typing import Any

from dotenv import dotenv_values, find_dotenv

_TRUE = {"1", "true", "yes", "on", "y", "t"}


@cache
def _dotenv() -> dict:
    path = find_dotenv(usecwd=True)
    return dict(dotenv_values(path)) if path else {}


def get_env_value(name: str, default: Any = None) -> Any:
    """Returns the raw text of the setting `name`, or `default` when it is unset."""
    for key in (name, name.upper()):
        if key in os.environ:
            return os.environ[key]
    values = _dotenv()
    for key in (name, name.upper()):
        if values.get(key) is not None:
            return values[key]
    return default


def get_env_str(name: str, default: str | None = None) -> str | None:
    """Returns the setting `name` as text, or `default` when it is unset."""
    value = get_env_value(name)
    return default if value is None else str(value)


def get_env_bool(name: str, default: bool = False) -> bool:
    """Returns the setting `name` as a truth value ("1", "true", "yes", "on" are true)."""
    value = get_env_value(name)
    if value is None:
        return default
    return str(value).strip().lower() in _TRUE
