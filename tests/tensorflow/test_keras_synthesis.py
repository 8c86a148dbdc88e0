import gc
import logging
import re
import threading
import types
import warnings
import weakref
from pathlib import Path

import keras
import numpy as np
import pytest
import tensorflow as tf

import lumvex.vision.keras_synthesis as synthesis
from support.generator_contract import (
    BAD_BLUR_BOUNDS,
    BLUR_CASES,
    CLAMP_CASES,
    KEEP_CASES,
    MASK_BLUR,
    RECORDED_RUN,
    WEIGHT_CASES,
    GeneratorContract,
    Recorder,
    RecordingLogger,
    Tracker,
    check_alpha_preview,
    check_bad_blur_bounds,
    check_blur_schedule,
    check_clamp,
    check_fitting_mask,
    check_isolation_joins,
    check_kept,
    check_later_item_field,
    check_logged_values,
    check_masked_rows,
    check_misfit_mask,
    check_numpy_results,
    check_recorded_run,
    check_signature,
    check_spatial_outputs,
    check_weighted_losses,
    make_run,
    recorded_blurs,
    recorded_events,
    recorded_probes,
)
from support.generator_reads import diagonal_mask, field_reads, generator_config, part_reads, recording_config

GREY = dict(channel_slice=np.s_[..., :1], alpha_slice=np.s_[..., 1:])
RGBA = dict(channel_slice=np.s_[..., :3], alpha_slice=np.s_[..., 3:])


def composite(x):
    """Colour times alpha: the model sees three channels, and the alpha channel gets a gradient."""
    return x[..., :3] * x[..., 3:]


def record(store, *tensors):
    """Appends numpy copies of `tensors` to `store` whenever this point runs, eagerly or inside the graph."""

    def keep(*values):
        copies = tuple(np.array(v.numpy()) for v in values)
        store.append(copies if len(copies) > 1 else copies[0])
        return []

    tf.py_function(keep, list(tensors), [])


@pytest.fixture
def events(monkeypatch):
    """Every logger call, info line and probe call of a run, in order."""
    events = recorded_events(monkeypatch, synthesis)
    tf.random.set_seed(0)
    return events


@pytest.fixture(params=["graph", "eager"])
def mode(request):
    """Steps after the first run as one graph; the same run with every graph function run eagerly."""
    tf.config.run_functions_eagerly(request.param == "eager")
    yield request.param
    tf.config.run_functions_eagerly(False)


@pytest.fixture
def eager():
    """Every graph function runs eagerly, so Python-level recorders see every call."""
    tf.config.run_functions_eagerly(True)
    yield
    tf.config.run_functions_eagerly(False)


def linear(channels=1, classes=3, size=4, seed=1):
    """A linear classifier of (size, size, channels) images with fixed weights."""
    model = keras.Sequential([keras.Input((size, size, channels)), keras.layers.Flatten(), keras.layers.Dense(classes)])
    rng = np.random.default_rng(seed)
    model.set_weights(
        [rng.normal(0, 0.5, (size * size * channels, classes)).astype(np.float32), np.zeros(classes, np.float32)]
    )
    return model


def spatial(classes=4):
    """A segmentation-like model: one (4, 4) map of scores per class, channels last."""
    model = keras.Sequential([keras.Input((4, 4, 1)), keras.layers.Conv2D(classes, 1)])
    rng = np.random.default_rng(1)
    model.set_weights([rng.normal(0, 1, (1, 1, 1, classes)).astype(np.float32), np.zeros(classes, np.float32)])
    return model


def images(n=2, channels=1, size=4, seed=2):
    return np.random.default_rng(seed).random((n, size, size, channels), dtype=np.float32)


run = make_run(synthesis, linear, images, GREY)


def config(**vision):
    """A run configuration of channels-last (4, 4) images, in the TensorFlow mode."""
    return generator_config(**{"channel_ix": 3, "mode": "tf", "input_dim": (4, 4), **vision})


def logit_loss(logits, target_mask, **_):
    return -tf.reduce_mean(logits * target_mask, axis=-1)


def softmax(logits):
    return tf.nn.softmax(logits).numpy()


# ---------------------------------------------------------------- what both generators do alike


def outputs(form):
    """The linear model's logits twice ("two"), or in a dictionary ("dict")."""
    x = keras.Input((4, 4, 1))
    logits = linear()(x)
    return keras.Model(x, [logits, keras.layers.Identity()(logits)] if form == "two" else {"logits": logits})


class TestAlike(GeneratorContract):
    """The tests both generators pass alike, run on this one with a plain Python objective: every step runs
    item after item in Python."""

    module, module_name, mode, channels = synthesis, "lumvex.vision.keras_synthesis", "tf", GREY
    run, config, objective = staticmethod(run), staticmethod(config), staticmethod(logit_loss)
    images, model_of_outputs = staticmethod(images), staticmethod(outputs)


class TestAlikeCompiled(TestAlike):
    """The same with the objective as a graph function: the steps after the first are compiled."""

    objective = staticmethod(tf.function(logit_loss))


# ---------------------------------------------------------------- module and signature


def test_signature_and_shared_default_objects():
    preprocessing, optim = check_signature(synthesis, "lumvex.vision.keras_synthesis")
    assert preprocessing is tf.identity
    assert optim is tf.optimizers.Adam


def test_module_bindings():
    import tqdm

    import lumvex.common_utils.console as console
    import lumvex.common_utils.rate_probe as rate_probe
    import lumvex.common_utils.run_recorder as run_recorder
    import lumvex.vision.keras_augment as keras_augment
    import lumvex.vision.keras_criteria as keras_criteria

    assert synthesis.tf is tf and synthesis.np is np and synthesis.tqdm is tqdm.tqdm
    assert synthesis.Logger is run_recorder.Logger and synthesis.LRFinder is rate_probe.LRFinder
    assert synthesis.log is console.log
    for module in (keras_criteria, keras_augment):
        public = [name for name in dir(module) if not name.startswith("_")]
        assert all(getattr(synthesis, name) is getattr(module, name) for name in public if name != "tf")
    assert synthesis.compose is keras_augment.compose and synthesis.blur is keras_augment.blur
    assert synthesis.minimise_diff is keras_criteria.minimise_diff


# ---------------------------------------------------------------- set-up


def test_model_is_left_not_trainable(events):
    model = linear()
    assert model.trainable
    run(config(max_steps=1, device="/CPU:0"), model=model)
    assert not model.trainable
    assert ("log", "Using device /CPU:0") in events


# ---------------------------------------------------------------- logged values


def test_logged_values(events):
    model = linear()
    x = images()
    calls = check_logged_values(run, config, model, x, logit_loss, model(x).numpy(), softmax)
    assert [kind for kind, *_ in calls] == ["verbose_log", "verbose_log", "step_log", "verbose_log"]
    assert all(type(step) is int for _, step, _ in calls)
    first = calls[0][2]
    assert all(type(first[k]) is np.ndarray for k in ("transformed_input", "post_proc", "orig_logits"))


@pytest.mark.parametrize("use_alpha", [False, True])
def test_alpha_preview(events, use_alpha):
    x = images(channels=4)
    x[..., 3] = 0.0  # fully transparent: the composited preview is all background
    check_alpha_preview(
        run, config, linear(channels=3), x, x[..., :3], use_alpha, (2, 4, 4, 3), transforms=[composite], **RGBA
    )


# ---------------------------------------------------------------- results


def test_results_are_numpy_from_the_best_inputs(events, mode):
    model = linear()
    final_inputs = check_numpy_results(run, config, model, images(), lambda batch: model(batch).numpy())
    assert final_inputs.shape == (2, 4, 4, 1)


def test_prototype_run_raises_the_target_probability(events, mode):
    x = images(n=3)
    model = linear()
    start = tf.nn.softmax(model(x)).numpy()
    final_inputs, final_logits, logger = run(config(max_steps=15, lr=0.1), model=model, input=x, target_mask=np.eye(3))
    probs = tf.nn.softmax(final_logits).numpy()
    assert (np.diag(probs) > np.diag(start) + 0.1).all(), (np.diag(start), np.diag(probs))
    np.testing.assert_allclose(logger.final()["probs"], probs, rtol=1e-5)


def test_alpha_only_results_hold_the_colour_channels_preprocessed_once(events, mode):
    x = images(channels=4)
    seen = []

    def spy(t):
        record(seen, t)
        return t

    final_inputs, final_logits, logger = run(
        config(max_steps=3, alpha_only=True, lr=0.5),
        model=linear(channels=3),
        input=x,
        transforms=[spy, composite],
        preprocessing=lambda t: t * 2,
        **RGBA,
    )
    assert final_inputs.shape == (2, 4, 4, 3)
    # Only the alpha channel is optimised; the colour channels are the starting ones, preprocessed once.
    np.testing.assert_allclose(final_inputs, x[..., :3] * 2, rtol=1e-6)
    # Every step joins the raw colour channels to the optimised alpha.
    assert len(seen) == 6
    for k, joined in enumerate(seen):
        np.testing.assert_array_equal(joined[..., :3], x[k % 2 : k % 2 + 1, ..., :3])
    best = logger.final()["post_proc"]
    assert best.shape == (2, 4, 4, 4) and not np.allclose(best[..., 3], x[..., 3])
    np.testing.assert_array_equal(best[..., :3], x[..., :3])


