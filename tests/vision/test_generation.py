import inspect
import logging
import warnings
from pathlib import Path

import numpy as np
import pytest
import torch

import lumvex.vision.generation as generation
from support.configs import make_config

CLASSES = ["zero", "one", "two"]
GREY = dict(channel_slice=np.s_[:, :1], alpha_slice=np.s_[:, 1:])
RGBA = dict(channel_slice=np.s_[:, :3], alpha_slice=np.s_[:, 3:])


def composite(x):
    """Colour times alpha: the model sees three channels, and the alpha channel gets a gradient."""
    return x[:, :3] * x[:, 3:]


class RecordingLogger:
    """Stands in for the run recorder: keeps every call, in order, in a shared event list."""

    def __init__(self, events, *args):
        self.events = events
        self.events.append(("Logger", args))
        self._bind(*args)

    def update(self, *args):
        self.events.append(("update", args))
        self._bind(*args)

    def _bind(self, config, target_mask, objectives, transforms, base_classes, base_class_ix, type):
        self.target_class_labels = [f"target {row}" for row in range(len(target_mask))]

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        self.events.append(("step_log", step, dict(logits=logits, probs=probs, losses=losses, lrs=lrs,
                                                   lr_values=list(lrs))))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc, post_proc_alpha_collapsed,
                    orig_logits, final=False):
        self.events.append(("verbose_log", step, dict(
            logits=logits, probs=probs, losses=losses, lrs=lrs, lr_values=list(lrs),
            transformed_input=transformed_input, post_proc=post_proc,
            post_proc_alpha_collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits, final=final)))

    def logged(self, kind=None):
        return [e for e in self.events if e[0] in ("step_log", "verbose_log") and (kind is None or e[0] == kind)]

    def final(self):
        kind, step, args = self.logged()[-1]
        assert kind == "verbose_log" and args["final"] is True
        return args


@pytest.fixture
def events(monkeypatch):
    """Every logger call, info line and probe call of a run, in order."""
    events = []
    monkeypatch.setattr(generation, "Logger", lambda *args: RecordingLogger(events, *args))
    monkeypatch.setattr(generation, "log", lambda message: events.append(("log", message)))
    torch.manual_seed(0)
    return events


def linear(channels=1, classes=3, size=4):
    torch.manual_seed(1)
    return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(channels * size * size, classes))


class SpatialModel(torch.nn.Module):
    """A segmentation-like model: one map of scores per class."""

    def __init__(self, classes=3):
        super().__init__()
        torch.manual_seed(1)
        self.conv = torch.nn.Conv2d(1, classes, 1)

    def forward(self, x):
        return self.conv(x)


def images(n=2, channels=1, size=4, seed=2):
    return np.random.default_rng(seed).random((n, channels, size, size), dtype=np.float32)


def diagonal_mask(n=2, classes=3):
    return np.eye(n, classes)


def run(config, model=None, target_mask=None, input=None, **kwargs):
    model = linear() if model is None else model
    target_mask = diagonal_mask() if target_mask is None else target_mask
    input = images() if input is None else input
    for key, value in GREY.items():
        kwargs.setdefault(key, value)
    return generation.generator(config, model, target_mask, input, **kwargs)


def config(**vision):
    user = {k: vision.pop(k) for k in ("verbose", "device") if k in vision}
    vision.setdefault("class_list", CLASSES)
    return make_config(user=user, vision=vision)


class Recorder:
    """An objective (or transform) that keeps what every call received."""

    def __init__(self, fn=None):
        self.calls = []
        self.fn = fn

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.fn(**kwargs)


def logit_loss(logits, target_mask, **_):
    return -(logits * target_mask).mean(dim=-1)


# ---------------------------------------------------------------- module and signature


def test_signature_and_shared_default_objects():
    sig = inspect.signature(generation.generator)
    assert list(sig.parameters) == [
        "config", "model", "target_mask", "input", "objectives", "objective_weights", "transforms", "preprocessing",
        "post_processing", "optim", "alpha_mask", "alpha_slice", "channel_slice", "input_mask", "type",
        "base_classes", "base_class_ix", "logger"]
    defaults = generation.generator.__defaults__
    assert len(defaults) == 14 and generation.generator.__kwdefaults__ is None
    objectives, weights, transforms, preprocessing, post_processing, optim = defaults[:6]
    assert objectives == [generation.logit_objective]
    assert transforms == [] and post_processing == [] and transforms is not post_processing
    assert type(preprocessing) is torch.nn.Identity
    assert optim is torch.optim.Adam
    assert defaults[6:] == (None, None, None, None, "prototype", None, None, None)
    assert generation.generator.__module__ == "lumvex.vision.generation"
    # The names the generator works with come from its neighbours.
    assert generation.np is np and generation.torch is torch
    for name in ("compose", "add_alpha", "blur", "LRFinder", "Logger", "log", "tqdm"):
        assert callable(getattr(generation, name))


