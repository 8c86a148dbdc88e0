# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
from lumvex.common_utils import monitoring as monitoring
from lumvex.env import get_env_bool as get_env_bool
from lumvex.env import get_env_str as get_env_str
from typing import Optional as Optional
import logging as logging
import os as os
import sys as sys
import warnings as warnings

def print_error(e: Exception, message: Optional[str] = ..., exit=...):
    """Prints an error message and optionally exits the program.

    Args:
        e (Exception): The exception that was raised.
        message (Optional[str], optional): An optional custom error message. If not provided, the string representation of the exception is used. Defaults to None.
        exit (bool, optional): Whether to exit the program after printing the error message. Defaults to False.

    Raises:
        SystemExit: If exit is True, the function will call sys.exit(2) after printing the error message.
    """

def simple_warning_format(message, category, filename, lineno, line=...): ...

def print_warning(message: str, level=...):
    """Prints a warning message and sends it to the monitoring system.

    Args:
        message (str): The warning message to be printed and sent to the monitoring system.
        level (str, optional): The severity level of the warning. Defaults to "warning".
    """

def configure_logging(): ...

def log(message: str): ...