@pytest.mark.parametrize("channel_ix, start_axes", [(3, (1, 2)), (1, (2, 3))])
def test_spatial_outputs(events, channel_ix, start_axes):
    # Four classes on 4x4 maps, so that both reductions give rows of the same length.
    model = spatial(classes=4)
    x = images()
    check_spatial_outputs(run, config, model, x, channel_ix, model(x).numpy().max(axis=start_axes))


# ---------------------------------------------------------------- keep tests


@pytest.mark.parametrize("type_, always_update, objective_weight, kept", KEEP_CASES)
def test_keep_tests(events, mode, type_, always_update, objective_weight, kept):
    tracker = Tracker(record)
    outputs = []

    def falling(logits, target_mask, **_):
        value = tf.reduce_mean(logits * target_mask, axis=-1)
        record(outputs, value)
        return value

    cfg = config(max_steps=4, always_update=always_update, objective_weight=objective_weight, verbose=2)
    x = images(n=1)
    final_inputs, final_logits, logger = run(
        cfg, input=x, target_mask=diagonal_mask(n=1), objectives=[falling], transforms=[tracker], type=type_
    )
    assert len(tracker.seen) == len(outputs) == 4
    # What is kept is the step's own input, logits and losses, not the input as it moved on.
    check_kept(final_inputs, logger, tracker.seen, outputs, kept)
    np.testing.assert_allclose(logger.final()["logits"], final_logits, rtol=1e-5)


def test_equal_probabilities_count_as_improvement(events, mode):
    model = linear()
    model.set_weights([np.zeros_like(w) for w in model.get_weights()])  # the output no longer depends on the input
    tracker = Tracker(record)
    final_inputs, *_ = run(
        config(max_steps=3),
        model=model,
        input=images(n=1),
        target_mask=diagonal_mask(n=1),
        transforms=[tracker],
        objectives=[lambda input, **_: tf.reshape(tf.reduce_sum(input), [1])],
    )
    np.testing.assert_allclose(final_inputs, tracker.seen[-1])
    assert not np.allclose(tracker.seen[0], tracker.seen[-1])


@pytest.mark.parametrize("type_, logit_clamp, clamped", CLAMP_CASES)
def test_logit_clamp(events, mode, type_, logit_clamp, clamped):
    seen = []

    def rising(logits, target_mask, **_):
        record(seen, logits)
        return -tf.reduce_sum(logits * target_mask, axis=-1)

    cfg = config(max_steps=5, logit_clamp=logit_clamp, lr=0.5, isolation_lr=0.5)
    *_, logger = run(cfg, objectives=[rising], type=type_)
    assert len(seen) == 10
    check_clamp(logger.final(), seen, clamped, softmax)


# ---------------------------------------------------------------- objectives


class Snapshots(Recorder):
    """An objective that keeps a copy of every keyword's value as it was when it was called (the `input` keyword
    is the item's variable itself, which later steps change)."""

    def __call__(self, **kwargs):
        self.calls.append(
            {k: v if isinstance(v, list) or v is None else np.array(v.numpy()) for k, v in kwargs.items()}
        )
        return self.fn(**kwargs)


def test_objective_keywords_per_item_and_step(events):
    first, second = Snapshots(logit_loss), Snapshots(logit_loss)
    alpha_mask = tf.ones((1, 4, 4, 1))
    x = images(n=2, channels=4)
    model = linear(channels=3)
    run(
        config(max_steps=3),
        model=model,
        input=x,
        objectives=[first, second],
        transforms=[composite],
        alpha_mask=alpha_mask,
        **RGBA,
    )
    assert len(first.calls) == len(second.calls) == 6  # two items, three steps
    for k, call in enumerate(first.calls):
        ix = k % 2
        assert list(call) == [
            "input",
            "all_inputs",
            "orig_input",
            "orig_logits",
            "all_logits",
            "logits",
            "target_mask",
            "alpha_mask",
            "alpha",
        ]
        assert call["input"].shape == (1, 4, 4, 4)
        assert call["orig_logits"].shape == call["logits"].shape == call["target_mask"].shape == (1, 3)
        assert call["all_logits"].shape == (2, 3)
        assert call["alpha_mask"].shape == (1, 4, 4, 1)
        np.testing.assert_array_equal(call["alpha_mask"], alpha_mask)
        np.testing.assert_array_equal(call["alpha"], call["input"][..., 3:])
        # Each item's own starting row, after channel selection and preprocessing.
        np.testing.assert_array_equal(call["orig_input"], x[ix : ix + 1, ..., :3])
        np.testing.assert_allclose(call["orig_logits"], model(x[ix : ix + 1, ..., :3]).numpy(), rtol=1e-6)
        np.testing.assert_array_equal(call["target_mask"], np.eye(2, 3)[ix : ix + 1])
        # The item's row of all_logits is this step's (kept) logits.
        np.testing.assert_allclose(call["all_logits"][ix], call["logits"][0], rtol=1e-6)
    # At step 1 every item sees an empty list; from step 2 on, every item's stored input.
    assert [c["all_inputs"] for c in first.calls[:2]] == [[], []]
    for call in first.calls[2:]:
        assert call["all_inputs"].shape == (2, 4, 4, 4)
    # Item 0's input of step 2 is item 0's row of what item 1 sees in step 2.
    np.testing.assert_array_equal(first.calls[3]["all_inputs"][0], first.calls[2]["input"][0])
    # Both objectives of one item-step see the same values.
    for a, b in zip(first.calls, second.calls, strict=True):
        np.testing.assert_array_equal(a["all_logits"], b["all_logits"])
        np.testing.assert_array_equal(a["input"], b["input"])


def test_objectives_run_once_per_item_and_step_in_the_graph(events):
    counter = tf.Variable(0)

    def counting(logits, target_mask, **_):
        counter.assign_add(1)
        return logit_loss(logits, target_mask)

    run(config(max_steps=5), objectives=[counting, counting])
    assert int(counter.numpy()) == 2 * 2 * 5  # objectives x items x steps


@pytest.mark.parametrize("weights, expected", WEIGHT_CASES)
def test_objective_weights_scale_the_losses(events, weights, expected):
    def constant(value):
        return lambda logits, **_: tf.reduce_sum(logits * 0, axis=-1) + value

    objectives = [constant(1.0), constant(2.0), constant(3.0)]
    *_, logger = run(config(max_steps=1, verbose=2), objectives=objectives, objective_weights=weights)
    check_weighted_losses(logger, expected)


def test_minimise_diff_compares_each_item_with_its_own_start(events):
    x = images(n=2, channels=4)
    x[1] += 1.0
    seen = []

    def diff(**kwargs):
        value = synthesis.minimise_diff(**kwargs)
        record(seen, value)
        return value

    *_, logger = run(
        config(max_steps=2, verbose=2, alpha_only=True),
        model=linear(channels=3),
        input=x,
        objectives=[diff],
        transforms=[composite],
        **RGBA,
    )
    # One value per item; at step 1 each item is its own start.
    assert [s.shape for s in seen] == [(1,)] * 4
    np.testing.assert_allclose(seen[:2], [[0.0], [0.0]], atol=1e-7)
    assert logger.final()["losses"].shape == (1, 2)


# ---------------------------------------------------------------- caller's values


@pytest.mark.parametrize("given", ["numpy", "tensor", "variable"])
@pytest.mark.parametrize("alpha_only", [False, True])
def test_callers_input_is_never_changed(events, given, alpha_only):
    x = images(channels=4)
    original = x.copy()
    value = {"numpy": x, "tensor": tf.constant(x), "variable": tf.Variable(x)}[given]
    run(
        config(max_steps=3, alpha_only=alpha_only, lr=0.5),
        model=linear(channels=3),
        input=value,
        transforms=[composite],
        **RGBA,
    )
    np.testing.assert_array_equal(x, original)
    np.testing.assert_array_equal(np.asarray(value), original)
    assert not np.allclose(events[-1][2]["post_proc"], original)


@pytest.mark.parametrize("use_blur", [False, True])
def test_input_mask_holds_masked_pixels_exactly_without_the_blur(events, mode, use_blur):
    x = images(n=1)
    mask = np.ones((1, 4, 4, 1), np.float32)
    mask[:, :2] = 0
    final_inputs, *_ = run(
        config(**MASK_BLUR, use_blur=use_blur, lr=0.5, always_update=True),
        input=x,
        target_mask=diagonal_mask(1),
        input_mask=mask,
    )
    check_masked_rows(final_inputs[0, ..., 0], x[0, ..., 0], use_blur)


def test_input_mask_with_alpha_only_masks_the_alpha_channel(events, mode):
    x = images(n=1, channels=4)
    mask = np.ones((1, 4, 4, 4), np.float32)
    mask[:, :, :2] = 0
    mask[..., 3:][:, 3] = 0  # only the alpha part of the mask counts
    *_, logger = run(
        config(max_steps=4, lr=0.5, alpha_only=True, always_update=True),
        model=linear(channels=3),
        input=x,
        target_mask=diagonal_mask(1),
        input_mask=mask,
        transforms=[composite],
        **RGBA,
    )
    best = logger.final()["post_proc"]
    np.testing.assert_array_equal(best[..., :3], x[..., :3])
    frozen = mask[..., 3] == 0
    np.testing.assert_array_equal(best[..., 3][frozen], x[..., 3][frozen])
    assert not np.allclose(best[..., 3][~frozen], x[..., 3][~frozen])


@pytest.mark.parametrize("shape", [(4, 4, 1), (2, 4, 4, 1), (1, 2, 2, 1)])
def test_misfit_input_mask_is_reported_once_and_ignored(events, shape):
    check_misfit_mask(run, config, np.zeros(shape, np.float32), shape, "(1, 4, 4, 1)", images())


