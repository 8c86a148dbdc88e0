"""The native function type as Python callers meet it."""

import gc
import inspect
import pickle  # noqa: F401  (imported to check nothing in the layer depends on it being absent)
import re
import weakref

import native_probe  # the test-only module of native functions (built with the package by scripts/dev)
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
    # The annotation is the native signature's text, which names typing's Optional.
    def print_error(e: Exception, message: "Optional[str]" = None, exit=False):  # noqa: F821
        return e, message, exit

    return print_error


@pytest.fixture
def print_error(monkeypatch):
    # Attribute assignments below change the function object itself; the fixture
    # puts every attribute back afterwards.
    f = console.print_error
    for name in (
        "__defaults__",
        "__kwdefaults__",
        "__annotations__",
        "__doc__",
        "__module__",
        "__name__",
        "__qualname__",
    ):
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


# ---- typed parameters: native functions beside Python defs of the same signature ----

_TWINS_SOURCE = '''
def plain(a, b=2, c=None):
    return (a, b, c)

def keyword_only(a, *, b, c=3):
    return (a, b, c)

def positional_only(a, b=2, /, c=3):
    return (a, b, c)

def catch_all(a, *args, b=1, **kwargs):
    return (a, args, b, kwargs)

def everything(a, b=2, /, c=3, *args, d, e=5, **kwargs):
    return (a, b, c, args, d, e, kwargs)

def nothing():
    return ()

def unused(a, ignored, *ignored_args, **ignored_kwargs):
    return (a,)

def annotated(a: int, b: "str" = "x") -> list:
    """Two annotated parameters."""
    return (a, b)
'''


def _twins():
    namespace = {}
    exec(_TWINS_SOURCE, namespace)
    return {name: f for name, f in namespace.items() if callable(f)}


TWINS = _twins()


def _outcome(f, args, kwargs):
    try:
        return ("returns", f(*args, **kwargs))
    except TypeError as e:
        return ("raises", type(e), str(e))


