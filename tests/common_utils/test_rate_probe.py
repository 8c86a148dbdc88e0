import inspect
import logging
import math
import re
import subprocess
import sys

import numpy as np
import pytest
import torch

import lumvex.common_utils.console as console
import lumvex.common_utils.rate_probe as rate_probe
from lumvex.common_utils.rate_probe import LRFinder

ATTRIBUTES = [
    "min_lr",
    "max_lr",
    "num_windows",
    "lr_window",
    "best_loss",
    "best_lr",
    "lr_losses",
    "mult",
    "lr",
    "stop_lr_early",
    "mode",
    "class_name",
    "find_lr",
]


@pytest.fixture
def logged(monkeypatch):
    lines = []
    monkeypatch.setattr(rate_probe, "log", lines.append)
    return lines


def step_losses(value):
    # The loss of a step is the mean of the first element's values.
    return [torch.tensor([value - 1.0, value + 1.0], dtype=torch.float64), torch.tensor([1e9])]


def walk(probe, losses, lr, start=0):
    """Drives the probe as a generator does: each returned rate is passed back in."""
    returned = []
    for i, loss in enumerate(losses, start):
        lr = probe.update(i, lr, step_losses(loss))
        returned.append(lr)
    return returned


def new_probe(stop_lr_early=False, num_windows=4, num_steps=8, min_lr=0.125, max_lr=2.0, mode="pt"):
    return LRFinder(min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, "cat")


def test_module_and_class_shape():
    assert rate_probe.np is np and rate_probe.log is console.log
    assert LRFinder.__bases__ == (object,)
    assert [k for k in vars(LRFinder) if not k.startswith("__") or k == "__init__"] == ["__init__", "update"]
    assert (
        str(inspect.signature(LRFinder)) == "(min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name)"
    )
    assert str(inspect.signature(LRFinder.update)) == "(self, i, lr, losses)"


def test_constructor_sets_attributes_in_order():
    probe = LRFinder(
        min_lr=1e-3, max_lr=1e-1, num_windows=3, num_steps=10, stop_lr_early=0, mode="pt", class_name="cat"
    )
    assert list(vars(probe)) == ATTRIBUTES
    assert probe.lr_window == 3 and type(probe.lr_window) is int
    assert probe.best_loss == 999999999.0 and type(probe.best_loss) is float
    assert probe.best_lr == probe.lr == probe.min_lr == 1e-3 and probe.max_lr == 1e-1
    assert probe.mult == pytest.approx(100 ** (1 / 3)) and probe.lr_losses == [] and probe.find_lr is True
    assert (probe.stop_lr_early, probe.mode, probe.class_name) == (0, "pt", "cat")
    assert type(LRFinder(1, 4, 2, 4, False, "pt", "x").mult) is float


def test_window_walk_keeps_rate_of_lowest_worst_loss(logged):
    # lr_window 2, ladder 0.125, 0.25, 0.5, 1.0, 2.0.
    probe = new_probe()
    losses = [10, 5, 6, 3, 4, 2, 9, 5, 4]
    returned = walk(probe, losses, probe.min_lr)
    assert returned == [0.25, 0.25, 0.5, 0.5, 1.0, 1.0, 2.0, 2.0, 0.5]
    # Window 2 (losses 3 and 4, run at 0.5) has the lowest worst loss.
    assert probe.best_loss == 4 and probe.best_lr == 0.5 and probe.lr_losses == losses
    assert logged == ["Setting lr for cat to 0.5"]
    assert probe.find_lr is False and probe.lr == 0.125 and probe.mult == 2.0

    # Settled: hands back what it is given, records and logs nothing.
    assert probe.update(9, 0.7, step_losses(0.0)) == 0.7
    assert probe.update(3, 0.7, None) == 0.7
    assert probe.lr_losses == losses and len(logged) == 1


def test_equal_worst_losses_keep_the_earlier_window(logged):
    probe = new_probe()
    walk(probe, [10, 5, 4, 3, 5, 5, 1, 5, 2], probe.min_lr)
    assert probe.best_lr == 0.25 and logged == ["Setting lr for cat to 0.25"]


