import random
import types

import numpy as np
import pytest
import torch

import lumvex.common_utils.torch_runtime as rt
from support.runtime_checks import (
    SEED_SLIPS,
    check_bindings_and_signatures,
    check_draws_repeat,
    check_later_interpreters,
    check_seed_slip,
    check_seed_types,
    check_stops_at_failure,
    stand_ins,
    stub_device_names,
)


def test_module_bindings_and_signatures():
    check_bindings_and_signatures(
        rt,
        "torch",
        torch,
        [lambda: rt.get_device("cpu"), lambda: rt.set_seed(), lambda: rt.set_seed(1, 2), lambda: rt.set_seed(seeds=1)],
    )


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


def test_get_device_answers_the_names_its_type_stub_gives(monkeypatch):
    answers = set()
    for cuda, mps in [(True, False), (False, True), (False, False)]:
        monkeypatch.setattr(torch.cuda, "is_available", lambda cuda=cuda: cuda)
        monkeypatch.setattr(torch.backends.mps, "is_available", lambda mps=mps: mps)
        answers.add(rt.get_device())
    assert answers == stub_device_names(rt.__name__)


def test_get_device_on_this_machine():
    assert rt.get_device() == "cpu"


def test_get_device_passes_probe_errors_on(monkeypatch):
    boom = RuntimeError("driver")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: (_ for _ in ()).throw(boom))
    with pytest.raises(RuntimeError) as info:
        rt.get_device()
    assert info.value is boom


class RecordingAttrs:
    def __init__(self, log, prefix):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_prefix", prefix)

    def __setattr__(self, name, value):
        self._log.append((f"{self._prefix}.{name}", value))


def torch_stand_in(call, log):
    return types.SimpleNamespace(
        manual_seed=call("torch.manual_seed"),
        cuda=types.SimpleNamespace(manual_seed=call("torch.cuda.manual_seed")),
        backends=types.SimpleNamespace(cudnn=RecordingAttrs(log, "cudnn")),
    )


def recorders(monkeypatch, fail=None):
    """Replaces the module's torch, np, random and os with recorders; `fail` names a step that raises."""
    return stand_ins(monkeypatch, rt, fail, "torch", torch_stand_in)


SEED_STEPS = ["torch.manual_seed", "torch.cuda.manual_seed", "np.random.seed", "random.seed"]


# PYTHONHASHSEED gets the seed's digits, the form a later interpreter takes (not "True").
@pytest.mark.parametrize("seed, text", [(0, "0"), (1234, "1234"), (2**32 - 1, "4294967295"), (True, "1")])
def test_set_seed_call_order_with_one_seed_object(seed, text, monkeypatch):
    log, _ = recorders(monkeypatch)
    assert rt.set_seed(seed=seed) is None
    assert [entry[0] for entry in log[:4]] == SEED_STEPS
    assert all(entry[1] == (seed,) and entry[1][0] is seed and entry[2] == {} for entry in log[:4])
    assert log[4:] == [("cudnn.deterministic", True), ("cudnn.benchmark", False), ("environ", "PYTHONHASHSEED", text)]


# None seeds numpy and random afresh, but torch takes no None: refused too.
TORCH_SEED_SLIPS = SEED_SLIPS + [("None", None, TypeError, ["seed must be an int", "got None (NoneType)"])]


@pytest.mark.parametrize("label, seed, error, words", TORCH_SEED_SLIPS, ids=[s[0] for s in TORCH_SEED_SLIPS])
def test_set_seed_refuses_a_seed_some_generator_refuses_before_seeding_any(label, seed, error, words, monkeypatch):
    log, _ = recorders(monkeypatch)
    check_seed_slip(rt, log, seed, error, words)


def test_set_seed_refuses_none_as_its_type_stub_says(monkeypatch):
    log, _ = recorders(monkeypatch)
    check_seed_types(rt, log, taken=[0, 2**32 - 1, True], refused=[None, "0", 2.5, np.int64(5)])


@pytest.mark.parametrize("fail", SEED_STEPS)
def test_set_seed_stops_at_the_failing_step(fail, monkeypatch):
    log, error = recorders(monkeypatch, fail=fail)
    check_stops_at_failure(rt, log, error, SEED_STEPS, fail)


def draws():
    return torch.rand(4).tolist(), np.random.rand(4).tolist(), [random.random() for _ in range(4)]


def test_seeded_draws_repeat(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "unset")
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", False)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", True)

    def cudnn_settled():
        assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False

    check_draws_repeat(rt, draws, cudnn_settled)


@pytest.mark.parametrize("seed, text", [(5, "5"), (True, "1")])
def test_interpreters_started_after_set_seed_start(seed, text, monkeypatch):
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", torch.backends.cudnn.deterministic)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", torch.backends.cudnn.benchmark)
    check_later_interpreters(rt, seed, text, monkeypatch)
