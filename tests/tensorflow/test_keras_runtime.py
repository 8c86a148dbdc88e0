import random
import types

import numpy as np
import pytest
import tensorflow as tf

import lumvex.common_utils.keras_runtime as rt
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
        rt, "tf", tf, [lambda: rt.get_device("GPU"), lambda: rt.set_seed(), lambda: rt.set_seed(1, seed=1)]
    )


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


def test_get_device_answers_the_names_its_type_stub_gives(monkeypatch):
    answers = set()
    for listed in ([], ["gpu0"]):
        monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind, listed=listed: listed)
        answers.add(rt.get_device())
    assert answers == stub_device_names(rt.__name__)


def test_get_device_on_this_machine():
    assert rt.get_device() == "CPU"


STEPS = ["np.random.seed", "random.seed", "environ", "tf.random.set_seed"]


def recorders(monkeypatch, fail=None):
    """Replaces the module's tf, np, random and os with recorders; `fail` names a seeding call that raises."""
    return stand_ins(
        monkeypatch,
        rt,
        fail,
        "tf",
        lambda call, log: types.SimpleNamespace(random=types.SimpleNamespace(set_seed=call("tf.random.set_seed"))),
        environ_as_call=True,
    )


# None is taken by every generator here (each seeds itself afresh) and handed on as it is; PYTHONHASHSEED then
# says "random", and any other seed is written as its digits, the forms a later interpreter takes.
@pytest.mark.parametrize("seed, text", [(0, "0"), (42, "42"), (2**32 - 1, "4294967295"), (True, "1"), (None, "random")])
def test_set_seed_call_order_with_one_seed_object(seed, text, monkeypatch):
    log, _ = recorders(monkeypatch)
    assert rt.set_seed(seed=seed) is None
    assert [entry[0] for entry in log] == STEPS
    assert log[2][1] == ("PYTHONHASHSEED", text)
    assert all(log[i][1] == (seed,) and log[i][1][0] is seed and log[i][2] == {} for i in (0, 1, 3))


@pytest.mark.parametrize("label, seed, error, words", SEED_SLIPS, ids=[s[0] for s in SEED_SLIPS])
def test_set_seed_refuses_a_seed_some_generator_refuses_before_seeding_any(label, seed, error, words, monkeypatch):
    log, _ = recorders(monkeypatch)
    check_seed_slip(rt, log, seed, error, words + ["or None"])


def test_set_seed_takes_none_as_its_type_stub_says(monkeypatch):
    log, _ = recorders(monkeypatch)
    check_seed_types(rt, log, taken=[0, 2**32 - 1, True, None], refused=["0", 2.5, np.int64(5)])


@pytest.mark.parametrize("fail", ["np.random.seed", "random.seed", "tf.random.set_seed"])
def test_set_seed_stops_at_the_failing_step(fail, monkeypatch):
    log, error = recorders(monkeypatch, fail=fail)
    check_stops_at_failure(rt, log, error, STEPS, fail)


def draws():
    return (
        tf.random.uniform([4]).numpy().tolist(),
        tf.random.normal([2]).numpy().tolist(),
        np.random.rand(4).tolist(),
        [random.random() for _ in range(4)],
    )


def test_seeded_draws_repeat(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "unset")
    check_draws_repeat(rt, draws)


def test_seed_none_draws_afresh(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "unset")
    rt.set_seed(1234)
    seeded = draws()
    rt.set_seed(None)
    fresh = draws()
    rt.set_seed(None)
    again = draws()
    for a, b in [(seeded, fresh), (seeded, again), (fresh, again)]:
        assert all(x != y for x, y in zip(a, b, strict=True))


@pytest.mark.parametrize("seed, text", [(5, "5"), (True, "1"), (None, "random")])
def test_interpreters_started_after_set_seed_start(seed, text, monkeypatch):
    check_later_interpreters(rt, seed, text, monkeypatch)