def test_fitting_input_mask_warns_nothing(events):
    check_fitting_mask(run, config, tf.ones((1, 4, 4, 1)))


# ---------------------------------------------------------------- learning-rate probes


@pytest.fixture
def probes(events, monkeypatch):
    return recorded_probes(monkeypatch, synthesis, events)


def test_probe_rate_reaches_the_optimiser_and_the_item_stays(probes, mode):
    rates, items = [], []

    class Optimiser(keras.optimizers.SGD):
        def apply_gradients(self, grads_and_vars):
            grads_and_vars = list(grads_and_vars)
            record(rates, self.learning_rate)
            items.extend(v for _, v in grads_and_vars)
            return super().apply_gradients(grads_and_vars)

    run(
        config(max_steps=4, find_lr_steps=2, min_lr=0.01, max_lr=1.0),
        input=images(n=1),
        target_mask=diagonal_mask(1),
        optim=Optimiser,
    )
    assert np.allclose(rates, [0.01, 0.02, 0.04, 0.08])
    # One variable for the whole run: the probe never replaces the item.
    assert len({id(v) for v in items}) == 1


def test_real_probe_settles_on_a_rate(events, caplog):
    caplog.set_level(logging.INFO)
    cfg = config(max_steps=6, verbose=2, find_lr_steps=4, find_lr_windows=2, min_lr=0.01, max_lr=1.0)
    *_, logger = run(cfg)
    settled = {r.getMessage() for r in caplog.records if r.getMessage().startswith("Setting lr for ")}
    lrs = logger.final()["lr_values"]
    assert settled == {f"Setting lr for target {ix} to {lr}" for ix, lr in enumerate(lrs)}
    assert all(lr in (0.01, 0.1, 1.0) for lr in lrs), lrs


# ---------------------------------------------------------------- blur schedule


def keep_blur(note, ks, sigma, x):
    """Notes a blur's values when it runs, eagerly or inside the graph."""

    def keep(k, s, g):
        note(k.numpy(), s.numpy(), g.numpy())
        return []

    tf.py_function(keep, [ks, sigma, x], [])


@pytest.fixture
def blurs(events, monkeypatch):
    """Records every gradient blur with the step it happened in; the gradient becomes zero."""
    return recorded_blurs(monkeypatch, synthesis, events, keep_blur, tf.zeros_like)


@pytest.mark.parametrize(
    "input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks",
    BLUR_CASES
    + [
        ((224,), 0.5, 0.01, 10, 2, [0, 0, 111, 63, 35, 19, 11, 5, 3, 1]),
    ],
)
def test_blur_schedule(blurs, mode, input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks):
    # Images of the size input_dim gives: every tap of the kernels must reach them.
    size = max(input_dim)
    check_blur_schedule(
        run,
        config,
        images(n=1, size=size),
        blurs,
        input_dim,
        blur_max,
        blur_min,
        max_steps,
        find_lr_steps,
        all_ks,
        model=linear(size=size),
    )


@pytest.mark.parametrize("input_dim, blur_max, blur_min, words", BAD_BLUR_BOUNDS)
def test_blur_bounds_that_give_no_kernel_sizes_are_refused(mode, input_dim, blur_max, blur_min, words):
    check_bad_blur_bounds(run, config, images(n=1), input_dim, blur_max, blur_min, words)


def test_blur_acts_on_the_masked_gradient_and_replaces_it(blurs, mode):
    x = images(n=1)
    mask = np.ones((1, 4, 4, 1), np.float32)
    mask[:, 0] = 0
    tracker = Tracker(record)
    cfg = config(max_steps=2, use_blur=True, input_dim=(8,), blur_max=1.0, blur_min=0.9, always_update=True)
    run(cfg, input=x, target_mask=diagonal_mask(1), input_mask=mask, transforms=[tracker])
    grads = [g for *_, g in blurs]
    assert len(grads) == 2
    assert (grads[0][:, 0] == 0).all() and (grads[0][:, 1:] != 0).any()
    # The blurred (here: zero) gradient is the one the optimiser uses: the input never moves.
    np.testing.assert_array_equal(tracker.seen[-1], x)


def test_real_blur_smooths_the_gradient(events):
    seen = []

    def spy(x):
        record(seen, x)
        return x

    cfg = config(max_steps=3, use_blur=True, input_dim=(8,), blur_max=1.0, blur_min=0.5, lr=0.5)
    x = np.zeros((1, 8, 8, 1), np.float32)
    run(cfg, model=linear(size=8), input=x, target_mask=diagonal_mask(1), transforms=[spy])
    assert len(seen) == 3 and np.isfinite(seen[-1]).all() and not np.allclose(seen[-1], x)


# ---------------------------------------------------------------- the caller's callables at every step

graph_logit_loss = tf.function(logit_loss)


def plain(fn):
    """`fn` as a plain Python callable (a lambda around it)."""
    return lambda *args, **kwargs: fn(*args, **kwargs)


class Counted:
    """A plain transform that notes which item each call saw: item 1's images are 10 above item 0's."""

    def __init__(self):
        self.items = []

    def __call__(self, x):
        self.items.append(int(float(tf.reduce_mean(x)) > 5))
        return x


# Where a plain callable sits, and what runs compiled around it: (label, the generator arguments around the
# counting transform, whether the transform is called by the run's preprocessing instead).
PLACES = [
    ("a plain transform, the rest compiled", dict(), False),
    ("a plain transform after compiled ones", dict(transforms_before=True), False),
    ("a plain objective: every step item after item", dict(objectives=[plain(logit_loss)]), False),
    ("a plain model: every step item after item", dict(plain_model=True), False),
    ("a plain preprocessing", dict(), True),
]


@pytest.mark.parametrize("label, around, as_preprocessing", PLACES, ids=[p[0] for p in PLACES])
def test_plain_callables_are_called_at_every_step_for_every_item(events, label, around, as_preprocessing):
    around = dict(around)
    counted = Counted()
    x = images(n=2)
    x[1] += 10
    model = linear()
    kwargs = dict(objectives=around.pop("objectives", [graph_logit_loss]))
    if around.pop("plain_model", False):
        kwargs["model"] = plain(model)
    else:
        kwargs["model"] = model
    if as_preprocessing:
        kwargs["preprocessing"] = counted
    else:
        kwargs["transforms"] = [tf.function(lambda t: t * 1.0)] if around.pop("transforms_before", False) else []
        kwargs["transforms"] += [counted]
    run(config(max_steps=4, lr=0.01), input=x, **kwargs)
    # The preprocessing also makes the starting and the final inputs, of the whole batch (mean above 5).
    calls = counted.items[1:-1] if as_preprocessing else counted.items
    assert calls == [0, 1] * 4


def test_a_transform_drawing_with_numpy_draws_at_every_call(events):
    rng = np.random.default_rng(7)
    drawn, seen = [], []

    def roll(x):
        shift = int(rng.integers(-2, 3))
        drawn.append(shift)
        out = tf.roll(x, shift, axis=2)
        seen.append((x.numpy(), out.numpy()))
        return out

    *_, logger = run(
        config(max_steps=5, always_update=True, verbose=2), objectives=[graph_logit_loss], transforms=[roll]
    )
    assert len(drawn) == 10 and len(set(drawn)) > 1
    # Each call rolled the input it was given by its own draw.
    for shift, (x, out) in zip(drawn, seen, strict=True):
        np.testing.assert_array_equal(out, np.roll(x, shift, axis=2))
    # What the last step kept is what its own calls made.
    np.testing.assert_array_equal(logger.final()["transformed_input"], np.concatenate([o for _, o in seen[-2:]]))


def test_a_transform_reading_numpy_values_works(events):
    def gated(x):
        # A decision on the values themselves: the input as it is when it holds any number.
        return x * float(np.isfinite(x.numpy()).all())

    x = images()
    final_inputs, *_ = run(config(max_steps=3, lr=0.1), input=x, objectives=[graph_logit_loss], transforms=[gated])
    assert not np.allclose(final_inputs, x)


def test_graph_function_transforms_run_compiled(events):
    # A counting tf.function runs its Python body only when it is traced (by step 1, taken item after item, and
    # by the compiled steps that follow, where TensorFlow has no trace for the call yet), whatever the number of
    # steps and items.
    def traces(items, steps):
        calls = []

        def counting(x):
            calls.append(1)
            return x

        run(
            config(max_steps=steps),
            input=images(n=items),
            target_mask=np.eye(items, 3),
            transforms=[tf.function(counting)],
            objectives=[graph_logit_loss],
        )
        return len(calls)

    assert max(traces(1, 3), traces(3, 3), traces(3, 12)) <= 2


# ---------------------------------------------------------------- reads in each way of running a step

# How a step runs: (label, the generator arguments that make it so).
ENGINES = [
    ("compiled", dict(objectives=[graph_logit_loss]), 2),
    ("plain transform first", dict(objectives=[graph_logit_loss], transforms=[plain(tf.identity)]), None),
    ("item after item", dict(objectives=[plain(logit_loss)]), None),
]
# Runs: (label, type, settings, items, whether every step is no worse than the kept one, negated objective).
READ_RUNS = [
    (
        "prototype with probe and blur",
        "prototype",
        dict(
            max_steps=5,
            log_freq=2,
            verbose=2,
            find_lr_steps=2,
            find_lr_windows=2,
            use_blur=True,
            input_dim=(4, 4),
            blur_max=0.5,
            blur_min=0.25,
        ),
        2,
        True,
        False,
    ),
    ("prototype whose steps fall", "prototype", dict(max_steps=4, log_freq=2, verbose=2), 1, False, True),
    ("prototype of two items whose steps fall", "prototype", dict(max_steps=4, log_freq=2, verbose=2), 2, False, True),
    (
        "prototype whose steps fall, negative weight",
        "prototype",
        dict(max_steps=4, objective_weight=-1.0),
        1,
        False,
        True,
    ),
    ("isolation of three items", "isolation", dict(max_steps=3, verbose=1, logit_clamp=True), 3, True, False),
]