@pytest.mark.parametrize("call", [
    lambda: generation.generator(None, None, None),
    lambda: generation.generator(*range(19)),
    lambda: generation.generator(None, None, None, None, colour=1),
    lambda: generation.generator(None, None, None, None, config=None),
])
def test_bad_calls_raise_type_error_before_anything_runs(call, events):
    with pytest.raises(TypeError):
        call()
    assert events == []


def test_defaults_are_shared_and_left_unchanged(events):
    before = generation.generator.__defaults__
    contents = [list(d) if isinstance(d, list) else d for d in before]
    run(config(max_steps=2))
    run(config(max_steps=2))
    after = generation.generator.__defaults__
    assert all(a is b for a, b in zip(before, after))
    assert [list(d) if isinstance(d, list) else d for d in after] == contents
    # The default objective list itself reaches the run recorder.
    assert events[0][1][2] is before[0]


# ---------------------------------------------------------------- set-up


def test_new_logger_gets_callers_values_before_device_line(events):
    mask = diagonal_mask()
    objectives = [logit_loss]
    transforms = [lambda x: x]
    result = run(config(max_steps=1), target_mask=mask, objectives=objectives, transforms=transforms,
                 base_classes=[1], base_class_ix=0, type="isolation")
    kind, args = events[0]
    assert kind == "Logger"
    assert args[1] is mask and args[2] is objectives and args[3] is transforms
    assert args[4:] == ([1], 0, "isolation")
    assert events[1] == ("log", "Using device cpu")
    assert [e for e in events if e[0] == "log"] == [("log", "Using device cpu")]
    assert result[2].events is events


def test_passed_logger_is_updated_and_returned(events):
    logger = RecordingLogger(events, config(), diagonal_mask(), [], [], None, None, "prototype")
    cfg = config(max_steps=1)
    mask = diagonal_mask()
    *_, returned = run(cfg, target_mask=mask, logger=logger, type="baseline")
    assert returned is logger
    kind, args = events[1]
    assert kind == "update" and args[0] is cfg and args[1] is mask and args[6] == "baseline"
    assert sum(e[0] == "Logger" for e in events) == 1


def test_model_is_left_on_device_in_inference_mode(events):
    model = linear()
    model.train()
    run(config(max_steps=1, device=torch.device("cpu")), model=model)
    assert not model.training
    assert ("log", "Using device cpu") in events


# ---------------------------------------------------------------- logging schedule


def schedule(logger):
    marks = {"verbose_log": "V", "step_log": "S"}
    return [("F" if args.get("final") else marks[kind]) + str(step) for kind, step, args in logger.logged()]


@pytest.mark.parametrize("max_steps, log_freq, verbose, expected", [
    (10, 4, 2, ["V1", "S2", "S3", "V4", "S5", "S6", "S7", "V8", "S9", "S10", "F10"]),
    (10, 4, 0, ["V1", "V4", "V8", "F10"]),
    (8, 4, 1, ["V1", "S2", "S3", "V4", "S5", "S6", "S7", "S8", "F8"]),
    (1, 3, 1, ["S1", "F1"]),
    (1, 1, 0, ["F1"]),
    (5, 1, 0, ["V1", "V2", "V3", "V4", "F5"]),
    (4, 9, 2, ["V1", "S2", "S3", "S4", "F4"]),
    (3, 2, -1, ["V1", "V2", "F3"]),
])
def test_logging_schedule(events, max_steps, log_freq, verbose, expected):
    *_, logger = run(config(max_steps=max_steps, log_freq=log_freq, verbose=verbose))
    assert schedule(logger) == expected


def test_log_freq_zero_fails_at_step_two(events):
    with pytest.raises(ZeroDivisionError):
        run(config(max_steps=3, log_freq=0))
    assert [e[1] for e in events if e[0] in ("step_log", "verbose_log")] == [1]


