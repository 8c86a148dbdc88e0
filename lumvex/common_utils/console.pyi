# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Console messages of lumvex: info lines, error reports, monitored warnings and the logging set-up.

log writes an info line, print_error reports an exception to monitoring and the log (and may end
the process with exit status 2), print_warning reports a warning to monitoring and issues it, and
configure_logging sets up logging from the named settings log_level and suppress_warnings.
"""


import logging as logging
import os as os
import sys as sys
import warnings as warnings
from typing import Optional as Optional

from lumvex.common_utils import monitoring as monitoring
from lumvex.env import get_env_bool as get_env_bool
from lumvex.env import get_env_str as get_env_str

def print_error(e: Exception, message: Optional[str] = ..., exit=...):
    """Prints an error message and optionally exits the program.

    Args:
        e (Exception): The exception that was raised.
        message (Optional[str], optional): An optional custom error message. If not provided, the string representation of the exception is used. Defaults to None.
        exit (bool, optional): Whether to exit the program after printing the error message. Defaults to False.

    Raises:
        SystemExit: If exit is True, the function will call sys.exit(2) after printing the error message.
    """

def simple_warning_format(message, category, filename, lineno, line=...):
    """Formats a warning as the package shows it once warnings are suppressed: only its text.

    Used as warnings.formatwarning by configure_logging.

    Args:
        message: The warning (or its text).
        category: The warning's class; not shown.
        filename: The file that issued it; not shown.
        lineno: The line that issued it; not shown.
        line (optional): The source line; not shown. Defaults to None.

    Returns:
        str: "\\n\\nWARNING: " followed by the warning's text and "\\n\\n".
    """

def print_warning(message: str, level=...):
    """Prints a warning message and sends it to the monitoring system.

    Args:
        message (str): The warning message to be printed and sent to the monitoring system.
        level (str, optional): The severity level of the warning. Defaults to "warning".
    """

def configure_logging():
    """Sets up logging from the named settings log_level and suppress_warnings.

    The root logger gets the level of the setting log_level and prints each record as
    "%(levelname)s: %(message)s". When the setting suppress_warnings is true, warnings are shown in
    the short form of simple_warning_format, warnings from the modules tensorflow and torch are
    ignored, and TF_CPP_MIN_LOG_LEVEL is set to "2" in the process environment.
    """

def log(message: str):
    """Writes an info line through the standard logging module (the root logger).

    Args:
        message (str): The line, written as it is (never %-expanded).

    Raises:
        TypeError: when message is not a str.
    """