@pytest.mark.parametrize("engine, kwargs, compiled_from", ENGINES, ids=[e[0] for e in ENGINES])
@pytest.mark.parametrize("label, type_, settings, items, improves, falling", READ_RUNS, ids=[r[0] for r in READ_RUNS])
def test_each_way_of_running_a_step_reads_the_fields_in_order(
    probes, engine, kwargs, compiled_from, label, type_, settings, items, improves, falling
):
    full = config(**settings)
    # A compiled run of a graph function that is not one of the module's terms takes step 1 item after item.
    expected = part_reads(type_, full.vision_config, items, improves, keras=True, compiled_from=compiled_from)
    cfg, reads = recording_config(full, expected)
    kwargs = dict(kwargs)
    if falling:
        loss = tf.function(lambda logits, target_mask, **_: -logit_loss(logits, target_mask))
        kwargs["objectives"] = [loss if kwargs["objectives"][0] is graph_logit_loss else plain(loss)]
    else:
        kwargs["objective_weights"] = [0.0]
    run(cfg, type=type_, input=images(n=items), target_mask=np.eye(items, 3), **kwargs)
    assert field_reads(reads) == expected


class EditingLogger(RecordingLogger):
    """A run recorder that sets `record.name` to `value` when it receives the report of step `at`: the change
    reaches the compiled steps after it from outside them."""

    def __init__(self, events, change, *args):
        self.change = change
        super().__init__(events, *args)

    def _edit(self, step):
        record, name, value, at = self.change
        if step == at:
            setattr(record, name, value)

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        self._edit(step)

    def verbose_log(self, step, *args, **kwargs):
        super().verbose_log(step, *args, **kwargs)
        self._edit(step)


# A field changed between compiled steps, by the run recorder: (label, type, settings, the field, its new value,
# the step whose report changes it, what the reports show: whether each report's probabilities are step 1's,
# or whether each report's logits are capped).
BETWEEN_STEPS = [
    (
        "always_update on after step 2",
        "prototype",
        dict(max_steps=5, log_freq=1, verbose=2),
        "always_update",
        True,
        2,
        "kept first",
        [True, True, False, False, False, False],
    ),
    (
        "objective_weight negative after step 2",
        "prototype",
        dict(max_steps=5, log_freq=1, verbose=2),
        "objective_weight",
        -1.0,
        2,
        "kept first",
        [True, True, False, False, False, False],
    ),
    (
        "objective_weight positive again after step 3",
        "prototype",
        dict(max_steps=5, log_freq=1, verbose=2, objective_weight=-1.0),
        "objective_weight",
        1.0,
        3,
        "kept first",
        [True, False, False, False, False, False],
    ),
    (
        "logit_clamp on after step 2",
        "isolation",
        dict(max_steps=4, log_freq=1, verbose=2, isolation_lr=0.5),
        "logit_clamp",
        True,
        2,
        "capped",
        [True, False, True, True, True],
    ),
]


@pytest.mark.parametrize(
    "label, type_, settings, name, value, at, kind, expected", BETWEEN_STEPS, ids=[b[0] for b in BETWEEN_STEPS]
)
def test_a_field_changed_between_compiled_steps_steers_the_later_steps(
    events, monkeypatch, label, type_, settings, name, value, at, kind, expected
):
    cfg = config(**settings)
    change = (cfg.vision_config, name, value, at)
    monkeypatch.setattr(synthesis, "Logger", lambda *args: EditingLogger(events, change, *args))
    loss = logit_loss if kind == "capped" else (lambda logits, target_mask, **_: -logit_loss(logits, target_mask))
    *_, logger = run(cfg, type=type_, input=images(n=1), target_mask=diagonal_mask(1), objectives=[tf.function(loss)])
    reports = [args for *_, args in logger.logged()]
    if kind == "kept first":
        first = reports[0]["probs"]
        assert [bool(np.array_equal(r["probs"], first)) for r in reports] == expected
    else:
        start = logger.final()["orig_logits"]
        assert [bool(np.all(r["logits"] <= start + 1e-6)) for r in reports] == expected


# ---------------------------------------------------------------- each callable once, each value read the one used


def falling_loss(logits, target_mask, **_):
    """Lowers the target's logit: a prototype step is then no better than the kept one, and the keep test comes
    to objective_weight."""
    return -logit_loss(logits, target_mask)


def engine_call(engine, transforms=(), loss=logit_loss):
    """The generator arguments that make each step run one way, around graph-function `transforms` and the
    objective `loss`: compiled for every item; after a plain transform called in Python ("prefixed"); or item
    after item, the objective a plain callable."""
    transforms = list(transforms)
    if engine == "compiled":
        # A counting transform's graph function itself: its object is a plain callable.
        compiled = [getattr(t, "function", t) for t in transforms]
        return dict(transforms=compiled, objectives=[tf.function(loss)])
    if engine == "prefixed":
        return dict(transforms=[plain(tf.identity)] + transforms, objectives=[tf.function(loss)])
    return dict(transforms=transforms, objectives=[plain(loss)])


STEP_ENGINES = ["compiled", "prefixed", "item after item"]


class CountingTransform:
    """A graph-function transform that counts its runs (not its traces) in a variable; with `noise`, it adds
    normal noise of that spread, drawn inside its graph from a generator of its own, so that the draws are the
    same whether a step runs eagerly or as a graph."""

    def __init__(self, noise=0.0, seed=0):
        self.runs = tf.Variable(0, dtype=tf.int64)
        draws = tf.random.Generator.from_seed(seed)

        def inner(x):
            self.runs.assign_add(1)
            return x + draws.normal(tf.shape(x), stddev=noise) if noise else x

        self.function = tf.function(inner)

    def __call__(self, x):
        return self.function(x)


def editing_run(events, monkeypatch, change, cfg, **call):
    """A run whose recorder sets a field when it receives the report of a step (`change`, as EditingLogger)."""
    monkeypatch.setattr(synthesis, "Logger", lambda *args: EditingLogger(events, change, *args))
    return run(cfg, **call)


# A field changed between steps by the run recorder: (label, type, settings, the field, its new value). Every
# prototype step falls, so that the keep test comes to objective_weight.
CHANGED_FIELDS = [
    ("always_update switched off", "prototype", dict(always_update=True), "always_update", False),
    ("always_update switched on", "prototype", dict(), "always_update", True),
    ("objective_weight made negative", "prototype", dict(), "objective_weight", -1.0),
    ("objective_weight made positive", "prototype", dict(objective_weight=-1.0), "objective_weight", 1.0),
    ("logit_clamp switched on in a baseline", "baseline", dict(), "logit_clamp", True),
    (
        "use_blur switched off",
        "prototype",
        dict(use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.5),
        "use_blur",
        False,
    ),
]


@pytest.mark.parametrize("engine", STEP_ENGINES)
@pytest.mark.parametrize("label, type_, settings, name, value", CHANGED_FIELDS, ids=[c[0] for c in CHANGED_FIELDS])
def test_each_callable_runs_once_per_item_and_step_and_the_steps_follow_the_fields(
    events, monkeypatch, engine, label, type_, settings, name, value
):
    def once(engine):
        counting = CountingTransform()
        cfg = config(max_steps=6, log_freq=1, verbose=2, lr=0.2, **settings)
        final_inputs, final_logits, logger = editing_run(
            [],
            monkeypatch,
            (cfg.vision_config, name, value, 2),
            cfg,
            type=type_,
            **engine_call(engine, [counting], falling_loss),
        )
        return int(counting.runs.numpy()), final_inputs, [args["probs"] for *_, args in logger.logged()]

    runs, final_inputs, reported = once(engine)
    assert runs == 6 * 2
    # The same values and decisions as the run whose every step is taken item after item.
    _, expected_inputs, expected_reports = once("item after item")
    np.testing.assert_allclose(final_inputs, expected_inputs, rtol=1e-5, atol=1e-6)
    for probs, expected in zip(reported, expected_reports, strict=True):
        np.testing.assert_allclose(probs, expected, rtol=1e-5, atol=1e-6)


# How many items a run has: one or two (each item's pass written out in the step's graph), or more (the item
# pass traced once, a graph function called for every item, carrying the kept stacks from item to item).
ITEM_COUNTS = [1, 2, 5, 64]


