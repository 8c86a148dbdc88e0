import inspect
import logging
import os
import subprocess
import sys
import warnings

import pytest

import lumvex.common_utils.console as console


class Recorder:
    def __init__(self):
        self.calls = []

    def capture_exception(self, e):
        self.calls.append(("exception", e))

    def capture_message(self, message, level):
        self.calls.append(("message", message, level))


@pytest.fixture
def monitoring(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(console, "monitoring", rec)
    return rec


def test_signatures_and_docs():
    assert str(inspect.signature(console.log)) == "(message: str)"
    assert str(inspect.signature(console.print_error)) == "(e: Exception, message: Optional[str] = None, exit=False)"
    assert str(inspect.signature(console.print_warning)) == "(message: str, level='warning')"
    assert str(inspect.signature(console.configure_logging)) == "()"
    assert console.print_error.__doc__ == (
        "\n    Prints an error message and optionally exits the program.\n\n    Args:\n"
        "        e (Exception): The exception that was raised.\n"
        "        message (Optional[str], optional): An optional custom error message. If not provided, the string "
        "representation of the exception is used. Defaults to None.\n"
        "        exit (bool, optional): Whether to exit the program after printing the error message. "
        "Defaults to False.\n\n    Raises:\n"
        "        SystemExit: If exit is True, the function will call sys.exit(2) after printing the error message.\n    "
    )
    assert console.print_warning.__doc__.endswith('Defaults to "warning".\n    ')


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: console.log(1), "Argument 'message' has incorrect type (expected str, got int)"),
        (lambda: console.log(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
        (lambda: console.log(StrSub("x")), "Argument 'message' has incorrect type (expected str, got StrSub)"),
        (lambda: console.print_error(None), "Argument 'e' has incorrect type (expected Exception, got NoneType)"),
        (lambda: console.print_error(ValueError(), 5), "Argument 'message' has incorrect type (expected str, got int)"),
        (lambda: console.print_warning(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_exact_type_checks_refuse_before_anything_happens(call, expected, monitoring, caplog):
    with caplog.at_level(logging.INFO), pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == expected
    assert monitoring.calls == [] and caplog.records == []


def test_log_writes_text_unchanged(caplog):
    with caplog.at_level(logging.INFO):
        console.log("100% of %s")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", "100% of %s")]


@pytest.mark.parametrize(
    "message, logged",
    [(None, "boom"), ("", "boom"), ("custom", "custom")],
)
def test_print_error_reports_and_logs(message, logged, monitoring, caplog):
    err = ValueError("boom")
    with caplog.at_level(logging.INFO):
        console.print_error(err, message)
    assert monitoring.calls == [("exception", err)]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", logged)]


@pytest.mark.parametrize("exit_value, ends", [(0, False), (None, False), ("", False), (1, True), ("no", True)])
def test_print_error_exit(exit_value, ends, monitoring):
    if ends:
        with pytest.raises(SystemExit) as info:
            console.print_error(ValueError("x"), exit=exit_value)
        assert info.value.code == 2
    else:
        assert console.print_error(ValueError("x"), exit=exit_value) is None


def test_print_error_ends_a_process_with_status_2(tmp_path):
    code = "import lumvex.common_utils.console as c; c.print_error(ValueError('x'), exit=1)"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 2
    assert "x" in proc.stderr


def test_print_warning_reports_and_warns_at_caller(monitoring):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        console.print_warning("careful", level="error")
    assert monitoring.calls == [("message", "careful", "error")]
    assert len(caught) == 1
    assert caught[0].category is UserWarning and str(caught[0].message) == "careful"
    assert caught[0].filename == __file__


def test_simple_warning_format():
    assert console.simple_warning_format("abc", UserWarning, "f.py", 1) == "\n\nWARNING: abc\n\n"
    assert console.simple_warning_format(UserWarning("abc"), UserWarning, "f.py", 1, None) == "\n\nWARNING: abc\n\n"


CONFIGURE = """
import os, warnings, logging
os.environ.pop("TF_CPP_MIN_LOG_LEVEL", None)
import lumvex.common_utils.console as c
c.configure_logging()
print(warnings.formatwarning is c.simple_warning_format)
print([getattr(f[3], "pattern", f[3]) for f in warnings.filters[:2]])
print(os.environ.get("TF_CPP_MIN_LOG_LEVEL"))
c.log("hello")
c.print_warning("careful")
"""


@pytest.mark.parametrize("suppress", [False, True])
def test_configure_logging(suppress, tmp_path):
    env = dict(os.environ, LOG_LEVEL="INFO", SUPPRESS_WARNINGS="true" if suppress else "false")
    proc = subprocess.run([sys.executable, "-c", CONFIGURE], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "INFO: hello" in proc.stderr
    if suppress:
        assert lines == ["True", "['torch', 'tensorflow']", "2"]
        assert "\n\nWARNING: careful\n\n" in proc.stderr
    else:
        assert lines[0] == "False" and lines[2] == "None"
        assert "UserWarning: careful" in proc.stderr
