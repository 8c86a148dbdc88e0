import inspect
import os
import random
import types

import numpy as np
import pytest
import torch

import lumvex.common_utils.torch_runtime as rt


def test_module_bindings_and_signatures():
    assert rt.torch is torch and rt.np is np and rt.random is random and rt.os is os
    assert str(inspect.signature(rt.get_device)) == "()"
    assert str(inspect.signature(rt.set_seed)) == "(seed)"
    assert rt.get_device.__doc__ is None and rt.set_seed.__doc__ is None
    with pytest.raises(TypeError):
        rt.get_device("cpu")
    with pytest.raises(TypeError):
        rt.set_seed()
    with pytest.raises(TypeError):
        rt.set_seed(1, 2)
    with pytest.raises(TypeError):
        rt.set_seed(seeds=1)


@pytest.mark.parametrize(
    "cuda, mps, device, probes",
    [
        (True, True, "cuda", ["cuda"]),
        (True, False, "cuda", ["cuda"]),
        (False, True, "mps", ["cuda", "mps"]),
        (False, False, "cpu", ["cuda", "mps"]),
        (1, [], "cuda", ["cuda"]),
        (0, [1], "mps", ["cuda", "mps"]),
    ],
)
def test_get_device_prefers_cuda_then_mps_then_cpu(cuda, mps, device, probes, monkeypatch):
    asked = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: asked.append("cuda") or cuda)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: asked.append("mps") or mps)
    assert rt.get_device() == device
    assert asked == probes


def test_get_device_on_this_machine():
    assert rt.get_device() == "cpu"


def test_get_device_passes_probe_errors_on(monkeypatch):
    boom = RuntimeError("driver")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: (_ for _ in ()).throw(boom))
    with pytest.raises(RuntimeError) as info:
        rt.get_device()
    assert info.value is boom


class Log(list):
    def call(self, name, error=None):
        def record(*args, **kwargs):
            self.append((name, args, kwargs))
            if error is not None:
                raise error

        return record


class RecordingAttrs:
    def __init__(self, log, prefix):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_prefix", prefix)

    def __setattr__(self, name, value):
        self._log.append((f"{self._prefix}.{name}", value))


class RecordingEnviron(dict):
    def __init__(self, log):
        super().__init__()
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("environ", key, value))
        super().__setitem__(key, value)


def stand_ins(monkeypatch, fail=None):
    """Replaces the module's torch, np, random and os with recorders; `fail` names a step that raises."""
    log = Log()
    error = RuntimeError("refused")

    def call(name):
        return log.call(name, error if name == fail else None)

    monkeypatch.setattr(rt, "torch", types.SimpleNamespace(
        manual_seed=call("torch.manual_seed"),
        cuda=types.SimpleNamespace(manual_seed=call("torch.cuda.manual_seed")),
        backends=types.SimpleNamespace(cudnn=RecordingAttrs(log, "cudnn")),
    ))
    monkeypatch.setattr(rt, "np", types.SimpleNamespace(random=types.SimpleNamespace(seed=call("np.random.seed"))))
    monkeypatch.setattr(rt, "random", types.SimpleNamespace(seed=call("random.seed")))
    monkeypatch.setattr(rt, "os", types.SimpleNamespace(environ=RecordingEnviron(log)))
    return log, error


SEED_STEPS = ["torch.manual_seed", "torch.cuda.manual_seed", "np.random.seed", "random.seed"]


@pytest.mark.parametrize("seed, text", [(0, "0"), (1234, "1234"), ("abc", "abc"), (2.5, "2.5")])
def test_set_seed_call_order_with_one_seed_object(seed, text, monkeypatch):
    log, _ = stand_ins(monkeypatch)
    assert rt.set_seed(seed=seed) is None
    assert [entry[0] for entry in log[:4]] == SEED_STEPS
    assert all(entry[1] == (seed,) and entry[1][0] is seed and entry[2] == {} for entry in log[:4])
    assert log[4:] == [("cudnn.deterministic", True), ("cudnn.benchmark", False), ("environ", "PYTHONHASHSEED", text)]


@pytest.mark.parametrize("fail", SEED_STEPS)
def test_set_seed_stops_at_the_failing_step(fail, monkeypatch):
    log, error = stand_ins(monkeypatch, fail=fail)
    with pytest.raises(RuntimeError) as info:
        rt.set_seed(7)
    assert info.value is error
    assert [entry[0] for entry in log] == SEED_STEPS[: SEED_STEPS.index(fail) + 1]


def draws():
    return torch.rand(4).tolist(), np.random.rand(4).tolist(), [random.random() for _ in range(4)]


def test_seeded_draws_repeat(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "unset")
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", False)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", True)
    rt.set_seed(1234)
    first = draws()
    assert os.environ["PYTHONHASHSEED"] == "1234"
    assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False
    rt.set_seed(99)
    other = draws()
    rt.set_seed(1234)
    assert draws() == first
    assert all(a != b for a, b in zip(first, other))
