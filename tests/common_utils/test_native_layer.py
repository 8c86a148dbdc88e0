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


def _python_twin():
    # A plain Python function with the signature of console.print_error, to compare against.
    def print_error(e: Exception, message: "Optional[str]" = None, exit=False):
        return e, message, exit

    return print_error


@pytest.fixture
def print_error(monkeypatch):
    # Attribute assignments below change the function object itself; the fixture
    # puts every attribute back afterwards.
    f = console.print_error
    for name in ("__defaults__", "__kwdefaults__", "__annotations__", "__doc__", "__module__", "__name__",
                 "__qualname__"):
        monkeypatch.setattr(f, name, getattr(f, name))
    return f


def test_function_attributes_are_kept_objects_like_a_python_function(print_error):
    for f in (print_error, _python_twin()):
        assert f.__defaults__ is f.__defaults__
        assert f.__annotations__ is f.__annotations__
        f.__annotations__["extra"] = int
        assert "extra" in f.__annotations__


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", 1, "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", 1, "__annotations__ must be set to a dict object"),
        ("__name__", None, "__name__ must be set to a string object"),
        ("__qualname__", 1, "__qualname__ must be set to a string object"),
    ],
)
def test_attribute_assignment_is_checked_like_a_python_function(print_error, name, value, message):
    for f in (print_error, _python_twin()):
        with pytest.raises(TypeError) as info:
            setattr(f, name, value)
        assert str(info.value) == message


def test_assigned_attributes_change_calls_and_signature(print_error, monkeypatch):
    logged = []
    monkeypatch.setattr(console.monitoring, "capture_exception", lambda e: None)
    monkeypatch.setattr(console.logging, "error", logged.append)
    error = ValueError("boom")

    print_error.__defaults__ = ("from defaults", False)
    print_error(error)
    assert logged == ["from defaults"]
    assert str(inspect.signature(print_error)) == "(e: Exception, message: Optional[str] = 'from defaults', exit=False)"

    print_error.__defaults__ = None
    print_error.__qualname__ = "Reporter.report"
    with pytest.raises(TypeError) as info:
        print_error(error)
    assert str(info.value) == "Reporter.report() missing 2 required positional arguments: 'message' and 'exit'"
    assert re.fullmatch(r"<function Reporter.report at 0x[0-9a-f]+>", repr(print_error))

    print_error.__doc__ = "Reports."
    print_error.__module__ = "elsewhere"
    assert (print_error.__doc__, print_error.__module__) == ("Reports.", "elsewhere")
    del print_error.__doc__
    assert print_error.__doc__ is None


def test_a_cycle_through_the_function_dict_is_collected():
    import gc
    import weakref

    def make():
        # A fresh native function: each transforms factory call builds one.
        from lumvex.vision import transforms

        f = transforms.compose([])
        f.__dict__["me"] = f
        return weakref.ref(f)

    ref = make()
    gc.collect()
    assert ref() is None
