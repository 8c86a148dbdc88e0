"""What the tests of the two runtime modules (lumvex.common_utils.torch_runtime and keras_runtime) share:
the check of a module's bindings and signatures, and the recorders that stand in for the generators and
the environment while set_seed runs. No framework is imported here."""

import inspect
import os
import random
import subprocess
import sys
import types
import typing

import numpy as np
import pytest


def check_bindings_and_signatures(rt, framework_name, framework, bad_calls):
    """The module binds its framework under `framework_name`, and numpy, random and os; each of `bad_calls`
    (callables) is refused with TypeError."""
    assert getattr(rt, framework_name) is framework and rt.np is np and rt.random is random and rt.os is os
    assert str(inspect.signature(rt.get_device)) == "()"
    assert str(inspect.signature(rt.set_seed)) == "(seed)"
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()


class Log(list):
    """Calls made on the stand-ins, in order: (name, args, kwargs)."""

    def call(self, name, error=None):
        def record(*args, **kwargs):
            self.append((name, args, kwargs))
            if error is not None:
                raise error

        return record


class RecordingEnviron(dict):
    """An os.environ that logs every setting: as ("environ", key, value), or with `as_call` in the form of
    a logged call, ("environ", (key, value), {})."""

    def __init__(self, log, as_call=False):
        super().__init__()
        self.log = log
        self.as_call = as_call

    def __setitem__(self, key, value):
        self.log.append(("environ", (key, value), {}) if self.as_call else ("environ", key, value))
        super().__setitem__(key, value)


def check_stops_at_failure(rt, log, error, steps, fail):
    """set_seed ends with the error of the failing call `fail`, made after the `steps` before it and
    before those after it."""
    with pytest.raises(RuntimeError) as info:
        rt.set_seed(7)
    assert info.value is error
    assert [entry[0] for entry in log] == steps[: steps.index(fail) + 1]


def check_draws_repeat(rt, draws, seeded=lambda: None):
    """A seed fixes every generator's draws (`draws()`, a list of them) and PYTHONHASHSEED; another seed
    gives other draws. `seeded()` checks what else the first seeding set."""
    rt.set_seed(1234)
    first = draws()
    assert os.environ["PYTHONHASHSEED"] == "1234"
    seeded()
    rt.set_seed(99)
    other = draws()
    rt.set_seed(1234)
    assert draws() == first
    assert all(a != b for a, b in zip(first, other, strict=True))


def stand_ins(monkeypatch, rt, fail, framework_name, framework, environ_as_call=False):
    """Replaces the module's framework (bound as `framework_name`; `framework(call, log)` makes its stand-in
    from the call recorder and the log), np, random and os with recorders; `fail` names a call that raises.
    Returns the log and the error raised."""
    log = Log()
    error = RuntimeError("refused")

    def call(name):
        return log.call(name, error if name == fail else None)

    monkeypatch.setattr(rt, framework_name, framework(call, log))
    monkeypatch.setattr(rt, "np", types.SimpleNamespace(random=types.SimpleNamespace(seed=call("np.random.seed"))))
    monkeypatch.setattr(rt, "random", types.SimpleNamespace(seed=call("random.seed")))
    monkeypatch.setattr(rt, "os", types.SimpleNamespace(environ=RecordingEnviron(log, environ_as_call)))
    return log, error


# Seeds that some generator would refuse after the ones before it were seeded, refused by set_seed before any
# is: (label, seed, error, words of the message).
SEED_SLIPS = [
    ("a text", "0", TypeError, ["seed must be an int from 0 to 4294967295 (2**32 - 1)", "got '0' (str)"]),
    ("a float", 2.5, TypeError, ["seed must be an int", "got 2.5 (float)"]),
    ("a numpy integer", np.int64(5), TypeError, ["seed must be an int", "(numpy.int64): give int(seed)"]),
    ("a list", [1, 2], TypeError, ["seed must be an int", "got [1, 2] (list)"]),
    ("a negative int", -1, ValueError, ["seed must be an int from 0 to 4294967295", "got -1"]),
    ("an int past 2**32 - 1", 2**32, ValueError, ["seed must be an int from 0 to 4294967295", "got 4294967296"]),
    ("an int beyond 64 bits", 10**30, ValueError, ["got an int beyond 64 bits"]),
]


def check_seed_slip(rt, log, seed, error, words):
    """set_seed(seed) raises `error` naming the parameter in every word of `words`, before any seeding step
    (`log` is the stand-ins' record of the steps)."""
    with pytest.raises(error) as info:
        rt.set_seed(seed)
    message = str(info.value)
    assert message.startswith("set_seed: ")
    for word in words:
        assert word in message
    assert list(log) == []


def stub_device_names(module_name):
    """The names the type stub of `module_name` says its get_device returns (a Literal of them)."""
    from support.stubs import gen_stubs

    text = gen_stubs.TYPES[module_name]["get_device"]["return"]
    return set(typing.get_args(eval(text, {"Literal": typing.Literal})))


def child_hashes(count=2):
    """hash() of one text in `count` interpreters started from this process's environment, each of which
    must start."""
    hashes = []
    for _ in range(count):
        child = subprocess.run(
            [sys.executable, "-c", "print(hash('lumvex'))"], capture_output=True, text=True, timeout=120
        )
        assert child.returncode == 0, child.stderr
        hashes.append(child.stdout.strip())
    return hashes


def check_later_interpreters(rt, seed, text, monkeypatch):
    """After set_seed(seed) (the real generators), PYTHONHASHSEED holds `text` and interpreters started
    from the environment start: with one hash seed when it is a seed's digits, with a fresh one each
    when it is "random". The environment is restored afterwards."""
    monkeypatch.setenv("PYTHONHASHSEED", "7")  # an earlier call's seed
    rt.set_seed(seed)
    assert os.environ["PYTHONHASHSEED"] == text
    first, second = child_hashes()
    assert (first == second) is (text != "random")


def check_seed_types(rt, log, taken, refused):
    """The type its stub gives set_seed's seed admits every seed of `taken`, which set_seed takes, and no
    seed of `refused`, which it refuses with TypeError before any seeding step (`log`: the stand-ins')."""
    from support.stubs import admits, stub_annotation

    seed_type = stub_annotation(rt.__name__, "set_seed", "seed")
    assert stub_annotation(rt.__name__, "set_seed", "return") is None
    for seed in taken:
        assert admits(seed_type, seed), seed
        assert rt.set_seed(seed) is None
    log.clear()
    for seed in refused:
        assert not admits(seed_type, seed), seed
        with pytest.raises(TypeError):
            rt.set_seed(seed)
    assert list(log) == []