@pytest.mark.parametrize("engine", ["compiled", "prefixed"])
@pytest.mark.parametrize("items", ITEM_COUNTS)
def test_a_compiled_run_of_any_number_of_items_gives_the_item_after_item_results(events, monkeypatch, engine, items):
    def once(engine):
        tf.random.set_seed(5)
        counting = CountingTransform(noise=0.2)
        cfg = config(max_steps=5, log_freq=1, verbose=2, lr=0.2, use_blur=True, input_dim=(4, 4), blur_max=1.0)
        mask = np.zeros((items, 3), np.float32)
        mask[np.arange(items), np.arange(items) % 3] = 1
        final_inputs, _, logger = run(
            cfg,
            input=images(n=items),
            target_mask=mask,
            **engine_call(engine, [counting], falling_loss if items % 2 else logit_loss),
        )
        return int(counting.runs.numpy()), final_inputs, logger.final()["losses"]

    runs, final_inputs, losses = once(engine)
    assert runs == 5 * items
    _, expected_inputs, expected_losses = once("item after item")
    np.testing.assert_allclose(final_inputs, expected_inputs, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(losses, expected_losses, rtol=1e-5, atol=1e-6)


class FlippingLogger(RecordingLogger):
    """A run recorder that switches always_update at every report, noting the value each step reads."""

    def __init__(self, events, record, *args):
        self.record, self.read_by_step = record, {}
        super().__init__(events, *args)

    def _flip(self, step):
        self.record.always_update = not self.record.always_update
        self.read_by_step[step + 1] = self.record.always_update

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        self._flip(step)

    def verbose_log(self, step, *args, **kwargs):
        super().verbose_log(step, *args, **kwargs)
        self._flip(step)


@pytest.mark.parametrize("engine", STEP_ENGINES)
def test_a_step_read_with_always_update_off_never_keeps_a_lower_target_probability(events, monkeypatch, engine):
    cfg = config(max_steps=40, log_freq=1, verbose=2, lr=0.05)
    loggers = []

    def make(*args):
        loggers.append(FlippingLogger(events, cfg.vision_config, *args))
        return loggers[-1]

    monkeypatch.setattr(synthesis, "Logger", make)
    tf.random.set_seed(3)
    run(cfg, input=images(n=2), **engine_call(engine, [CountingTransform(noise=0.3)]))
    logger = loggers[0]
    mask = diagonal_mask()
    target = [np.sum(args["probs"] * mask, axis=1) for *_, args in logger.logged()]
    dropped = kept = 0
    for step in range(2, 41):
        if logger.read_by_step[step]:
            continue
        before, after = target[step - 2], target[step - 1]
        assert np.all(after >= before), (step, before, after)
        dropped += int(np.sum(after == before))
        kept += int(np.sum(after > before))
    # Both ways of the keep test were taken.
    assert dropped and kept


def test_a_field_a_plain_transform_sets_for_a_later_item_steers_that_item_alone_in_a_compiled_run(events):
    # The shared test takes its steps item after item; here the rest of each item's step is compiled.
    check_later_item_field(TestAlikeCompiled, [tf.function(falling_loss)])


@pytest.mark.parametrize("engine", STEP_ENGINES)
def test_runs_of_a_standard_transform_list_follow_each_other_in_a_process(events, engine):
    for _ in range(3):
        final_inputs, *_ = run(
            config(max_steps=3, input_dim=(4, 4)),
            input=images(n=2),
            **engine_call(engine, synthesis.get_transforms("m", 4, 4, GREY["channel_slice"], GREY["alpha_slice"])),
        )
        assert np.isfinite(final_inputs).all()


class OnceDifferent(types.SimpleNamespace):
    """A record whose field `name` reads `other` at its `at`-th read and its own value at every other."""

    def __init__(self, name, other, at, **fields):
        super().__init__(**fields)
        object.__setattr__(self, "_odd", (name, other, at, [0]))

    def __getattribute__(self, key):
        odd = object.__getattribute__(self, "_odd") if key != "_odd" else None
        if odd is not None and key == odd[0]:
            odd[3][0] += 1
            if odd[3][0] == odd[2]:
                return odd[1]
        return super().__getattribute__(key)


BLUR_ON = dict(use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.5)
# A field that reads otherwise once: (label, the engines, type, settings, the field, its odd value, at which
# read). A compiled step reads the fields that its items read more than once per step in another order than
# item after item (each item's keep test, then each item's loss keep test), so that a field whose value depends
# on how often it was read gives the item-after-item result in the engines that read in the same order.
BOTH = ["compiled", "prefixed"]
ODD_READS = [
    ("logit_clamp on once", BOTH, "isolation", dict(logit_clamp=False), "logit_clamp", True, 7),
    ("use_blur off once", BOTH, "prototype", BLUR_ON, "use_blur", False, 6),
    ("alpha_only off once", BOTH, "isolation", dict(alpha_only=True), "alpha_only", False, 6),
    (
        "channel_ix the same axis counted from the end once",
        BOTH,
        "isolation",
        dict(alpha_only=True),
        "channel_ix",
        -1,
        5,
    ),
    ("channel_ix another axis once", BOTH, "isolation", dict(alpha_only=True), "channel_ix", 2, 5),
    ("always_update on once", ["prefixed"], "prototype", dict(), "always_update", True, 7),
    ("objective_weight negative once", ["prefixed"], "prototype", dict(), "objective_weight", -1.0, 3),
]


@pytest.mark.parametrize(
    "label, engine, type_, settings, name, odd, at",
    [(o[0], engine, *o[2:]) for o in ODD_READS for engine in o[1]],
    ids=[f"{o[0]}-{engine}" for o in ODD_READS for engine in o[1]],
)
def test_a_value_read_is_the_value_used(events, monkeypatch, label, engine, type_, settings, name, odd, at):
    model = linear()  # one model, so that a failure names the same layer

    def once(engine):
        recorded_events(monkeypatch, synthesis)
        cfg = config(max_steps=5, verbose=2, lr=0.2, isolation_lr=0.2, **settings)
        cfg.vision_config = OnceDifferent(name, odd, at, **vars(cfg.vision_config))
        call = dict(engine_call(engine, [], falling_loss), model=model)
        if settings.get("alpha_only"):
            # The model sees the colour channel lit by the alpha channel (or by itself, in the starting pass).
            call.update(
                input=images(n=2, channels=2), preprocessing=tf.function(lambda t: t[..., :1] * (1 + t[..., -1:]))
            )
        try:
            final_inputs, _, logger = run(cfg, type=type_, **call)
        except Exception as error:  # noqa: BLE001 - the failure is the result compared
            return type(error), str(error)
        return final_inputs, [args["probs"] for *_, args in logger.logged()]

    got, expected = once(engine), once("item after item")
    if isinstance(expected[0], type):
        assert got == expected
        return
    np.testing.assert_allclose(got[0], expected[0], rtol=1e-5, atol=1e-6)
    for probs, want in zip(got[1], expected[1], strict=True):
        np.testing.assert_allclose(probs, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("engine", ["prefixed", "item after item"])
def test_a_transform_list_changed_during_a_step_is_called_as_it_holds(events, engine):
    calls = []
    transforms = []

    def leaving(x):
        calls.append(1)
        transforms.remove(leaving)
        return x

    call = engine_call(engine, [], logit_loss)
    transforms += [leaving] + call["transforms"][1:] if engine == "prefixed" else [leaving]
    call["transforms"] = transforms
    run(config(max_steps=3), **call)
    assert len(calls) == 1


class MaskingLogger(RecordingLogger):
    """A run recorder that changes the caller's input mask when it receives the report of step 2: `change(mask)`
    zeroes it in place, or gives it another shape."""

    def __init__(self, events, mask, change, *args):
        self.mask, self.change = mask, change
        super().__init__(events, *args)

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        if step == 2:
            self.change(self.mask)


def zeroed(mask):
    mask[...] = 0


def reshaped(shape):
    def change(mask):
        mask.shape = shape

    return change


# A change the caller makes to its input mask during a run: (label, the change, the words of the error it leads
# to, or None). A mask of another shape that spreads over a gradient as the first did serves the later steps.
MASK_CHANGES = [
    ("zeroed in place", zeroed, None),
    ("without its batch axis", reshaped((4, 4, 1)), None),
    (
        "no longer fitting",
        reshaped((1, 2, 8, 1)),
        r"^input_mask of shape \(1, 2, 8, 1\) no longer fits the items' gradients of shape \(1, 4, 4, 1\)",
    ),
]


@pytest.mark.parametrize("engine", STEP_ENGINES)
@pytest.mark.parametrize("label, change, refused", MASK_CHANGES, ids=[c[0] for c in MASK_CHANGES])
def test_the_input_mask_is_taken_as_it_is_at_each_step(events, monkeypatch, engine, label, change, refused):
    def final(engine):
        mask = np.ones((1, 4, 4, 1), np.float32)
        monkeypatch.setattr(synthesis, "Logger", lambda *args: MaskingLogger([], mask, change, *args))
        return run(config(max_steps=5, log_freq=10, verbose=2, lr=0.2), input_mask=mask, **engine_call(engine))[0]

    if refused:
        with pytest.raises(ValueError, match=refused):
            final(engine)
        return
    got, expected = final(engine), final("item after item")
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
    # The steps before the change moved the items.
    assert not np.allclose(expected, images())


def half_frozen(shape):
    """A mask of `shape` (an item's, or without the batch axis) that freezes the first two rows of pixels."""
    mask = np.ones(shape, np.float32)
    mask[..., :2, :, :] = 0
    return mask


# An input mask whose own shape leaves its rank or lengths unknown, a tf.Variable made with the static shape
# `static` (None: unknown rank): (label, static, the shape of its value, what follows). It is judged by its value
# as it is: a value of an item's shape masks the gradient at every step; one of another shape is warned of once,
# and the run goes on unmasked, as with any misfit mask.
SHAPELESS_MASKS = [
    ("unknown rank", None, (1, 4, 4, 1), "masks"),
    ("unknown lengths", (None, 4, 4, 1), (1, 4, 4, 1), "masks"),
    ("unknown rank, a value without the batch axis", None, (4, 4, 1), "warns"),
]


@pytest.mark.parametrize("engine", STEP_ENGINES)
@pytest.mark.parametrize("label, static, shape, outcome", SHAPELESS_MASKS, ids=[c[0] for c in SHAPELESS_MASKS])
def test_an_input_mask_of_unknown_shape_is_taken_by_its_value(events, engine, label, static, shape, outcome):
    x = images(n=1)
    mask = tf.Variable(half_frozen(shape), shape=tf.TensorShape(static))
    cfg = config(max_steps=4, lr=0.5, always_update=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        final_inputs, *_ = run(cfg, input=x, target_mask=diagonal_mask(1), input_mask=mask, **engine_call(engine))
    said = [str(w.message) for w in caught if "input_mask" in str(w.message)]
    if outcome == "masks":
        assert said == []
        np.testing.assert_array_equal(final_inputs[:, :2], x[:, :2])
    else:
        assert said == [
            f"input_mask of shape {shape} does not match the shape of one input item (1, 4, 4, 1); "
            "the gradient is not masked"
        ]
        assert not np.allclose(final_inputs[:, :2], x[:, :2])
    assert not np.allclose(final_inputs[:, 2:], x[:, 2:])


@pytest.mark.parametrize("engine", STEP_ENGINES)
def test_an_input_mask_of_unknown_rank_is_read_with_the_shape_it_has_at_each_step(events, monkeypatch, engine):
    # Given zeros of another shape at step 2's report (one that spreads over an item's gradient), the later steps
    # take them as they would a mask of the item's shape zeroed in place.
    def final(mask, change):
        monkeypatch.setattr(synthesis, "Logger", lambda *args: MaskingLogger([], mask, change, *args))
        return run(config(max_steps=5, log_freq=10, verbose=2, lr=0.2), input_mask=mask, **engine_call(engine))[0]

    shapeless = tf.Variable(np.ones((1, 4, 4, 1), np.float32), shape=tf.TensorShape(None))
    reassigned = final(shapeless, lambda mask: mask.assign(np.zeros((4, 4, 1), np.float32)))
    expected = final(np.ones((1, 4, 4, 1), np.float32), zeroed)
    np.testing.assert_allclose(reassigned, expected, rtol=1e-5, atol=1e-6)
    assert not np.allclose(reassigned, images())


def losses_of_shape(shape):
    """An objective returning its loss repeated into `shape`."""

    def loss(logits, target_mask, **_):
        return tf.reshape(tf.tile(tf.reshape(logit_loss(logits, target_mask), [1]), [int(np.prod(shape))]), shape)

    return loss


# An objective's result for one item of two: (shape, refused or the weighted losses' rows).
ITEM_LOSSES = [((1,), None), ((), None), ((1, 1), None), ((2,), None), ((3,), "shape (3,)"), ((2, 2), "shape (2, 2)")]


@pytest.mark.parametrize("engine", STEP_ENGINES)
@pytest.mark.parametrize("shape, refused", ITEM_LOSSES, ids=[str(s) for s, _ in ITEM_LOSSES])
def test_an_objective_gives_one_loss_per_item_or_one_per_starting_image(events, engine, shape, refused):
    call = engine_call(engine, [], losses_of_shape(shape))
    if refused:
        with pytest.raises(ValueError, match=rf"^objective .* returned losses of {re.escape(refused)}, expected one"):
            run(config(max_steps=3), **call)
        return
    *_, logger = run(config(max_steps=3, verbose=2), **call)
    # One row per objective: one loss for each item, or each item's one per starting image.
    assert logger.final()["losses"].shape == (1, 4 if shape == (2,) else 2)


# A record without objective_weight serves a compiled prototype run while its steps do not fall; the first step
# whose keep test comes to it stops the run there: (label, the objective, the reports before it stops, or None).
WITHOUT_WEIGHT = [
    ("steps that rise", lambda logits, target_mask, **_: logit_loss(logits, target_mask), None),
    ("steps that fall", lambda logits, target_mask, **_: -logit_loss(logits, target_mask), ["V1"]),
]


@pytest.mark.parametrize("label, loss, before", WITHOUT_WEIGHT, ids=[w[0] for w in WITHOUT_WEIGHT])
def test_a_compiled_run_reads_objective_weight_only_when_a_keep_test_needs_it(events, label, loss, before):
    cfg = config(max_steps=4, log_freq=1, lr=0.1)
    del cfg.vision_config.objective_weight
    call = dict(input=images(n=1), target_mask=diagonal_mask(1), objectives=[tf.function(loss)])
    if before is None:
        *_, logger = run(cfg, **call)
        assert logger.final()["logits"].shape == (1, 3)
        return
    with pytest.raises(AttributeError, match=r"^config\.vision_config has no field 'objective_weight'$"):
        run(cfg, **call)
    assert [f"V{e[1]}" for e in events if e[0] == "verbose_log"] == before


# ---------------------------------------------------------------- mixed precision


@pytest.fixture
def mixed_float16():
    """Keras's mixed-precision policy for the models the test builds: float16 computations, float32 weights."""
    keras.mixed_precision.set_global_policy("mixed_float16")
    yield
    keras.mixed_precision.set_global_policy("float32")


@pytest.mark.parametrize("engine", STEP_ENGINES)
def test_a_mixed_precision_model_is_taken_by_its_float32_scores(events, mixed_float16, engine):
    model = linear()
    assert model(images()).dtype == tf.float16
    final_inputs, final_logits, logger = run(config(max_steps=6, verbose=2, lr=0.2), model=model, **engine_call(engine))
    assert final_inputs.dtype == final_logits.dtype == np.float32
    reports = [args for *_, args in logger.logged()]
    assert all(r["logits"].dtype == r["probs"].dtype == np.float32 for r in reports)
    # The steps raised every item's target probability, as for a float32 model.
    start, end = (np.sum(softmax(r["logits"]) * diagonal_mask(), axis=1) for r in (reports[0], reports[-1]))
    assert np.all(end > start)


def test_a_float64_models_final_logits_are_its_own_output_on_the_final_inputs(events):
    # The steps take the scores as float32, which the keep test needs; the final logits stay as the model gives
    # them.
    model = keras.Sequential(
        [keras.Input((4, 4, 1)), keras.layers.Flatten(dtype="float64"), keras.layers.Dense(3, dtype="float64")]
    )
    assert model(images()).dtype == tf.float64
    final_inputs, final_logits, logger = run(config(max_steps=4, verbose=2, lr=0.2), model=model)
    assert final_logits.dtype == np.float64
    np.testing.assert_array_equal(final_logits, model(final_inputs).numpy())
    assert all(args["logits"].dtype == np.float32 for *_, args in logger.logged())


class CountingLinear(keras.Model):
    """The linear classifier, counting the runs of its `call` in Python: one per eager call, one per trace."""

    def __init__(self):
        super().__init__()
        self.flatten, self.dense = keras.layers.Flatten(), keras.layers.Dense(3)
        self.runs = 0
        self(images(n=1))
        self.dense.set_weights(linear().layers[-1].get_weights())
        self.runs = 0

    def call(self, x):
        self.runs += 1
        return self.dense(self.flatten(x))


def test_calls_in_a_loop_on_one_model_reuse_its_graph_function_without_tensorflows_warning(events, caplog):
    # One class at a time, as a user makes prototypes of several classes: the starting and final passes go
    # through the model's graph function, traced once for every call, and TensorFlow warns of no retracing.
    model = CountingLinear()
    runs = []

    def one(model, k):
        before = model.runs
        run(config(max_steps=2), model=model, input=images(n=1), target_mask=np.eye(3)[[k % 3]])
        runs.append(model.runs - before)

    one(model, 0)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        for k in range(1, 7):
            one(model, k)
    assert not [r.getMessage()[:160] for r in caplog.records if "retracing" in r.getMessage()]
    # The first call traced the model's graph function; the later ones call the model only in their steps.
    assert runs[1:] == [runs[1]] * 6 and runs[0] == runs[1] + 1
    # The graph function kept for later calls does not keep the model.
    gone = weakref.ref(model)
    del model
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------- failures


def made_optimisers(store):
    """An `optim` that makes Keras Adam optimisers and keeps them in `store`, so that a test sees what a run left
    in each item's optimiser."""

    def make(**kwargs):
        store.append(keras.optimizers.Adam(**kwargs))
        return store[-1]

    return make


def optimiser_states(optimisers):
    """Each item's optimiser as the run left it: its update count, its learning rate and its moments."""
    return [
        (int(o.iterations.numpy()), float(o.learning_rate.numpy()), [np.array(v.numpy()) for v in o.variables[2:]])
        for o in optimisers
    ]


def raised_run(call, cfg=None):
    """A run that raises: its error and what it left in each item's optimiser."""
    optimisers = []
    with pytest.raises(Exception) as raised:
        run(cfg or config(max_steps=3, verbose=1), optim=made_optimisers(optimisers), **call)
    return raised.value, optimiser_states(optimisers)


def check_left_alike(got, expected):
    """Two runs raised the same error (of the same type, with the same first line, or, raised inside a graph,
    the same line of the caller's error) and left the optimisers alike."""
    (error, states), (expected_error, expected_states) = got, expected
    assert type(error) is type(expected_error)
    assert callers_words(error) == callers_words(expected_error)
    assert [s[:2] for s in states] == [s[:2] for s in expected_states]
    for (*_, moments), (*_, expected_moments) in zip(states, expected_states, strict=True):
        # An optimiser that a compiled run built ahead and never used holds zero moments; one made for a run
        # item after item is built at its first update.
        if not (moments and expected_moments):
            assert not np.any([np.any(m) for m in moments + expected_moments])
            continue
        for m, e in zip(moments, expected_moments, strict=True):
            np.testing.assert_allclose(m, e, rtol=1e-5, atol=1e-7)


def callers_words(error):
    """The line of an error that the caller's code wrote: its message, or, for an error TensorFlow passed on
    from inside a graph, the line naming the caller's exception."""
    lines = str(error).splitlines()
    return next((line.split("}} ")[-1] for line in lines if "Error: " in line), lines[0])


def blocking_from(step):
    """A plain transform that cuts the gradient from item step `step` on (counting one per item step: step 2's
    item 0 is 3 of two items)."""
    calls = []

    def transform(x):
        calls.append(1)
        return tf.stop_gradient(x) if len(calls) >= step else x

    return transform


# A loss that does not reach the item: (label, the call in the engine tested, the same in the engine that takes
# every step item after item, the updates each item's optimiser made). The step graph's objectives must be the
# module's own terms for step 1 to run compiled; a prefixed step meets a plain transform that cuts the gradient
# from a later item step on (its step 1 runs item after item).
UNREACHED = [
    (
        "compiled, from step 1",
        lambda: dict(transforms=[tf.function(tf.stop_gradient)], objectives=[synthesis.logit_objective]),
        lambda: dict(transforms=[tf.stop_gradient], objectives=[plain(synthesis.logit_objective)]),
        [0, 0],
    ),
    (
        "prefixed, from step 2",
        lambda: dict(transforms=[blocking_from(3)], objectives=[graph_logit_loss]),
        lambda: dict(transforms=[blocking_from(3)], objectives=[plain(logit_loss)]),
        [1, 1],
    ),
    (
        "prefixed, from step 2's second item",
        lambda: dict(transforms=[blocking_from(4)], objectives=[graph_logit_loss]),
        lambda: dict(transforms=[blocking_from(4)], objectives=[plain(logit_loss)]),
        [2, 1],
    ),
]


@pytest.mark.parametrize("label, call, alike, updates", UNREACHED, ids=[u[0] for u in UNREACHED])
def test_a_loss_that_does_not_reach_the_item_is_refused_by_its_optimiser(events, label, call, alike, updates):
    got = raised_run(call())
    error, states = got
    assert isinstance(error, ValueError) and str(error) == "No gradients provided for any variable."
    assert [s[0] for s in states] == updates
    check_left_alike(got, raised_run(alike()))


class RaisingLogger(RecordingLogger):
    """A run recorder that raises when it receives the report of step 2."""

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        if step == 2:
            raise RuntimeError("the recorder failed at step 2")

    def verbose_log(self, step, *args, **kwargs):
        super().verbose_log(step, *args, **kwargs)
        if step == 2:
            raise RuntimeError("the recorder failed at step 2")


class HalvingProbe:
    """A learning-rate probe that halves the rate at every update; with `raising`, it raises at its update of
    step 2 for item 1."""

    raising = False
    made = 0  # in the run, counted from 0: a run makes one for each item in item order

    def __init__(self, *args):
        self.item = HalvingProbe.made
        HalvingProbe.made += 1

    def update(self, i, lr, losses):
        if self.raising and i == 1 and self.item:
            raise RuntimeError("the probe failed at step 2, item 1")
        return lr / 2


def raising_at_fourth(fn, what):
    """`fn` with a check inside its graph that raises at the fourth call for one item (step 2, item 1)."""
    calls = []

    def check(rows):
        if int(rows) == 1:
            calls.append(1)
            if len(calls) == 4:
                raise RuntimeError(f"the {what} failed at step 2, item 1")
        return np.int32(0)

    def checked(x, *args, **kwargs):
        with tf.control_dependencies([tf.py_function(check, [tf.shape(x)[0]], tf.int32)]):
            return tf.identity(fn(x, *args, **kwargs))

    return checked


def objective_at_fourth():
    inner = raising_at_fourth(lambda logits, target_mask: logit_loss(logits, target_mask), "objective")
    return lambda logits, target_mask, **_: inner(logits, target_mask)


# A run that raises after completed item steps: (label, what raises, the engines it is tried in). Each engine
# leaves every item's optimiser as the engine that takes every step item after item does: the updates of the
# item steps that completed, each blurred as its step read, and the probes' rates.
RAISING = [
    ("the run recorder at step 2's report", "recorder", STEP_ENGINES),
    ("the learning-rate probe at step 2, item 1", "probe", STEP_ENGINES),
    ("a plain transform at step 2, item 1", "transform", ["prefixed", "item after item"]),
    ("the model at step 2, item 1", "model", ["prefixed", "item after item"]),
    ("an objective at step 2, item 1", "objective", ["prefixed", "item after item"]),
]


def raising_call(monkeypatch, engine, what):
    """The generator arguments of a RAISING run in `engine`."""
    monkeypatch.setattr(HalvingProbe, "raising", what == "probe")
    monkeypatch.setattr(HalvingProbe, "made", 0)
    monkeypatch.setattr(synthesis, "LRFinder", HalvingProbe)
    monkeypatch.setattr(
        synthesis, "Logger", lambda *args: (RaisingLogger if what == "recorder" else RecordingLogger)([], *args)
    )
    call = engine_call(engine, [], objective_at_fourth() if what == "objective" else logit_loss)
    if what == "transform":
        transform = raising_at_fourth(lambda x: x, "transform")
        call["transforms"] = [transform] + call["transforms"][1:] if engine == "prefixed" else [transform]
    if what == "model":
        call["model"] = tf.function(raising_at_fourth(linear(), "model"))
    return call


@pytest.mark.parametrize("label, what, engines", RAISING, ids=[r[0] for r in RAISING])
def test_a_run_that_raises_leaves_the_optimisers_as_its_completed_item_steps_left_them(
    events, monkeypatch, label, what, engines
):
    def left(engine):
        # The probe steps before the blur, which blurs step 2 by a kernel of 3.
        cfg = config(
            max_steps=4, verbose=1, find_lr_steps=1, use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.5
        )
        return raised_run(raising_call(monkeypatch, engine, what), cfg)

    expected = left("item after item")
    assert [s[0] for s in expected[1]] == ([2, 2] if what in ("recorder", "probe") else [2, 1])
    for engine in engines:
        check_left_alike(left(engine), expected)


class FailingAdam(keras.optimizers.Adam):
    """Keras's Adam, whose updates fail once `failing` is set."""

    failing = False

    def apply_gradients(self, grads_and_vars):
        if FailingAdam.failing:
            raise RuntimeError("the optimiser failed")
        return super().apply_gradients(grads_and_vars)


class StoppingLogger(RecordingLogger):
    """A run recorder that, at step 2's report, makes the optimisers' later updates fail, then raises `stop`."""

    stop = KeyboardInterrupt

    def _at(self, step):
        if step == 2:
            FailingAdam.failing = True
            raise self.stop("stopped at step 2")

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        self._at(step)

    def verbose_log(self, step, *args, **kwargs):
        super().verbose_log(step, *args, **kwargs)
        self._at(step)


LEFT_UNAPPLIED = "the gradients the completed item steps left could not be applied: RuntimeError: the optimiser failed"

# A run stopped at step 2's report while the gradients its compiled or prefixed item steps left wait to be
# applied, and their application fails: (what stops it, the engine, what leaves the run). An interrupt leaves as
# it came, the failed application noted on it; an ordinary error gives way to the application's, its context.
STOPS = [
    (stop, engine, "noted" if engine != "item after item" else "as raised")
    for stop in (KeyboardInterrupt, SystemExit)
    for engine in STEP_ENGINES
] + [(RuntimeError, "compiled", "replaced"), (RuntimeError, "prefixed", "replaced")]


@pytest.mark.parametrize("stop, engine, outcome", STOPS)
def test_an_interrupt_leaves_the_run_as_an_interrupt_when_the_left_gradients_cannot_be_applied(
    events, monkeypatch, stop, engine, outcome
):
    monkeypatch.setattr(FailingAdam, "failing", False)
    monkeypatch.setattr(StoppingLogger, "stop", stop)
    monkeypatch.setattr(synthesis, "Logger", lambda *args: StoppingLogger([], *args))
    with pytest.raises(BaseException) as raised:
        run(config(max_steps=3, verbose=1, log_freq=1), optim=FailingAdam, **engine_call(engine))
    error = raised.value
    if outcome == "replaced":
        assert type(error) is RuntimeError and str(error) == "the optimiser failed"
        assert type(error.__context__) is stop and str(error.__context__) == "stopped at step 2"
        return
    assert type(error) is stop and str(error) == "stopped at step 2"
    assert getattr(error, "__notes__", []) == ([LEFT_UNAPPLIED] if outcome == "noted" else [])


@pytest.mark.parametrize("fail_at", [1, 2])
def test_device_scope_and_tapes_are_left_when_the_run_raises(events, monkeypatch, fail_at):
    """The model fails at its Python call number `fail_at`: the trace of the starting forward pass, or the trace
    of the step, inside the item's gradient tape."""
    scopes = {"tape": [0, 0], "device": [0, 0]}

    class Counted:
        def __init__(self, manager, kind):
            self.manager, self.kind = manager, kind

        def __enter__(self):
            scopes[self.kind][0] += 1
            return self.manager.__enter__()

        def __exit__(self, *exc):
            scopes[self.kind][1] += 1
            return self.manager.__exit__(*exc)

    proxy = types.SimpleNamespace(**{name: getattr(tf, name) for name in dir(tf) if not name.startswith("__")})
    proxy.GradientTape = lambda: Counted(tf.GradientTape(), "tape")
    proxy.device = lambda name: Counted(tf.device(name), "device")
    monkeypatch.setattr(synthesis, "tf", proxy)

    model = linear()
    calls = []

    def failing(x):
        calls.append(1)
        if len(calls) == fail_at:
            raise RuntimeError("model failed")
        return model(x)

    with pytest.raises(RuntimeError, match="model failed"):
        run(config(max_steps=3), model=failing, input=images(n=1), target_mask=diagonal_mask(1))
    assert scopes["device"] == [1, 1]
    assert scopes["tape"][0] == (fail_at - 1) and scopes["tape"][0] == scopes["tape"][1]


# ---------------------------------------------------------------- threads


def pooled(seed):
    """A classifier of channels-last images of any size: a fixed 3x3 convolution, then the mean over the image."""
    model = keras.Sequential(
        [keras.Input((None, None, 1)), keras.layers.Conv2D(3, 3, padding="same"), keras.layers.GlobalAveragePooling2D()]
    )
    rng = np.random.default_rng(seed)
    model.set_weights([rng.normal(0, 0.5, w.shape).astype(np.float32) for w in model.get_weights()])
    return model


@pytest.mark.slow
def test_runs_from_eight_threads_at_once(events, monkeypatch):
    # Each round gives every run images of a size not seen before, so that the graph functions all runs share
    # (the default objective, the blur and the kernel it builds) are traced and differentiated anew while the
    # eight runs start together. Run side by side, such rounds used to fail almost every time.
    monkeypatch.setattr(synthesis, "tqdm", lambda steps: steps)
    threads, failures = 8, []
    for size in (5, 6, 7, 8):
        cfg = config(max_steps=3, input_dim=(size, size), use_blur=True, blur_max=1.0, blur_min=0.5)
        models = [pooled(seed) for seed in range(threads)]
        start = threading.Barrier(threads)
        results = [None] * threads

        def work(k, size=size, cfg=cfg, models=models, start=start, results=results):
            x = images(n=2, size=size, seed=k)
            start.wait()
            try:
                results[k] = run(cfg, model=models[k], input=x)[0]
            except Exception as error:  # noqa: BLE001 - every failure is reported below
                failures.append(f"{size}: {type(error).__name__}: {error}")

        workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert failures == []
        # Each run went its own way: the same as the same run alone.
        alone = run(cfg, model=models[3], input=images(n=2, size=size, seed=3))[0]
        np.testing.assert_allclose(results[3], alone, rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------- with the run recorder


@pytest.mark.slow
def test_end_to_end_with_the_run_recorder(in_tmp_dir, caplog):
    caplog.set_level(logging.INFO)
    tf.random.set_seed(0)
    model = linear()
    final_inputs, final_logits, logger = run(
        config(**RECORDED_RUN), model=model, objectives=[synthesis.logit_objective, synthesis.minimise_diff]
    )
    messages = [r.getMessage() for r in caplog.records]
    check_recorded_run(in_tmp_dir / "vorn_files", logger, softmax(final_logits), messages)
    check_isolation_joins(run, config, model, final_inputs, logger)


# ---------------------------------------------------------------- recorded results


REFERENCE = Path(__file__).with_name("keras_synthesis_reference.npz")


def tiny_cnn(channels=3, classes=3, spatial=False):
    """A small convolutional classifier with fixed weights; with `spatial` it returns one score map per class."""
    layers = [keras.Input((12, 12, channels)), keras.layers.Conv2D(6, 3, padding="same", activation="relu")]
    layers += (
        [keras.layers.Conv2D(classes, 1)]
        if spatial
        else [keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(classes)]
    )
    model = keras.Sequential(layers)
    rng = np.random.default_rng(3)
    model.set_weights([rng.normal(0, 0.5, w.shape).astype(np.float32) for w in model.get_weights()])
    return model


def jitter(seed, strength=0.05):
    """A random roll and brightness change (by up to `strength`) drawn from a generator of its own, so that the
    draws are the same whether a step runs eagerly or as a graph."""
    draws = tf.random.Generator.from_seed(seed)

    def inner(x):
        shift = draws.uniform([], -2, 3, dtype=tf.int32)
        return tf.roll(x, shift, axis=2) * (1 + strength * draws.uniform([], -1, 1))

    return inner


def closeness(input, all_inputs, **_):
    """How far the item is from every kept input; nothing at step 1, where there are none yet."""
    if isinstance(all_inputs, list):
        return tf.reduce_mean(input * 0, axis=[1, 2, 3])
    return tf.reshape(tf.reduce_mean(tf.abs(all_inputs - input)), [1])


def seeded_run(name):
    """The recorded runs: every run type and each path of the step (probe, blur, mask, keep test, clamp, alpha
    only, alpha mask, spatial output, another optimiser, a term that reads the starting images)."""
    size = 12
    blur = dict(use_blur=True, input_dim=(size, size), blur_max=0.6, blur_min=0.1)
    x = images(n=3, channels=3, size=size, seed=5)
    xa = images(n=2, channels=4, size=size, seed=6)
    mask = np.ones((1, size, size, 3), np.float32)
    mask[:, :3, :3] = 0
    if name == "prototype":
        cfg = config(
            max_steps=9, find_lr_steps=3, min_lr=0.01, max_lr=0.5, find_lr_windows=3, verbose=2, log_freq=4, **blur
        )
        objectives = [synthesis.logit_objective, synthesis.minimise_hf, synthesis.maximise_diversity, closeness]
        return run(
            cfg,
            model=tiny_cnn(),
            input=x,
            target_mask=np.eye(3),
            objectives=objectives,
            objective_weights=[1.0, 0.5, 0.3, 0.2],
            transforms=[jitter(1, 0.6)],
            input_mask=mask,
            **RGBA,
        )
    if name == "isolation":
        cfg = config(max_steps=5, alpha_only=True, logit_clamp=True, isolation_lr=0.3, verbose=2, use_alpha=True)
        return run(
            cfg,
            model=tiny_cnn(),
            input=xa,
            transforms=[composite, jitter(2)],
            type="isolation",
            objectives=[logit_loss, synthesis.alpha_objective],
            **RGBA,
        )
    if name == "sample_isolation":
        alpha_mask = np.zeros((1, size, size, 1), np.float32)
        alpha_mask[:, size // 2 :] = 1
        amask = np.ones((1, size, size, 4), np.float32)
        amask[:, :, :2] = 0
        cfg = config(max_steps=4, alpha_only=True, isolation_lr=0.2, verbose=2)
        return run(
            cfg,
            model=tiny_cnn(),
            input=xa,
            transforms=[composite],
            type="sample_isolation",
            objectives=[synthesis.logit_objective, synthesis.masked_alpha_objective, synthesis.minimise_alpha_hf],
            alpha_mask=alpha_mask,
            input_mask=amask,
            **RGBA,
        )
    if name == "baseline":
        cfg = config(max_steps=6, lr=0.1, always_update=True, logit_clamp=True, verbose=2, **blur)
        return run(cfg, model=tiny_cnn(spatial=True), input=x[:2], transforms=[jitter(3)], type="baseline", **RGBA)
    if name == "difference":
        cfg = config(max_steps=4, lr=0.3, verbose=2, always_update=True)
        return run(
            cfg,
            model=tiny_cnn(),
            input=x[:2],
            transforms=[jitter(5)],
            objectives=[synthesis.logit_objective, synthesis.minimise_diff],
            objective_weights=[1.0, 2.0],
            **RGBA,
        )
    cfg = config(max_steps=6, lr=0.2, objective_weight=-1.0, verbose=2, log_freq=2)
    return run(
        cfg,
        model=tiny_cnn(),
        input=x,
        target_mask=np.eye(3),
        preprocessing=lambda t: (t - 0.5) * 2,
        optim=keras.optimizers.SGD,
        transforms=[jitter(4)],
        **RGBA,
    )


SEEDED = ["prototype", "isolation", "sample_isolation", "baseline", "difference", "sgd"]
REPORTED = ["logits", "probs", "losses", "lr_values", "transformed_input", "post_proc", "post_proc_alpha_collapsed"]


def seeded_results(name):
    """What a recorded run gives: its result and the numbers and images of every report, by name."""
    final_inputs, final_logits, logger = seeded_run(name)
    results = {"inputs": final_inputs, "logits": final_logits}
    for k, (kind, step, args) in enumerate(logger.logged()):
        for key in REPORTED:
            if key in args:
                results[f"{k}_{kind}_{step}_{key}"] = np.asarray(args[key], np.float32)
    return results


@pytest.mark.parametrize("name", SEEDED)
def test_seeded_runs_give_the_recorded_results(events, name):
    # Recorded from the generator while every item's step was written into one graph of all the items and
    # the first step ran eagerly: a step made once for all items must give the same results.
    recorded = np.load(REFERENCE)
    results = seeded_results(name)
    expected = sorted(key[len(name) + 1 :] for key in recorded.files if key.startswith(name + ":"))
    assert sorted(results) == expected
    for key, value in results.items():
        np.testing.assert_allclose(value, recorded[f"{name}:{key}"], rtol=1e-5, atol=1e-5, err_msg=key)
