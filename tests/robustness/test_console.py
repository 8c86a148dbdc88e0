"""The console functions under hostile arguments."""

from robustness.harness import Case, check_table

SETUP = """
import io, logging, warnings
import lumvex.common_utils.console as console
from robustness.hostile import *

logging.basicConfig(level=logging.INFO, stream=io.StringIO())
warnings.simplefilter("ignore")

class StrSub(str):
    pass

class StrRefusingError(Exception):
    def __str__(self):
        raise RuntimeError("str refused")

class BadFormat:
    def __format__(self, spec):
        return 5

class Settings:
    def __init__(self, level, suppress):
        self.level, self.suppress = level, suppress
    def str(self, name):
        return self.level
    def bool(self, name):
        return self.suppress

def settings(level, suppress):
    s = Settings(level, suppress)
    console.get_env_str, console.get_env_bool = s.str, s.bool
"""

TEXT_ERRORS = ("TypeError",)

CASES = [
    # log
    Case("log: lone surrogate", "console.log(SURROGATE)", returns="ok"),
    Case("log: huge integer", "console.log(HUGE)", raises=TEXT_ERRORS),
    Case("log: str subclass", "console.log(StrSub('x'))", raises=TEXT_ERRORS),
    Case("log: object whose == raises", "console.log(RaisingEq())", raises=TEXT_ERRORS),
    Case("log: deep nesting", "console.log(deep_list())", raises=TEXT_ERRORS),
    Case("log: no argument", "console.log()", raises=TEXT_ERRORS),
    Case("log: surrogate keyword", "console.log('x', **{SURROGATE: 1})", raises=TEXT_ERRORS),
    Case("log: percent signs", "console.log('%s %d %(x)s')", returns="ok"),
    # print_error
    Case("print_error: surrogate text", "console.print_error(ValueError(SURROGATE))", returns="ok"),
    Case("print_error: surrogate message", "console.print_error(ValueError(), SURROGATE)", returns="ok"),
    Case(
        "print_error: exception whose str raises", "console.print_error(StrRefusingError())", raises=("RuntimeError",)
    ),
    Case(
        "print_error: exit flag whose truth raises",
        "console.print_error(ValueError(), 'm', RaisingBool())",
        raises=("RuntimeError",),
    ),
    Case("print_error: exit", "console.print_error(ValueError(), exit=LyingIndex(HUGE))", raises=("SystemExit",)),
    Case("print_error: not an exception", "console.print_error(HUGE)", raises=TEXT_ERRORS),
    Case("print_error: bytes message", "console.print_error(ValueError(), b'x')", raises=TEXT_ERRORS),
    Case("print_error: str subclass message", "console.print_error(ValueError(), StrSub('x'))", raises=TEXT_ERRORS),
    Case("print_error: too many arguments", "console.print_error(ValueError(), None, False, 1)", raises=TEXT_ERRORS),
    # print_warning
    Case("print_warning: surrogate", "console.print_warning(SURROGATE)", returns="ok"),
    Case("print_warning: huge integer", "console.print_warning(HUGE)", raises=TEXT_ERRORS),
    Case("print_warning: level that lies", "console.print_warning('w', RaisingEq())", returns="ok"),
    # simple_warning_format
    Case(
        "format: surrogate",
        "assert SURROGATE in console.simple_warning_format(SURROGATE, UserWarning, 'f', 1)",
        returns="ok",
    ),
    Case(
        "format: __format__ raises",
        "console.simple_warning_format(RaisingFormat(), None, None, None)",
        raises=("RuntimeError",),
    ),
    Case(
        "format: __format__ answers a number",
        "console.simple_warning_format(BadFormat(), None, None, None)",
        raises=("TypeError",),
    ),
    Case(
        "format: deep nesting",
        "console.simple_warning_format(deep_list(), None, None, None)",
        raises=("RecursionError",),
    ),
    Case("format: too few arguments", "console.simple_warning_format(1, 2, 3)", raises=TEXT_ERRORS),
    # configure_logging
    Case("configure: huge level", "settings(HUGE, False)\nconsole.configure_logging()", returns="ok"),
    Case(
        "configure: setting whose truth raises",
        "settings(None, RaisingBool())\nconsole.configure_logging()",
        raises=("RuntimeError",),
    ),
    Case("configure: suppress", "settings(None, LyingIndex(0))\nconsole.configure_logging()", returns="ok"),
    Case(
        "configure: surrogate level",
        "logging.getLogger().handlers.clear()\nsettings(SURROGATE, False)\nconsole.configure_logging()",
        raises=("ValueError",),
    ),
]


def test_console_survives_hostile_arguments():
    check_table(SETUP, CASES)