def test_logged_values(events):
    n_obj = 2
    model = linear()
    x = images()
    *_, logger = run(config(max_steps=3, log_freq=2, verbose=2), model=model, input=x,
                     objectives=[logit_loss] * n_obj, post_processing=[lambda t: t * 10])
    calls = logger.logged()
    for kind, step, args in calls:
        assert args["logits"].shape == args["probs"].shape == (2, 3)
        assert args["losses"].shape == (n_obj, 2)
        assert all(type(args[k]) is np.ndarray for k in ("logits", "probs", "losses"))
        # The generator's own list, handed over live.
        assert args["lrs"] is calls[0][2]["lrs"] and args["lr_values"] == [0.05, 0.05]
    first = calls[0][2]
    with torch.no_grad():
        expected_orig = model(torch.tensor(x)).numpy()
    np.testing.assert_allclose(first["orig_logits"], expected_orig, rtol=1e-6)
    # Step 1 keeps the starting images (the first step's input is the one before its update).
    np.testing.assert_allclose(first["post_proc"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["post_proc_alpha_collapsed"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["transformed_input"], x, rtol=1e-6)
    np.testing.assert_allclose(first["probs"], torch.softmax(torch.tensor(first["logits"]), -1).numpy(), rtol=1e-5)


@pytest.mark.parametrize("use_alpha", [False, True])
def test_alpha_preview(events, use_alpha):
    x = images(channels=4)
    x[:, 3] = 0.0  # fully transparent: the composited preview is all background
    *_, logger = run(config(max_steps=1, use_alpha=use_alpha), model=linear(channels=3), input=x,
                     transforms=[composite], **RGBA)
    args = logger.final()
    np.testing.assert_array_equal(args["post_proc"], x)
    if not use_alpha:
        np.testing.assert_array_equal(args["post_proc_alpha_collapsed"], x)
        return
    preview = args["post_proc_alpha_collapsed"]
    assert preview.shape == (2, 3, 4, 4)
    # The background is each image's own colour values in a shuffled order.
    for p in range(2):
        np.testing.assert_allclose(np.sort(preview[p], axis=None), np.sort(x[p, :3], axis=None))


# ---------------------------------------------------------------- results


def test_results_are_numpy_from_the_best_inputs(events):
    x = images()
    model = linear()
    final_inputs, final_logits, logger = run(config(max_steps=4), model=model, input=x,
                                             preprocessing=lambda t: t * 2)
    assert type(final_inputs) is np.ndarray and final_inputs.dtype == np.float32
    assert type(final_logits) is np.ndarray and final_logits.shape == (2, 3)
    best = logger.final()["post_proc"]
    np.testing.assert_allclose(final_inputs, best * 2, rtol=1e-6)
    with torch.no_grad():
        np.testing.assert_allclose(final_logits, model(torch.tensor(best) * 2).numpy(), rtol=1e-5)


def test_alpha_only_results_hold_the_colour_channels(events):
    x = images(channels=4)
    final_inputs, final_logits, logger = run(config(max_steps=3, alpha_only=True, lr=0.5), model=linear(channels=3),
                                             input=x, transforms=[composite], **RGBA)
    assert final_inputs.shape == (2, 3, 4, 4)
    # Only the alpha channel is optimised; the colour channels are the starting ones.
    np.testing.assert_array_equal(final_inputs, x[:, :3])
    best = logger.final()["post_proc"]
    assert best.shape == (2, 4, 4, 4) and not np.allclose(best[:, 3], x[:, 3])


@pytest.mark.parametrize("channel_ix, start_axes", [(1, (2, 3)), (3, (1, 2))])
def test_spatial_outputs(events, channel_ix, start_axes):
    # Four classes on 4x4 maps, so that both reductions give rows of the same length.
    model = SpatialModel(classes=4)
    x = images()
    final_inputs, final_logits, logger = run(config(max_steps=2, channel_ix=channel_ix), model=model, input=x,
                                             target_mask=diagonal_mask(classes=4))
    with torch.no_grad():
        maps = model(torch.tensor(x))
    args = logger.final()
    np.testing.assert_allclose(args["orig_logits"], maps.amax(dim=list(start_axes)).numpy(), rtol=1e-6)
    # Every step's output is reduced over its spatial axes; the returned logits are the raw maps.
    assert args["logits"].shape == (2, 4)
    assert final_logits.shape == (2, 4, 4, 4)


# ---------------------------------------------------------------- keep tests


class Tracker:
    """A transform that keeps every model input it sees (the item's input before the step's update)."""

    def __init__(self):
        self.seen = []

    def __call__(self, x):
        self.seen.append(x.detach().clone())
        return x


@pytest.mark.parametrize("type_, always_update, objective_weight, kept", [
    ("prototype", False, 1.0, "first"),
    ("prototype", True, 1.0, "last"),
    ("prototype", False, -1.0, "last"),
    ("baseline", False, 1.0, "last"),
    ("isolation", False, 1.0, "last"),
    ("sample_isolation", False, 1.0, "last"),
])
def test_keep_tests(events, type_, always_update, objective_weight, kept):
    # The objective lowers the target probability at every step, so only the first step
    # is an improvement; the other cases keep every step.
    tracker = Tracker()
    outputs = []

    def falling(logits, target_mask, **_):
        value = (logits * target_mask).mean(dim=-1)
        outputs.append(value.detach().clone())
        return value

    cfg = config(max_steps=4, always_update=always_update, objective_weight=objective_weight, verbose=2)
    x = images(n=1)
    final_inputs, _, logger = run(cfg, input=x, target_mask=diagonal_mask(n=1), objectives=[falling],
                                  transforms=[tracker], type=type_)
    at = 0 if kept == "first" else -1
    np.testing.assert_allclose(final_inputs, tracker.seen[at].numpy(), rtol=1e-6)
    np.testing.assert_allclose(logger.final()["losses"], outputs[at].numpy().reshape(1, 1), rtol=1e-6)
    probs = [args["probs"][0, 0] for _, _, args in logger.logged()]
    assert probs[0] > probs[-2] if kept == "last" else len(set(probs)) == 1


def test_equal_probabilities_count_as_improvement(events):
    model = linear()
    with torch.no_grad():
        model[1].weight.zero_()  # the output no longer depends on the input
    tracker = Tracker()
    final_inputs, *_ = run(config(max_steps=3), model=model, input=images(n=1), target_mask=diagonal_mask(n=1),
                           transforms=[tracker], objectives=[lambda input, **_: input.sum().reshape(1)])
    np.testing.assert_allclose(final_inputs, tracker.seen[-1].numpy())
    assert not np.allclose(tracker.seen[0].numpy(), tracker.seen[-1].numpy())


@pytest.mark.parametrize("type_, logit_clamp, clamped", [
    ("prototype", True, False),
    ("baseline", True, True),
    ("isolation", True, True),
    ("sample_isolation", True, True),
    ("isolation", False, False),
])
def test_logit_clamp(events, type_, logit_clamp, clamped):
    seen = []

    def rising(logits, target_mask, **_):
        seen.append(logits.detach().clone())
        return -(logits * target_mask).sum(dim=-1)

    cfg = config(max_steps=5, logit_clamp=logit_clamp, lr=0.5, isolation_lr=0.5)
    *_, logger = run(cfg, objectives=[rising], type=type_)
    args = logger.final()
    orig = args["orig_logits"]
    raised = args["logits"] > orig + 1e-6
    assert raised.any() != clamped
    if clamped:
        # Items take turns within a step, so call k belongs to item k % 2.
        assert all((s.numpy() <= orig[k % 2] + 1e-6).all() for k, s in enumerate(seen))
        # Probabilities come from the logits before the cap.
        assert not np.allclose(args["probs"], torch.softmax(torch.tensor(args["logits"]), -1).numpy())


# ---------------------------------------------------------------- objectives


def test_objective_keywords(events):
    first, second = Recorder(logit_loss), Recorder(logit_loss)
    alpha_mask = torch.ones(1, 1, 4, 4)
    x = images(n=2, channels=4)
    run(config(max_steps=2), model=linear(channels=3), input=x, objectives=[first, second], transforms=[composite],
        alpha_mask=alpha_mask, **RGBA)
    assert len(first.calls) == len(second.calls) == 4  # two items, two steps
    for call in first.calls:
        assert list(call) == ["input", "all_inputs", "orig_logits", "all_logits", "logits", "target_mask",
                              "alpha_mask", "alpha"]
        assert call["input"].shape == (1, 4, 4, 4)
        assert call["orig_logits"].shape == call["logits"].shape == call["target_mask"].shape == (1, 3)
        assert call["all_logits"].shape == (2, 3)
        assert call["logits"].requires_grad
        assert call["alpha_mask"] is alpha_mask
        torch.testing.assert_close(call["alpha"], call["input"][:, 3:])
    # At step 1 only the last item sees every item's best input.
    assert first.calls[0]["all_inputs"] == []
    assert first.calls[1]["all_inputs"].shape == (2, 4, 4, 4)
    assert first.calls[2]["all_inputs"].shape == (2, 4, 4, 4)
    torch.testing.assert_close(first.calls[1]["target_mask"], torch.tensor([[0.0, 1.0, 0.0]]))
    # Both objectives of one item-step see the same values.
    for a, b in zip(first.calls, second.calls):
        torch.testing.assert_close(a["all_logits"], b["all_logits"])


@pytest.mark.parametrize("weights, expected", [(None, [1.0, 1.0, 1.0]), ([2.0, 0.0, -1.0], [2.0, 0.0, -1.0])])
def test_objective_weights_scale_the_losses(events, weights, expected):
    def constant(value):
        return lambda logits, **_: (logits * 0).sum(dim=-1) + value

    objectives = [constant(1.0), constant(2.0), constant(3.0)]
    *_, logger = run(config(max_steps=1, verbose=2), objectives=objectives, objective_weights=weights)
    losses = logger.final()["losses"]
    # One row per objective, one column per item.
    np.testing.assert_allclose(losses, (np.array(expected) * [1.0, 2.0, 3.0])[:, None].repeat(2, axis=1))


def test_a_single_loss_of_any_shape_is_the_items_loss(events):
    # A scalar and a (1, 1) loss each count as the item's one loss, weighted on its own row.
    objectives = [lambda logits, **_: logits.sum(), lambda logits, **_: logits[:, :1]]
    *_, logger = run(config(max_steps=1), objectives=objectives, objective_weights=[1.0, 2.0])
    args = logger.final()
    np.testing.assert_allclose(args["losses"], [args["logits"].sum(axis=1), 2 * args["logits"][:, 0]], rtol=1e-6)


# ---------------------------------------------------------------- caller's values


@pytest.mark.parametrize("as_tensor", [False, True])
@pytest.mark.parametrize("alpha_only", [False, True])
def test_callers_input_is_never_changed(events, as_tensor, alpha_only):
    x = images(channels=4)
    original = x.copy()
    given = torch.from_numpy(x) if as_tensor else x
    final_inputs, *_ = run(config(max_steps=3, alpha_only=alpha_only, lr=0.5), model=linear(channels=3),
                           input=given, transforms=[composite], **RGBA)
    np.testing.assert_array_equal(x, original)
    assert not np.allclose(events[-1][2]["post_proc"], original)


def test_input_mask_freezes_masked_pixels(events):
    x = images(n=1)
    mask = torch.ones(1, 1, 4, 4)
    mask[..., :2, :] = 0
    final_inputs, *_ = run(config(max_steps=4, lr=0.5, always_update=True), input=x, target_mask=diagonal_mask(1),
                           input_mask=mask)
    np.testing.assert_array_equal(final_inputs[..., :2, :], x[..., :2, :])
    assert not np.allclose(final_inputs[..., 2:, :], x[..., 2:, :])


def test_input_mask_with_alpha_only_masks_the_alpha_channel(events):
    x = images(n=1, channels=4)
    mask = torch.ones(1, 4, 4, 4)
    mask[..., :2] = 0
    *_, logger = run(config(max_steps=4, lr=0.5, alpha_only=True, always_update=True), model=linear(channels=3),
                     input=x, target_mask=diagonal_mask(1), input_mask=mask, transforms=[composite], **RGBA)
    best = logger.final()["post_proc"]
    np.testing.assert_array_equal(best[:, :3], x[:, :3])
    np.testing.assert_array_equal(best[:, 3, :, :2], x[:, 3, :, :2])
    assert not np.allclose(best[:, 3, :, 2:], x[:, 3, :, 2:])


@pytest.mark.parametrize("shape", [(1, 4, 4), (2, 1, 4, 4), (1, 1, 2, 2)])
def test_misfit_input_mask_is_reported_once_and_ignored(events, shape):
    mask = torch.zeros(shape)
    with pytest.warns(UserWarning) as caught:
        final_inputs, *_ = run(config(max_steps=3, lr=0.5, always_update=True), input_mask=mask)
    messages = [str(w.message) for w in caught if "input_mask" in str(w.message)]
    assert len(messages) == 1
    assert str(tuple(shape)) in messages[0] and "(1, 1, 4, 4)" in messages[0]
    assert not np.allclose(final_inputs, images())


def test_fitting_input_mask_warns_nothing(events):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(config(max_steps=2), input_mask=torch.ones(1, 1, 4, 4))


class GradModeModel(torch.nn.Module):
    """A linear model that notes, for every call, whether gradients were being tracked."""

    def __init__(self):
        super().__init__()
        self.inner = linear()
        self.modes = []

    def forward(self, x):
        self.modes.append(torch.is_grad_enabled())
        return self.inner(x)


def test_callers_model_ends_the_run_as_given(events):
    model = GradModeModel()
    frozen, trained = model.inner[1].weight, model.inner[1].bias
    frozen.requires_grad_(False)
    trained.grad = torch.full_like(trained, 7.0)
    run(config(max_steps=3), model=model)
    # Gradients are taken for the items alone: no parameter gains or loses a gradient.
    assert frozen.grad is None and frozen.requires_grad is False
    assert trained.requires_grad is True
    torch.testing.assert_close(trained.grad, torch.full_like(trained, 7.0))
    # The starting and final passes over every item record no autograd graph; the steps do.
    assert model.modes == [False] + [True] * 6 + [False]


def test_an_item_the_loss_does_not_reach_stays_as_it_was(events):
    # Only the alpha channel is optimised, but the model sees the colour channels alone.
    x = images(n=1, channels=4)
    mask = torch.ones(1, 4, 4, 4)
    *_, logger = run(config(max_steps=3, alpha_only=True, always_update=True), model=linear(channels=3), input=x,
                     target_mask=diagonal_mask(1), input_mask=mask, preprocessing=lambda t: t[:, :3], **RGBA)
    np.testing.assert_array_equal(logger.final()["post_proc"], x)


# ---------------------------------------------------------------- learning-rate probes


class RecordingProbe:
    def __init__(self, events, *args):
        self.events = events
        events.append(("LRFinder", args))

    def update(self, i, lr, losses):
        self.events.append(("probe_update", i, lr, tuple(losses.shape)))
        return lr * 2


@pytest.fixture
def probes(events, monkeypatch):
    monkeypatch.setattr(generation, "LRFinder", lambda *args: RecordingProbe(events, *args))
    return events


@pytest.mark.parametrize("type_, find_lr_steps, probing, start_lr", [
    ("prototype", 3, True, 1e-4),
    ("baseline", 2, True, 1e-4),
    ("prototype", 0, False, 0.05),
    ("isolation", 3, False, 0.25),
    ("sample_isolation", 3, False, 0.25),
])
def test_probes(probes, type_, find_lr_steps, probing, start_lr):
    cfg = config(max_steps=4, verbose=2, find_lr_steps=find_lr_steps, isolation_lr=0.25, min_lr=1e-4, max_lr=1.0,
                 find_lr_windows=2, stop_lr_early=True, mode="pt")
    *_, logger = run(cfg, objectives=[logit_loss, logit_loss], type=type_)
    made = [e for e in probes if e[0] == "LRFinder"]
    updates = [e for e in probes if e[0] == "probe_update"]
    first_lrs = logger.logged()[0][2]["lr_values"]
    if not probing:
        assert made == [] and updates == []
        assert first_lrs == [start_lr, start_lr]
        return
    assert made == [("LRFinder", (1e-4, 1.0, 2, find_lr_steps, True, "pt", f"target {ix}")) for ix in range(2)]
    # Every step, every item: the 0-based step, the item's current rate and its weighted losses.
    assert [(i, lr) for _, i, lr, _ in updates] == [(s, 1e-4 * 2 ** s) for s in range(4) for _ in range(2)]
    assert {shape for *_, shape in updates} == {(2, 1)}
    assert first_lrs == [2e-4, 2e-4]
    assert logger.final()["lr_values"] == [1e-4 * 2 ** 4] * 2


def test_probe_rate_reaches_the_optimiser(probes):
    rates = []

    class Optimiser(torch.optim.SGD):
        def step(self, closure=None):
            rates.append(self.param_groups[0]["lr"])
            return super().step(closure)

    run(config(max_steps=3, find_lr_steps=2, min_lr=0.01, max_lr=1.0), input=images(n=1),
        target_mask=diagonal_mask(1), optim=Optimiser)
    assert rates == pytest.approx([0.01, 0.02, 0.04])


# ---------------------------------------------------------------- blur schedule


@pytest.fixture
def blurs(events, monkeypatch):
    """Records every gradient blur with the step it happened in; the gradient becomes zero."""
    monkeypatch.setattr(generation, "LRFinder", lambda *args: RecordingProbe([], *args))

    def blur(x, ks=3, sigma=1):
        steps = sum(e[0] in ("step_log", "verbose_log") for e in events) + 1
        events.append(("blur", steps, ks, sigma, x.clone()))
        return torch.zeros_like(x)

    monkeypatch.setattr(generation, "blur", blur)
    return events


@pytest.mark.parametrize("input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks", [
    ((64, 64), 0.25, 0.02, 12, 2, [0, 0, 15, 11, 9, 5, 5, 3, 1, 1, 1, 1]),
    ((100,), 0.3, 0.05, 5, 1, [0, 29, 15, 9, 5]),
    ((100,), 0.3, 0.05, 4, 0, [29, 15, 9, 5]),
    ((64, 32), 2.0, 0.5, 3, 0, [63, 45, 31]),
    ((8, 8), 0.9, 0.05, 3, 0, [7, 1, 1]),
    ((64,), 0.25, 0.02, 2, 0, [15, 1]),
    ((64,), 0.25, 0.02, 3, 2, [0, 0, 0]),
    ((64,), 0.25, 0.02, 4, 4, [0, 0, 0, 0]),
    ((64,), 0.005, 0.02, 4, 0, [-1, -1, -1, 1]),
])
def test_blur_schedule(blurs, input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks):
    cfg = config(max_steps=max_steps, find_lr_steps=find_lr_steps, use_blur=True, input_dim=input_dim,
                 blur_max=blur_max, blur_min=blur_min, verbose=1, log_freq=1)
    run(cfg, input=images(n=1), target_mask=diagonal_mask(1))
    blurred = [(step, ks, sigma) for _, step, ks, sigma, _ in (e for e in blurs if e[0] == "blur")]
    expected = [(step, ks, ks / 6) for step, ks in enumerate(all_ks, start=1) if ks > 1]
    assert [(s, int(k), float(sg)) for s, k, sg in blurred] == expected
    assert all(type(k) is np.int32 for _, k, _ in blurred)


@pytest.mark.parametrize("type_, use_blur", [("isolation", True), ("sample_isolation", True), ("prototype", False)])
def test_no_blur_outside_blurred_runs(blurs, type_, use_blur):
    cfg = config(max_steps=4, use_blur=use_blur, input_dim=(64,), blur_max=0.25, blur_min=0.02)
    run(cfg, type=type_)
    assert not [e for e in blurs if e[0] == "blur"]


def test_blur_acts_on_the_masked_gradient_and_replaces_it(blurs):
    x = images(n=1)
    mask = torch.ones(1, 1, 4, 4)
    mask[..., 0, :] = 0
    tracker = Tracker()
    cfg = config(max_steps=2, use_blur=True, input_dim=(64,), blur_max=0.25, blur_min=0.2, always_update=True)
    run(cfg, input=x, target_mask=diagonal_mask(1), input_mask=mask, transforms=[tracker])
    grads = [e[4] for e in blurs if e[0] == "blur"]
    assert len(grads) == 2
    assert (grads[0][..., 0, :] == 0).all() and (grads[0][..., 1:, :] != 0).any()
    # The blurred (here: zero) gradient is the one the optimiser uses: the input never moves.
    torch.testing.assert_close(tracker.seen[-1], torch.tensor(x))


# ---------------------------------------------------------------- failures


def test_run_without_steps_fails(events):
    with pytest.raises(TypeError):
        run(config(max_steps=0))


# ---------------------------------------------------------------- with the run recorder


def test_end_to_end_with_the_run_recorder(in_tmp_dir, caplog):
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    cfg = config(max_steps=6, log_freq=3, verbose=1, find_lr_steps=4, find_lr_windows=2, min_lr=0.01, max_lr=0.1,
                 use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.25)
    model = linear()
    final_inputs, final_logits, logger = run(cfg, model=model)

    folder = in_tmp_dir / "vorn_files"
    images = [f"prototype_{step}_{ix}_{label}.png" for step in (1, 3, 6) for ix, label in enumerate(["zero", "one"])]
    assert sorted(p.name for p in folder.iterdir()) == sorted(images + ["prototype_prototype_entanglement.json"])
    columns, table = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert table.shape == (6, 6)
    assert list(table[:, 5]) == ["vorn_files/prototype_6_0_zero.png", None, None,
                                 None, "vorn_files/prototype_6_1_one.png", None]
    # Without transforms the best inputs' probabilities are those of the returned logits.
    probs = torch.softmax(torch.tensor(final_logits), -1).numpy()
    np.testing.assert_allclose(table[:, 3].astype(float), probs.ravel(), rtol=1e-5)
    messages = [r.getMessage() for r in caplog.records]
    assert "Using device cpu" in messages
    assert sum(m.startswith("Setting lr for zero to ") for m in messages) == 1
    assert sum(m.startswith("Setting lr for one to ") for m in messages) == 1

    # The same Logger records a following isolation run into the prototype's table.
    isolation = config(max_steps=2, log_freq=3, verbose=1, target_classes=[[0], [1]])
    *_, again = run(isolation, model=model, input=final_inputs[1:], target_mask=np.array([[0, 1, 0]]),
                    type="isolation", base_classes=[0], base_class_ix=0, logger=logger)
    assert again is logger
    assert logger.get_table()[1][1, 5] == "vorn_files/isolation_2_0_base_zero_target_one.png"
    logger.finish()


# ---------------------------------------------------------------- recorded results


REFERENCE = Path(__file__).with_name("generation_reference.npz")


class TinyCNN(torch.nn.Module):
    """A small convolutional classifier; with `spatial` it returns one score map per class."""

    def __init__(self, channels=3, classes=3, spatial=False):
        super().__init__()
        torch.manual_seed(3)
        self.conv = torch.nn.Conv2d(channels, 6, 3, padding=1)
        self.head = torch.nn.Conv2d(6, classes, 1) if spatial else torch.nn.Linear(6, classes)
        self.spatial = spatial

    def forward(self, x):
        h = torch.relu(self.conv(x))
        return self.head(h) if self.spatial else self.head(h.mean(dim=(2, 3)))


def jitter(x):
    """A random roll and brightness change drawn from torch's generator."""
    shift = int(torch.randint(-2, 3, (1,)))
    return torch.roll(x, shift, dims=-1) * (1 + 0.05 * torch.rand(1))


def seeded_run(name):
    """The recorded runs: each path of the loop (probe, blur, mask, clamp, alpha only, spatial output)."""
    torch.manual_seed(0)
    size = 12
    x = images(n=2, channels=3, size=size, seed=5)
    mask = torch.ones(1, 3, size, size)
    mask[..., :3, :3] = 0
    blur = dict(use_blur=True, input_dim=(size, size), blur_max=0.6, blur_min=0.1)
    if name == "prototype":
        cfg = config(max_steps=8, find_lr_steps=3, min_lr=0.01, max_lr=0.5, find_lr_windows=3, **blur)
        return run(cfg, model=TinyCNN(), input=x, objectives=[generation.logit_objective, generation.minimise_hf],
                   objective_weights=[1.0, 0.5], transforms=[jitter], input_mask=mask, **RGBA)
    if name == "isolation":
        xa = images(n=2, channels=4, size=size, seed=6)
        cfg = config(max_steps=5, alpha_only=True, logit_clamp=True, isolation_lr=0.3)
        return run(cfg, model=TinyCNN(), input=xa, transforms=[composite, jitter], type="isolation",
                   objectives=[logit_loss, generation.alpha_objective], **RGBA)
    if name == "baseline":
        cfg = config(max_steps=6, lr=0.1, always_update=True, **blur)
        return run(cfg, model=TinyCNN(spatial=True), input=x, target_mask=diagonal_mask(classes=3),
                   transforms=[jitter], type="baseline", **RGBA)
    cfg = config(max_steps=5, lr=0.2, objective_weight=-1.0)
    return run(cfg, model=TinyCNN(), input=images(n=3, channels=3, size=size, seed=7),
               target_mask=diagonal_mask(n=3), preprocessing=lambda t: (t - 0.5) * 2, optim=torch.optim.SGD, **RGBA)


SEEDED = ["prototype", "isolation", "baseline", "sgd"]


@pytest.mark.parametrize("name", SEEDED)
def test_seeded_runs_give_the_recorded_results(events, name):
    # Recorded from the generator while it still took gradients for the model's weights too:
    # taking them for the items alone must not change any result.
    final_inputs, final_logits, _ = seeded_run(name)
    recorded = np.load(REFERENCE)
    np.testing.assert_allclose(final_inputs, recorded[f"{name}_inputs"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(final_logits, recorded[f"{name}_logits"], rtol=1e-5, atol=1e-5)