# (function, positional arguments, keyword arguments): every call is made on the
# native function and on its Python twin, which must agree on the result or on
# the error and its text.
CALLS = [
    ("plain", (1,), {}),
    ("plain", (1, 20, 30), {}),
    ("plain", (), {"a": 1, "c": 3}),
    ("plain", (), {}),
    ("plain", (1, 2, 3, 4), {}),
    ("plain", (1,), {"a": 2}),
    ("plain", (1,), {"d": 2}),
    ("plain", (1,), {"b": 2, "e": 3, "d": 4}),
    ("keyword_only", (1,), {"b": 2}),
    ("keyword_only", (1,), {}),
    ("keyword_only", (), {}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (1, 2), {"b": 3}),
    ("keyword_only", (1, 2, 3), {"b": 3, "c": 4}),
    ("positional_only", (1,), {}),
    ("positional_only", (1, 2, 3), {}),
    ("positional_only", (1,), {"c": 9}),
    ("positional_only", (1,), {"b": 9}),
    ("positional_only", (), {"a": 1, "b": 2}),
    ("positional_only", (1, 2, 3, 4), {}),
    ("catch_all", (1,), {}),
    ("catch_all", (1, 2, 3), {"b": 4, "z": 5}),
    ("catch_all", (), {"a": 1, "args": 2, "kwargs": 3}),
    ("catch_all", (1,), {"a": 2}),
    ("catch_all", (), {"b": 2}),
    ("everything", (1,), {"d": 4}),
    ("everything", (1, 2, 3, 4, 5), {"d": 6, "f": 7}),
    ("everything", (1,), {"a": 2, "b": 3, "d": 4}),
    ("everything", (1,), {}),
    ("everything", (), {"d": 1}),
    ("everything", (1, 2), {"c": 3, "e": 4}),
    ("nothing", (), {}),
    ("nothing", (1,), {}),
    ("nothing", (), {"a": 1}),
    ("unused", (1, 2, 3), {"z": 4}),
    ("unused", (1,), {}),
    ("annotated", (1,), {}),
    ("annotated", (), {"b": 2}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_typed_binding_behaves_as_a_python_def(name, args, kwargs):
    assert _outcome(getattr(native_probe, name), args, kwargs) == _outcome(TWINS[name], args, kwargs)


@pytest.mark.parametrize("name", sorted(TWINS))
def test_typed_functions_show_a_python_def_signature(name):
    native, twin = getattr(native_probe, name), TWINS[name]
    assert str(inspect.signature(native)) == str(inspect.signature(twin))
    assert (native.__defaults__, native.__kwdefaults__, native.__annotations__, native.__doc__) == (
        twin.__defaults__,
        twin.__kwdefaults__,
        twin.__annotations__,
        twin.__doc__,
    )


@pytest.fixture
def restore_defaults():
    functions = [getattr(native_probe, name) for name in TWINS] + list(TWINS.values())
    kept = [(f, f.__defaults__, f.__kwdefaults__) for f in functions]
    yield
    for f, defaults, kwdefaults in kept:
        f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults


# (function, attribute, new value, calls made afterwards)
REASSIGNED = [
    ("plain", "__defaults__", (7,), [((1, 2), {}), ((1,), {})]),
    ("plain", "__defaults__", (7, 8, 9, 10), [((), {}), ((1,), {})]),
    ("plain", "__defaults__", None, [((1, 2, 3), {}), ((1,), {})]),
    ("keyword_only", "__kwdefaults__", {"b": 4}, [((1,), {}), ((1,), {"c": 5})]),
    ("keyword_only", "__kwdefaults__", None, [((1,), {"b": 2})]),
    ("keyword_only", "__kwdefaults__", {}, [((1,), {"b": 2})]),
    ("everything", "__defaults__", (), [((1, 2), {"d": 0}), ((1,), {"d": 0})]),
    ("everything", "__kwdefaults__", {"d": 1, "e": 2}, [((1,), {})]),
]


@pytest.mark.parametrize("name, attribute, value, calls", REASSIGNED)
def test_reassigned_defaults_act_as_on_a_python_def(restore_defaults, name, attribute, value, calls):
    native, twin = getattr(native_probe, name), TWINS[name]
    for f in (native, twin):
        setattr(f, attribute, value)
    # More defaults than parameters: a call takes the last ones, as the
    # interpreter does, while inspect shows the first one on the last parameter
    # of a Python def; the native signature shows none.
    if not (attribute == "__defaults__" and value and len(value) > 3):
        assert str(inspect.signature(native)) == str(inspect.signature(twin))
    for args, kwargs in calls:
        assert _outcome(native, args, kwargs) == _outcome(twin, args, kwargs)


def test_a_body_can_get_the_function_being_called():
    f = native_probe.itself
    assert f() == (f, None)

    class Holder:
        method = native_probe.itself

    holder = Holder()
    function, x = holder.method()
    assert function is f and x is holder


@pytest.mark.parametrize(
    "case, message",
    [
        ("unbound member", "its Args struct has members no parameter binds"),
        ("member bound twice", "member bound twice, by b"),
        ("tuple for a plain parameter", "a binds an nb::object"),
        ("marker with a member", "the marker * binds nothing"),
    ],
)
def test_the_builder_refuses_a_declaration_that_leaves_a_member_unbound_or_mismatched(case, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        native_probe.misdeclared(case)


# ---- typed closure state ----


def test_a_closure_keeps_its_own_state_across_calls():
    first, second = native_probe.keeper("a"), native_probe.keeper("b")
    assert first.__qualname__ == "keeper.<locals>.inner"
    assert first(1) == ("a", 1, [1])
    assert first(2) == ("a", 2, [1, 2])
    assert second() == ("b", 1, [None])


@pytest.mark.parametrize("factory", ["keeper", "relay"])
def test_the_collector_sees_every_object_a_state_holds(factory):
    # The keeper's state is an aggregate whose objects are found by its members (a vector of objects and
    # one of structs); the relay's hands its object over by a visit of its own.
    value, arguments = (lambda x: x), [object(), object()]
    closure = getattr(native_probe, factory)(value)
    for argument in arguments:
        closure(argument)
    referents = {id(r) for r in gc.get_referents(closure)}
    kept = [value, *arguments] if factory == "keeper" else [value]
    assert {id(k) for k in kept} <= referents


@pytest.mark.parametrize("through", ["the factory's object", "a call's argument kept in a C++ vector"])
def test_a_closure_whose_state_holds_it_is_collected(through):
    holder = []
    keeper = native_probe.keeper(holder)
    if through == "the factory's object":
        holder.append(keeper)
    else:
        keeper(keeper)
    ref = weakref.ref(keeper)
    del holder, keeper
    gc.collect()
    assert ref() is None


def test_a_closure_cleared_by_the_collector_refuses_calls():
    keeper = native_probe.keeper([1])
    keeper(1)
    native_probe.clear(keeper)
    with pytest.raises(RuntimeError) as info:
        keeper(2)
    assert str(info.value) == (
        "keeper.<locals>.inner() can no longer be called: the garbage collector has cleared what it holds"
    )
    native_probe.clear(keeper)
    assert keeper.__qualname__ == "keeper.<locals>.inner"
