"""The native function type as Python callers meet it."""
import inspect
import pickle  # noqa: F401  (imported to check nothing in the layer depends on it being absent)
import re

import pytest

import lumvex.common_utils.console as console


def test_function_looks_like_a_python_function():
    f = console.log
    assert f.__name__ == "log"
    assert f.__qualname__ == "log"
    assert f.__module__ == "lumvex.common_utils.console"
    assert re.fullmatch(r"<function log at 0x[0-9a-f]+>", repr(f))
    assert str(f).split(" ")[1] == "log"
    assert str(inspect.signature(f)) == "(message: str)"
    assert f.__annotations__ == {"message": str}
    assert console.print_error.__defaults__ == (None, False)
    assert console.log.__defaults__ is None
    assert console.log.__kwdefaults__ is None
    f.__dict__["extra"] = 1
    assert f.extra == 1


def test_binds_as_method():
    class Holder:
        method = console.simple_warning_format

    bound = Holder().method
    assert inspect.ismethod(bound)
    assert str(inspect.signature(bound)) == "(category, filename, lineno, line=None)"
    text = bound(UserWarning, "f.py", 3)
    assert text.startswith("\n\nWARNING: <")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: console.log(), "log() missing 1 required positional argument: 'message'"),
        (lambda: console.log("a", "b"), "log() takes 1 positional argument but 2 were given"),
        (lambda: console.log(x="a"), "log() got an unexpected keyword argument 'x'"),
        (lambda: console.log("a", message="b"), "log() got multiple values for argument 'message'"),
        (
            lambda: console.simple_warning_format(),
            "simple_warning_format() missing 4 required positional arguments: "
            "'message', 'category', 'filename', and 'lineno'",
        ),
        (
            lambda: console.simple_warning_format(1, 2),
            "simple_warning_format() missing 2 required positional arguments: 'filename' and 'lineno'",
        ),
        (
            lambda: console.print_error(ValueError(), None, False, 1),
            "print_error() takes from 1 to 3 positional arguments but 4 were given",
        ),
        (lambda: console.configure_logging(1), "configure_logging() takes 0 positional arguments but 1 was given"),
    ],
)
def test_argument_errors_use_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_the_type_cannot_be_instantiated_from_python():
    with pytest.raises(TypeError):
        type(console.log)()