def test_first_step_always_taken_and_off_window_steps_pass_through(logged):
    probe = new_probe()
    assert probe.update(0, 0.125, step_losses(5e9)) == 0.25
    assert probe.best_loss == 5e9 and probe.best_lr == 0.125
    assert probe.update(1, 3.0, step_losses(0.0)) == 3.0
    assert probe.best_loss == 5e9 and probe.best_lr == 0.125 and probe.lr_losses == [5e9, 0.0]


def test_caller_starting_at_one_judges_against_initial_best(logged):
    probe = new_probe()
    # The first window's worst loss is not below 999999999.0: nothing taken.
    assert walk(probe, [1.0, 999999999.0], 0.125, start=1) == [0.125, 0.25]
    assert probe.best_lr == 0.125 and probe.best_loss == 999999999.0
    walk(probe, [2.0, 3.0], 0.25, start=3)
    assert probe.best_lr == 0.25 and probe.best_loss == 3.0


@pytest.mark.parametrize(
    "stop_lr_early, losses, stop_index, best_lr",
    [
        # Window 2 (i = 4) is more than three times the best: stop there.
        (True, [1.0, 1.0, 1.0, 3.5, 3.5], 4, 0.125),
        # Not more than three times: no stop.
        (True, [1.0, 1.0, 1.0, 3.0, 3.0, 1.0, 1.0, 1.0, 1.0], 8, 0.125),
        # Divergence is ignored at i == lr_window ...
        (True, [1.0, 9.0, 9.0, 0.5, 0.5, 1.0, 1.0, 1.0, 1.0], 8, 0.5),
        # ... and whenever stop_lr_early is false.
        (False, [1.0, 1.0, 1.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0], 8, 0.125),
        # A negative best: diverging means more than best + 2 * |best|.
        (True, [-2.0, -2.0, -2.0, 2.5, 2.5], 4, 0.125),
    ],
)
def test_early_stop_on_divergence(logged, stop_lr_early, losses, stop_index, best_lr):
    probe = new_probe(stop_lr_early=stop_lr_early)
    returned = walk(probe, losses, probe.min_lr)
    assert len(returned) == stop_index + 1 and probe.find_lr is False
    assert returned[-1] == best_lr and logged == [f"Setting lr for cat to {best_lr}"]


def test_stop_by_count_and_left_over_steps(logged):
    probe = new_probe(num_windows=10, num_steps=105, min_lr=1e-4, max_lr=1e-1)
    assert probe.lr_window == 10
    returned = walk(probe, [1.0] * 105, 1e-4)
    # Settles on i = 100; the calls with i = 101..104 keep their rate.
    assert probe.find_lr is False and len(probe.lr_losses) == 101 and len(logged) == 1
    assert returned[100] == 1e-4 and returned[101:] == [1e-4] * 4

    probe = new_probe(num_windows=10, num_steps=100, min_lr=1e-4, max_lr=1e-1)
    walk(probe, [1.0] * 100, 1e-4)
    assert probe.find_lr is True
    walk(probe, [1.0], 0.1, start=100)
    assert probe.find_lr is False


def test_single_window_chooses_between_the_two_ends(logged):
    probe = new_probe(num_windows=1, num_steps=3, min_lr=0.01, max_lr=0.5)
    assert probe.mult == pytest.approx(50.0)
    returned = walk(probe, [4.0, 1.0, 2.0, 3.0], 0.01)
    assert returned[:3] == [pytest.approx(0.5)] * 3 and returned[3] == pytest.approx(0.5)
    assert logged == [f"Setting lr for cat to {probe.best_lr}"] and probe.best_lr == pytest.approx(0.5)


@pytest.mark.parametrize("min_lr, max_lr, returned", [(0.5, 0.5, [0.5, 0.5, 0.5]), (2.0, 0.5, [1.0, 0.5, 2.0])])
def test_flat_and_descending_ladders(logged, min_lr, max_lr, returned):
    probe = new_probe(num_windows=2, num_steps=2, min_lr=min_lr, max_lr=max_lr)
    assert walk(probe, [1.0, 2.0, 3.0], min_lr) == returned


