"""The native function type under hostile use: depth, cycles, odd names, copying, guards."""

import copy
import gc
import pickle
import weakref

import pytest

from robustness.harness import Case, check_table

SETUP = """
import gc, weakref
import native_probe as P
import lumvex.vision.transforms as T
import lumvex.common_utils.console as console
from robustness.hostile import *
"""

CASES = [
    Case(
        "free a chain of 100,000 closures",
        "f = T.compose([])\nfor _ in range(100_000): f = T.compose([f])\ndel f",
        returns="ok",
    ),
    Case(
        "call a chain of 100,000 closures",
        "f = T.compose([])\nfor _ in range(100_000): f = T.compose([f])\nf(1)",
        raises=("RecursionError",),
    ),
    Case(
        "free a chain of 100,000 closures whose states hold the next",
        "f = P.keeper(None)\nfor _ in range(100_000): f = P.keeper(f)\ndel f",
        returns="ok",
    ),
    Case(
        "call a chain of 100,000 closures that call the next",
        "f = P.relay(abs)\nfor _ in range(100_000): f = P.relay(f)\nf(1)",
        raises=("RecursionError",),
    ),
    Case(
        "call a closure after its state was cleared",
        "k = P.keeper([1])\nk(1)\nP.clear(k)\nk(2)",
        raises=("RuntimeError",),
    ),
    Case(
        "call a chain whose middle closure was cleared",
        "inner = P.relay(abs)\nouter = P.relay(inner)\nP.clear(inner)\nouter(-1)",
        raises=("RuntimeError",),
    ),
    Case(
        "clear a closure twice, then free it",
        "k = P.keeper([1])\nP.clear(k)\nP.clear(k)\ndel k\ngc.collect()",
        returns="ok",
    ),
    Case(
        "free a cycle of 10,000 closures through their states",
        "holder = []\nf = P.keeper(holder)\nfor _ in range(10_000): f = P.keeper(f)\nholder.append(f)\n"
        "r = weakref.ref(f)\ndel f, holder\ngc.collect()\nassert r() is None",
        returns="ok",
    ),
    Case("keyword with a lone surrogate", "console.log(**{SURROGATE: 1})", raises=("TypeError",)),
    Case("non-text keyword", "console.log(**{1: 1})", raises=("TypeError",)),
    Case("deeply nested argument", "T.compose(deep_list())(1)", raises=("TypeError",)),
    Case("name with a lone surrogate", "g = T.compose([])\ng.__name__ = SURROGATE\nrepr(g)", returns="ok"),
    Case(
        "qualname with a NUL",
        "g = T.compose([])\ng.__qualname__ = 'a\\0b'\nassert g.__qualname__ == 'a\\0b'",
        returns="ok",
    ),
    Case(
        "qualname with a surrogate in an error",
        "g = T.compose([])\ng.__qualname__ = SURROGATE\ng()",
        raises=("TypeError",),
    ),
    Case("defaults of the wrong type", "T.blur.__defaults__ = [1]", raises=("TypeError",)),
    Case(
        "defaults shorter than the call needs",
        "g = T.blur\ng.__defaults__ = ()\ng(1)",
        raises=("AttributeError", "TypeError"),
    ),
    Case(
        "defaults longer than the parameters",
        "T.p_sigmoid.__defaults__ = (1, 2, 3, 4, 5)\nT.p_sigmoid(0.5)",
        raises=("TypeError", "AttributeError"),
    ),
    Case(
        "kwdefaults with a non-text key",
        "T.blur.__kwdefaults__ = {1: 2}\nT.blur(1)",
        raises=("AttributeError", "TypeError"),
    ),
    Case(
        "annotations with a non-text key",
        "T.blur.__annotations__ = {1: 2}\nimport inspect; inspect.signature(T.blur)",
        returns="ok",
    ),
    Case(
        "signature while an annotation key's == drops defaults and annotations",
        "import inspect\nf = T.get_mask\nf.__defaults__ = (8, 8)\n"
        "class Key(str):\n"
        "    __hash__ = str.__hash__\n"
        "    def __eq__(self, other):\n"
        "        f.__defaults__ = None\n        f.__annotations__ = {}\n        f.__kwdefaults__ = None\n"
        "        gc.collect()\n        return str.__eq__(self, other)\n"
        "f.__annotations__ = {Key('height'): 1, Key('width'): 2}\n"
        "inspect.signature(f)",
        returns="ok",
    ),
]


def test_native_function_type_survives_hostile_use():
    check_table(SETUP, CASES)


def test_closures_in_reference_cycles_are_collected():
    import lumvex.vision.transforms as T

    class Module:
        def method(self, x):
            return x

    module = Module()
    module.pipeline = T.compose([module.method])
    ref = weakref.ref(module)
    del module
    gc.collect()
    assert ref() is None


def test_a_closure_holding_itself_is_collected():
    import lumvex.vision.transforms as T

    holder = []
    closure = T.compose(holder)
    holder.append(closure)
    ref = weakref.ref(closure)
    del holder, closure
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_a_closure_named_by_a_str_holding_it_is_collected(attribute):
    import lumvex.vision.transforms as T

    class Name(str):
        pass

    closure = T.compose([])
    name = Name("inner")
    name.function = closure
    setattr(closure, attribute, name)
    ref = weakref.ref(closure)
    del closure, name
    gc.collect()
    assert ref() is None


def test_copy_and_pickle_behave_as_for_python_functions():
    import lumvex.vision.objectives as O
    import lumvex.vision.transforms as T

    config = {"objectives": [O.logit_objective, O.minimise_hf], "transform": T.blur}
    assert copy.deepcopy(config) == config
    assert copy.deepcopy(config)["transform"] is T.blur
    assert pickle.loads(pickle.dumps(config)) == config
    closure = T.compose([])
    assert copy.deepcopy(closure) is closure and copy.copy(closure) is closure

    def factory():
        def inner(x):
            return x

        return inner

    for f in (closure, factory()):
        with pytest.raises((AttributeError, pickle.PicklingError)) as info:
            pickle.dumps(f)
        assert "local object" in str(info.value)


class ExitAnswerTruthRaises:
    def __bool__(self):
        raise RuntimeError("exit failed")


@pytest.mark.parametrize("exit_fails", ["raises", "answer's truth raises"])
def test_guard_keeps_the_body_error_when_exit_raises(monkeypatch, exit_fails):
    import lumvex.vision.transforms as T

    class Guard:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            if exit_fails == "raises":
                raise RuntimeError("exit failed")
            return ExitAnswerTruthRaises()

    class FakeTorch:
        @staticmethod
        def no_grad():
            return Guard()

    class Batch:
        @property
        def shape(self):
            raise ValueError("body failed")

    monkeypatch.setattr(T, "torch", FakeTorch)
    with pytest.raises(RuntimeError, match="exit failed") as info:
        T.equalise_channels(Batch())
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "body failed"
