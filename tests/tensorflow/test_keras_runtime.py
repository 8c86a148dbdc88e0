import inspect
import os
import random
import types

import numpy as np
import pytest
import tensorflow as tf

import lumvex.common_utils.keras_runtime as rt


def test_module_bindings_and_signatures():
    assert rt.tf is tf and rt.np is np and rt.random is random and rt.os is os
    assert str(inspect.signature(rt.get_device)) == "()"
    assert str(inspect.signature(rt.set_seed)) == "(seed)"
    assert rt.get_device.__doc__ is None and rt.set_seed.__doc__ is None
    with pytest.raises(TypeError):
        rt.get_device("GPU")
    with pytest.raises(TypeError):
        rt.set_seed()
    with pytest.raises(TypeError):
        rt.set_seed(1, seed=1)


@pytest.mark.parametrize(
    "listed, device",
    [
        ([], "CPU"),
        ([tf.config.PhysicalDevice("/physical_device:GPU:0", "GPU")], "GPU"),
        (["gpu0", "gpu1"], "GPU"),
        ((), "CPU"),
    ],
)
def test_get_device_names_tensorflow_device_types(listed, device, monkeypatch):
    asked = []
    monkeypatch.setattr(tf.config, "list_physical_devices", lambda *a, **k: asked.append((a, k)) or listed)
    assert rt.get_device() == device
    assert asked == [(("GPU",), {})]


def test_get_device_on_this_machine():
    assert rt.get_device() == "CPU"


class Log(list):
    def call(self, name, error=None):
        def record(*args, **kwargs):
            self.append((name, args, kwargs))
            if error is not None:
                raise error

        return record


class RecordingEnviron(dict):
    def __init__(self, log):
        super().__init__()
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("environ", (key, value), {}))
        super().__setitem__(key, value)


STEPS = ["np.random.seed", "random.seed", "environ", "tf.random.set_seed"]


def stand_ins(monkeypatch, fail=None):
    """Replaces the module's tf, np, random and os with recorders; `fail` names a seeding call that raises."""
    log = Log()
    error = RuntimeError("refused")

    def call(name):
        return log.call(name, error if name == fail else None)

    monkeypatch.setattr(rt, "np", types.SimpleNamespace(random=types.SimpleNamespace(seed=call("np.random.seed"))))
    monkeypatch.setattr(rt, "random", types.SimpleNamespace(seed=call("random.seed")))
    monkeypatch.setattr(rt, "os", types.SimpleNamespace(environ=RecordingEnviron(log)))
    monkeypatch.setattr(rt, "tf", types.SimpleNamespace(random=types.SimpleNamespace(set_seed=call("tf.random.set_seed"))))
    return log, error


@pytest.mark.parametrize("seed, text", [(0, "0"), (42, "42"), ("abc", "abc")])
def test_set_seed_call_order_with_one_seed_object(seed, text, monkeypatch):
    log, _ = stand_ins(monkeypatch)
    assert rt.set_seed(seed=seed) is None
    assert [entry[0] for entry in log] == STEPS
    assert log[2][1] == ("PYTHONHASHSEED", text)
    assert all(log[i][1] == (seed,) and log[i][1][0] is seed and log[i][2] == {} for i in (0, 1, 3))


@pytest.mark.parametrize("fail", ["np.random.seed", "random.seed", "tf.random.set_seed"])
def test_set_seed_stops_at_the_failing_step(fail, monkeypatch):
    log, error = stand_ins(monkeypatch, fail=fail)
    with pytest.raises(RuntimeError) as info:
        rt.set_seed(7)
    assert info.value is error
    assert [entry[0] for entry in log] == STEPS[: STEPS.index(fail) + 1]


def draws():
    return (tf.random.uniform([4]).numpy().tolist(), tf.random.normal([2]).numpy().tolist(),
            np.random.rand(4).tolist(), [random.random() for _ in range(4)])


def test_seeded_draws_repeat(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "unset")
    rt.set_seed(1234)
    first = draws()
    assert os.environ["PYTHONHASHSEED"] == "1234"
    rt.set_seed(99)
    other = draws()
    rt.set_seed(1234)
    assert draws() == first
    assert all(a != b for a, b in zip(first, other))