def test_nan_losses(logged):
    # A window holding NaN is never taken (unless it is window 0) and never diverges.
    probe = new_probe(stop_lr_early=True)
    walk(probe, [5.0, 1.0, 1.0, float("nan"), 1.0], 0.125)
    assert probe.find_lr is True and probe.best_lr == 0.25 and probe.best_loss == 1.0
    walk(probe, [1.0, 1.0, 6.0, 6.0], 1.0, start=5)
    assert probe.find_lr is False and probe.best_lr == 0.25
    # A NaN first loss is kept as best: nothing later is taken.
    probe = new_probe(stop_lr_early=True)
    walk(probe, [float("nan"), 1.0, 1.0, 0.5, 0.5, 0.1, 0.1, 0.1, 0.1], 0.125)
    assert probe.find_lr is False and probe.best_lr == 0.125 and math.isnan(probe.best_loss)


def test_log_line_uses_default_text_forms(logged):
    probe = LRFinder(1, 4, 2, 2, False, "pt", 7)
    walk(probe, [1.0, 5.0, 6.0], 1)
    assert logged == ["Setting lr for 7 to 1"]


def test_log_line_goes_through_console(caplog):
    probe = new_probe()
    with caplog.at_level(logging.INFO):
        walk(probe, [1.0] * 9, 0.125)
    assert [r.getMessage() for r in caplog.records] == ["Setting lr for cat to 0.125"]


def test_failing_log_leaves_probe_probing(monkeypatch):
    def fail(message):
        raise RuntimeError("log down")

    monkeypatch.setattr(rate_probe, "log", fail)
    probe = new_probe(num_windows=1, num_steps=1)
    probe.update(0, 0.125, step_losses(1.0))
    with pytest.raises(RuntimeError, match="log down"):
        probe.update(1, 2.0, step_losses(0.5))
    assert probe.find_lr is True and probe.best_lr == 2.0 and probe.lr_losses == [1.0, 0.5]


@pytest.mark.parametrize(
    "args, message",
    [
        (
            (-1, 1.0, 2, 10),
            r"min_lr \(-1\) must be a positive finite number: the probe climbs a ladder of learning "
            r"rates from min_lr to max_lr$",
        ),
        ((1e-3, -1, 2, 10), r"max_lr \(-1\) must be a positive finite number"),
        ((0, 1.0, 2, 10), r"min_lr \(0\) must be a positive finite number"),
        ((1e-3, 0.0, 2, 10), r"max_lr \(0.0\) must be a positive finite number"),
        ((math.nan, 1.0, 2, 10), r"min_lr \(nan\) must be a positive finite number"),
        ((1e-3, math.inf, 2, 10), r"max_lr \(inf\) must be a positive finite number"),
        (
            (10**400, 1.0, 2, 10),
            r"min_lr \(1" + "0" * 56 + r"\.\.\.\) must be a positive finite number: it is "
            r"past the largest float$",
        ),
        ((1e-3, 10**5000, 2, 10), r"max_lr \(a value too long to show\) must be a positive finite number"),
        (
            (1e-3, 1.0, 0, 10),
            r"num_windows \(0\) must be at least 1: the ladder climbs from min_lr to max_lr one rung "
            r"per window$",
        ),
        ((1e-3, 1.0, -2, 0), r"num_windows \(-2\) must be at least 1"),
        ((1e-3, 1.0, 0.5, 10), r"num_windows \(0.5\) must be at least 1"),
        ((1e-3, 1.0, math.nan, 10), r"num_windows \(nan\) must be at least 1"),
    ],
)
def test_a_ladder_that_can_never_work_is_refused_at_construction(args, message):
    with pytest.raises(ValueError, match=r"^LRFinder: " + message):
        LRFinder(*args, False, "pt", "cat")


@pytest.mark.parametrize(
    "args, name, got",
    [
        (("0.1", 1.0, 2, 10), "min_lr", "str"),
        ((1e-3, 1j, 2, 10), "max_lr", "complex"),
        ((1e-3, 1.0, 2, 10), "min_lr", "numpy.ndarray"),
        ((1e-3, 1.0, "4", 10), "num_windows", "str"),
        ((1e-3, 1.0, 2, None), "num_steps", "NoneType"),
    ],
)
def test_a_bound_or_count_that_is_no_number_is_named(args, name, got):
    if got == "numpy.ndarray":
        args = (np.array([1e-3, 1e-2]),) + args[1:]
    error = TypeError
    if got == "Tensor":  # torch refuses to make one number of several with ValueError: that class stays
        args, error = (args[0], torch.ones(3)) + args[2:], ValueError
    expected = "a positive finite number (a learning rate)" if name.endswith("_lr") else "a number"
    with pytest.raises(error, match=rf"^LRFinder: {name} must be {re.escape(expected)}; got {got}$"):
        LRFinder(*args, False, "pt", "cat")


@pytest.mark.parametrize(
    "min_lr, max_lr",
    [(np.float32(1e-3), np.float64(0.5)), (torch.tensor(1e-3), 1), (10**30, 10**30), (1, 4)],
)
def test_any_positive_finite_number_is_a_bound(min_lr, max_lr, logged):
    probe = LRFinder(min_lr, max_lr, 2, 4, False, "pt", "cat")
    assert probe.min_lr is min_lr and probe.max_lr is max_lr  # kept as given
    walk(probe, [1.0] * 5, min_lr)
    assert probe.find_lr is False


@pytest.mark.parametrize("num_steps, num_windows", [(3, 4), (0, 2), (9.5, 10), (math.nan, 2)])
def test_fewer_steps_than_windows_is_refused_at_construction(num_steps, num_windows):
    # A window of zero steps could never be closed: every update would fail.
    with pytest.raises(ValueError, match=rf"num_steps \({num_steps}\) must be at least num_windows \({num_windows}\)"):
        new_probe(num_windows=num_windows, num_steps=num_steps)


def test_as_many_steps_as_windows_is_accepted(logged):
    probe = new_probe(num_windows=3, num_steps=3, min_lr=0.1, max_lr=0.8)
    assert probe.lr_window == 1
    assert walk(probe, [4, 3, 2, 1], probe.min_lr)[-1] == pytest.approx(0.8)


def test_bad_losses_record_nothing():
    probe = new_probe()
    with pytest.raises(
        TypeError,
        match=r"^LRFinder.update: losses must be the step's losses, indexable by 0 \(one "
        r"row per objective\); got int$",
    ):
        probe.update(0, 0.1, 5)
    for empty in ([], torch.empty(0)):
        with pytest.raises(
            ValueError,
            match=r"^LRFinder.update: losses holds no loss; losses\[0\] must be the "
            r"step's loss",
        ):
            probe.update(0, 0.1, empty)
    with pytest.raises(AttributeError):
        probe.update(0, 0.1, [3.0])
    assert probe.lr_losses == []


def test_mode_is_asked_again_before_the_losses_are_read():
    # The framework test of the import comes first, then the one of the
    # recording, and only then is the first loss taken.
    events = []

    class Mode:
        def __eq__(self, other):
            events.append(("mode", other))
            return False

    class Losses:
        def __getitem__(self, key):
            events.append(("losses", key))
            return torch.tensor([2.0])

    probe = LRFinder(0.125, 2.0, 4, 8, False, Mode(), "cat")
    probe.update(1, 0.1, Losses())
    assert events == [("mode", "tf"), ("mode", "tf"), ("losses", 0)]
    assert probe.lr_losses == [2.0]


def test_tf_mode_imports_tensorflow_on_every_call(monkeypatch):
    # A missing TensorFlow fails every call, settled or not, before recording.
    monkeypatch.setitem(sys.modules, "tensorflow", None)
    probe = new_probe(mode="tf")
    with pytest.raises(ImportError):
        probe.update(0, 0.1, step_losses(1.0))
    probe.find_lr = False
    with pytest.raises(ImportError):
        probe.update(0, 0.1, step_losses(1.0))
    assert probe.lr_losses == []


def test_pt_mode_never_imports_frameworks():
    code = (
        "import sys\n"
        "from lumvex.common_utils.rate_probe import LRFinder\n"
        "class Loss:\n"
        "    def mean(self): return self\n"
        "    def item(self): return 1.0\n"
        "p = LRFinder(0.1, 1.0, 1, 1, True, 'pt', 'c')\n"
        "p.update(0, 0.1, [Loss()]); p.update(1, 1.0, [Loss()])\n"
        "assert not p.find_lr\n"
        "assert 'tensorflow' not in sys.modules and 'torch' not in sys.modules, sorted(sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
