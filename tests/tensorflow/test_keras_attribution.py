"""Hierarchical-perturbation saliency for Keras models: grid, thresholds, windows, credits, reports and result."""

import gc
import itertools
import logging
import os
import weakref

import keras
import numpy as np
import pytest
import tensorflow as tf

from lumvex.vision import keras_attribution as ka
from lumvex.vision import keras_augment
from support import keras_saliency_reference as reference
from support.configs import make_config
from support.saliency_checks import (
    GRID_CASES,
    MAP_ROUNDING,
    MISTAKES,
    NO_LEVEL_WARNING,
    NORMALISE_CASES,
    OUTPUT_MISTAKES,
    RECORDED_FILES,
    STEP_CASES,
    WARNED,
    assert_close_to_scale,
    check_grid_levels,
    check_mistake,
    check_no_level,
    check_non_square_windows,
    check_rebound,
    check_repeated_level,
    check_steps,
    check_targets_labelled_alone,
    check_warned,
    check_warned_once,
    config_without,
    pil_image,
    saliency_config,
    step_weights,
    two_columns,
    warned_call,
)
from support.saliency_windows import (
    RecordingLogger,
    all_windows,
    analytic_case,
    analytic_levels,
    half_pixel,
    one_hot,
    region_drops,
    scaled,
    window_block,
    windows_seen,
)
from support.stubs import check_typed_as_it_runs

# ---------------------------------------------------------------------------
# Stand-ins and small models
# ---------------------------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    monkeypatch.setattr(ka, "Logger", RecordingLogger)
    return RecordingLogger


class RegionModel:
    """Logit k is the weighted mean of the image under weights[k] (zero outside its region).

    Takes channels-first batches; every batch it sees is kept, so tests can tell which windows were
    perturbed.
    """

    def __init__(self, weights, scale=None):
        weights = np.asarray(weights, dtype=np.float32)
        self.weights = tf.constant(weights / weights.sum(axis=(1, 2), keepdims=True))
        self.scale = tf.ones(len(weights)) if scale is None else tf.constant(scale, dtype=tf.float32)
        self.trainable = True
        self.batches = []

    def __call__(self, x):
        x = tf.convert_to_tensor(x)
        self.batches.append(x.numpy().copy())
        return tf.einsum("bchw,khw->bk", x, self.weights) / x.shape[1] * self.scale


def small_cnn(seed, shape, classes=5, channels_last=False):
    """A random convolutional classifier whose logits move by whole units when a window is perturbed.

    (The maps are products of (1 + credit) scaled to [0, 1]: credits far below 1 would leave
    only a few significant bits of float32 to compare.) `shape` is the image's (C, H, W). It takes
    channels-first images, or with `channels_last` channels-last ones, as Keras image models do.
    """
    keras.utils.set_random_seed(seed)
    channels, height, width = shape
    inputs = keras.Input((height, width, channels) if channels_last else shape)
    x = inputs if channels_last else keras.layers.Permute((2, 3, 1))(inputs)
    x = keras.layers.Conv2D(8, 3, padding="same", activation="relu")(x)
    x = keras.layers.AveragePooling2D(4)(x)
    x = keras.layers.Flatten()(x)
    dense = keras.layers.Dense(classes)
    model = keras.Model(inputs, dense(x))
    dense.kernel.assign(dense.kernel * 100.0)
    return model


class Calls:
    """A model wrapper counting calls and images. `batch` says how a batch of several images changes the
    outputs: not at all ("alone"), by a tenth of the batch's mean ("coupled"), or by a millionth of their own
    size, as float32 rounding of a batched evaluation does ("rounding")."""

    def __init__(self, model, batch="alone"):
        self.model = model
        self.batch = batch
        self.trainable = True
        self.sizes = []

    def __call__(self, x):
        self.sizes.append(int(x.shape[0]))
        logits = self.model(x)
        if self.batch == "coupled":
            return logits + 0.1 * tf.reduce_mean(logits, axis=0, keepdims=True)
        if self.batch == "rounding" and x.shape[0] > 1:
            return logits * (1 + 1e-6)
        return logits


class TracingCNN(keras.Model):
    """A subclassed convolutional classifier that counts the runs of its `call` in Python: one per eager
    call, one per trace when it is called inside a graph function. Takes channels-first images of any size."""

    def __init__(self, seed, channels=3, classes=5):
        super().__init__()
        keras.utils.set_random_seed(seed)
        self.permute = keras.layers.Permute((2, 3, 1))
        self.conv = keras.layers.Conv2D(8, 3, padding="same", activation="relu")
        self.pool = keras.layers.GlobalAveragePooling2D()
        self.dense = keras.layers.Dense(classes)
        self.runs = 0
        self(np.zeros((1, channels, 8, 8), dtype=np.float32))
        self.dense.kernel.assign(self.dense.kernel * 100.0)
        self.runs = 0

    def call(self, x):
        self.runs += 1
        return self.dense(self.pool(self.conv(self.permute(x))))


def run(model, mask, image, **kwargs):
    config = kwargs.pop("config", None) or saliency_config(kwargs.pop("max_steps", 10))
    return ka.hierarchical_perturbation(config, model, mask, image, **kwargs)


def level_maps(args):
    """The level maps a report carries: the last channel of its four-channel images."""
    return args[6][:, -1:]


def assert_matches_reference(logger, result, expected, expected_result):
    """The reports and the result agree with the reference's (see assert_close_to_scale)."""
    got = [(args[0], args[1], args[2], args[5], args[6], args[7], kw["final"]) for args, kw in logger.logs]
    assert [(g[0], g[-1]) for g in got] == [(e[0], e[-1]) for e in expected]
    for g, e in zip(got, expected, strict=True):
        assert_close_to_scale(g[1], e[1])  # logits
        assert_close_to_scale(g[2], e[2])  # probabilities
        for value, want in zip(g[3:-1], e[3:-1], strict=True):  # blends, maps, normalised images
            assert_close_to_scale(value, want, MAP_ROUNDING)
    assert_close_to_scale(result[0], expected_result[0], MAP_ROUNDING)
    assert_close_to_scale(result[1], expected_result[1])


def compare_with_reference(model, mask, image, substrate, **kwargs):
    """Runs the routine and the reference from the same random state; both see the same model."""
    config = saliency_config(12)
    tf.random.set_seed(7)
    expected, expected_result = reference.hierarchical_perturbation(config, model, mask, image, substrate, **kwargs)
    tf.random.set_seed(7)
    input_c, logits, logger = ka.hierarchical_perturbation(config, model, mask, image, substrate=substrate, **kwargs)
    assert_matches_reference(logger, (input_c, logits), expected, expected_result)
    return logger


# ---------------------------------------------------------------------------
# Against the plain TensorFlow reference
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "substrate, threshold_mode",
    list(itertools.product(["noise", "blur", "fade", "custom"], ["mid-range", "mean", "var"])),
)
def test_every_substrate_and_threshold_mode_matches_the_reference(recorder, substrate, threshold_mode):
    rng = np.random.default_rng(1)
    shape = (3, 16, 20)
    image = rng.random((1,) + shape, dtype=np.float32)
    sub = rng.random((1,) + shape, dtype=np.float32) if substrate == "custom" else substrate
    model = small_cnn(3, shape)
    compare_with_reference(model, one_hot([1, 3], 5), image, sub, threshold_mode=threshold_mode)


@pytest.mark.parametrize(
    "substrate, threshold_mode, interp_mode, shape, rows",
    [
        ("noise", "mid-range", "bilinear", (3, 32, 48), [1, 3]),
        ("blur", "mean", "bilinear", (3, 32, 32), [0, 2, 4]),
        ("custom", "mid-range", "bicubic", (3, 32, 32), [2, 0]),
        ("noise", "var", "bicubic", (3, 32, 32), [0, 1, 3]),
        ("noise", "mid-range", "bilinear", (1, 45, 37), [3]),
        ("fade", "mid-range", "nearest", (3, 24, 24), [1, 2]),
        ("noise", "mean", "area", (3, 24, 28), [0, 4]),
        ("custom", "mid-range", "lanczos3", (2, 20, 28), [0, 3]),
        ("noise", "mid-range", "lanczos5", (3, 24, 24), [4]),
        ("blur", "var", "gaussian", (3, 24, 24), [1, 2]),
        ("noise", "mean", "mitchellcubic", (3, 24, 24), [2, 3]),
    ],
)
def test_sizes_and_resize_methods_match_the_reference(recorder, substrate, threshold_mode, interp_mode, shape, rows):
    rng = np.random.default_rng(2)
    image = rng.random((1,) + shape, dtype=np.float32)
    sub = rng.random((1,) + shape, dtype=np.float32) if substrate == "custom" else substrate
    model = small_cnn(5, shape)
    compare_with_reference(model, one_hot(rows, 5), image, sub, threshold_mode=threshold_mode, interp_mode=interp_mode)


@pytest.mark.parametrize("batch", ["alone", "rounding", "coupled"])
def test_copies_are_batched_only_for_models_whose_outputs_do_not_depend_on_the_batch(recorder, batch):
    # The results equal those of one copy at a time, to 1e-5 of their scale, whether or not the copies were
    # batched.
    rng = np.random.default_rng(2)
    shape = (3, 32, 32)
    image = rng.random((1,) + shape, dtype=np.float32)
    model = Calls(small_cnn(4, shape), batch=batch)
    mask = one_hot([0, 2], 5)
    config = saliency_config()
    expected, expected_result = reference.hierarchical_perturbation(config, model, mask, image, "fade")
    levels = len(expected)
    windows = len(model.sizes) - 1 - levels  # less the unperturbed call and one blend per level
    model.sizes.clear()
    input_c, logits, logger = ka.hierarchical_perturbation(config, model, mask, image, substrate="fade")
    assert_matches_reference(logger, (input_c, logits), expected, expected_result)
    calls = len(model.sizes) - 1 - levels
    images = sum(model.sizes) - 1 - 2 * levels
    if batch == "coupled":
        # One batch of several copies, then every copy of it and all later copies one at a time.
        assert calls == windows + 1 and images > windows + 1
    else:
        # The first four copies are seen once more alone, to compare.
        assert images == windows + 4 and calls < windows / 4


def test_keras_model_is_called_through_one_graph_function_per_image_shape(recorder):
    image = np.random.default_rng(3).random((1, 3, 24, 24), dtype=np.float32)
    model = TracingCNN(6)
    mask = one_hot([1, 4], 5)
    config = saliency_config()
    # One copy at a time, eagerly: one run of `call` per model call.
    expected, expected_result = reference.hierarchical_perturbation(config, model, mask, image, "fade")
    assert model.runs > 100
    model.runs = 0
    input_c, logits, logger = ka.hierarchical_perturbation(config, model, mask, image, substrate="fade")
    assert_matches_reference(logger, (input_c, logits), expected, expected_result)
    # Batches of every length, the copies alone and the blends: one trace.
    assert model.runs == 1
    ka.hierarchical_perturbation(config, model, mask, image, substrate="noise", max_depth=1)
    assert model.runs == 1
    ka.hierarchical_perturbation(config, model, mask, image[:, :, :16], substrate="fade")
    assert model.runs == 2
    # The graph functions kept for later calls do not keep the model.
    gone = weakref.ref(model)
    del model
    gc.collect()
    assert gone() is None


def test_calls_in_a_loop_on_one_model_give_no_retracing_warning(recorder, caplog):
    # One image and one class at a time, as a user maps several: after the first call (which traces what images
    # of this size need, the model's graph function among them), every call reuses what it traced.
    model = TracingCNN(7)
    images = np.random.default_rng(4).random((7, 1, 3, 16, 16), dtype=np.float32)

    def one(k):
        ka.hierarchical_perturbation(saliency_config(), model, one_hot([k % 5], 5), images[k], substrate="fade")

    one(0)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        for k in range(1, 7):
            one(k)
    assert model.runs == 1
    assert not [r.getMessage()[:160] for r in caplog.records if "retracing" in r.getMessage()]


# ---------------------------------------------------------------------------
# Grid, thresholds, windows and credits on an analytic model
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "var"])
def test_thresholds_selected_windows_and_credits_of_an_analytic_model(recorder, threshold_mode):
    size, image, weights = analytic_case()
    image = image.astype(np.float32)
    model = RegionModel(weights)
    x = image[None, None]

    input_c, logits, logger = run(model, one_hot([0, 1], 3), x, substrate="fade", threshold_mode=threshold_mode)
    # The framework's variance is the population variance.
    credit1, selected, expected = analytic_levels(weights, image, threshold_mode, half_pixel, ddof=0)

    # Level 1: every window, scored from the last walked back to the first.
    levels = windows_seen(model.batches, x)
    level1 = [window_block(wx, wy, 4, size, size) for wx, wy in all_windows(4)]
    assert list(dict.fromkeys(levels[0])) == level1[::-1]
    # Level-1 credits: each window's drop over its footprint.
    assert logger.steps == [(5, False), (10, True)]
    np.testing.assert_allclose(
        level_maps(logger.logs[0][0])[:, 0], np.stack([scaled(1 + c) for c in credit1]), atol=1e-5
    )

    # Level 2: thresholds from the level-1 saliency, windows scored by their footprints.
    assert 0 < len(selected) < 81
    level2 = [window_block(wx, wy, 8, size, size) for wx, wy in selected]
    assert list(dict.fromkeys(levels[1])) == level2[::-1]

    # Only the classes that reached their threshold are credited.
    np.testing.assert_allclose(level_maps(logger.logs[-1][0])[:, 0], expected, atol=1e-5)
    # The blend with a black substrate is the normalised input under each class's map.
    np.testing.assert_allclose(input_c[:, 0], scaled(image)[None] * expected, atol=1e-5)


def test_nearest_footprints_add_the_drops_of_overlapping_windows_where_they_overlap(recorder):
    # One level of 4 cells on a 16 x 16 image: every window is perturbed and credited with its drop
    # on its own cells, so a pixel gets the sum of the drops of the windows covering its cell.
    size = 16
    image = np.ones((1, 1, size, size), dtype=np.float32)
    weights = np.random.default_rng(0).uniform(0.5, 2.0, (1, size, size))
    model = RegionModel(weights)
    *_, logger = run(model, one_hot([0], 1), image, substrate="fade", interp_mode="nearest", max_depth=1)
    expected = np.zeros((size, size))
    for wx, wy in all_windows(4):
        r0, r1, c0, c1 = window_block(wx, wy, 4, size, size)
        expected[r0:r1, c0:c1] += region_drops(weights, image[0, 0], (r0, r1, c0, c1))[0]
    np.testing.assert_allclose(level_maps(logger.logs[-1][0])[0, 0], scaled(1 + expected), atol=1e-5)


@pytest.mark.parametrize("size, max_depth, max_steps, steps", STEP_CASES)
def test_step_numbers_of_the_reports(recorder, size, max_depth, max_steps, steps):
    model = RegionModel(step_weights(size))
    image = np.random.default_rng(0).random((1, 1, size, size), dtype=np.float32)
    *_, logger = run(model, one_hot([1], 2), image, substrate="fade", max_depth=max_depth, max_steps=max_steps)
    check_steps(logger, steps)


def test_level_without_selection_repeats_the_previous_level(recorder):
    # Two equal column regions give both classes the same saliency range, so the "var" threshold is
    # 0 and a window is kept only where both classes peak equally under it: every window at level 1
    # (no saliency yet), none at level 2.
    size = 16
    model = RegionModel(two_columns(size, (0, 2), (7, 9)))
    image = np.ones((1, 1, size, size), dtype=np.float32)
    substrate = np.full((1, 1, size, size), 0.25, dtype=np.float32)
    input_c, logits, logger = run(model, np.eye(2), image, substrate=substrate, threshold_mode="var")
    check_repeated_level(logger, input_c, model.batches, image)


def test_no_completed_level_reports_the_substrate_blend_as_step_0(recorder):
    # max_depth 0 runs no level: warned about, once, and its result kept.
    model = RegionModel(np.ones((2, 16, 16)))
    image = np.random.default_rng(0).random((1, 1, 16, 16), dtype=np.float32) + 0.5
    (input_c, logits, logger), caught = warned_call(
        ka.hierarchical_perturbation,
        config=saliency_config(),
        model=model,
        target_mask=one_hot([0, 1], 2),
        input=image,
        substrate="fade",
        max_depth=0,
    )
    check_no_level(logger, input_c, level_maps, model.batches, 2)
    np.testing.assert_allclose(logits, model(input_c).numpy())
    check_warned_once(caught, "max_depth", NO_LEVEL_WARNING)


def test_a_class_list_needs_the_targets_labels_alone(in_tmp_dir):
    def run_logged(model, mask, image, config):
        return ka.hierarchical_perturbation(config, model, mask, image, substrate="fade")

    image = np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32)
    model = small_cnn(0, (3, 16, 16), classes=3)
    check_targets_labelled_alone(run_logged, model, image, lambda r: r[2].target_class_labels)


def test_class_without_credit_gets_an_empty_map_and_the_substrate(recorder):
    # Class 1 rises when its region is blacked out, so its drop is always clamped to 0.
    model = RegionModel(np.ones((2, 16, 16)), scale=[1.0, -1.0])
    image = np.random.default_rng(0).random((1, 1, 16, 16), dtype=np.float32) + 0.5
    substrate = np.full((1, 1, 16, 16), 0.25, dtype=np.float32)
    input_c, _, logger = run(model, np.eye(2), image, substrate=substrate)
    final = level_maps(logger.logs[-1][0])[:, 0]
    assert final[0].max() == pytest.approx(1.0) and not final[1].any()
    np.testing.assert_allclose(input_c[1], substrate[0])


def test_windows_of_a_non_square_image_use_the_shorter_side(recorder):
    model = RegionModel(np.ones((1, 224, 320)))
    image = np.random.default_rng(0).random((1, 1, 224, 320), dtype=np.float32) + 0.5
    run(model, one_hot([0], 1), image, substrate="fade", max_depth=1)
    check_non_square_windows(model.batches, image)


@pytest.mark.parametrize("size, max_depth, cells", GRID_CASES)
def test_grid_and_depth_rule(recorder, size, max_depth, cells):
    model = RegionModel(np.ones((1, size, size)))
    image = np.random.default_rng(0).random((1, 1, size, size), dtype=np.float32) + 0.5
    *_, logger = run(model, one_hot([0], 1), image, substrate="fade", max_depth=max_depth)
    assert len(logger.logs) == len(cells)
    check_grid_levels(model.batches, image, size, cells)


@pytest.mark.parametrize("channel_ix", [1, 3, None])
def test_the_image_is_read_channels_second_whatever_channel_ix_says(recorder, channel_ix):
    # The routine reads no channel_ix: a configuration with the Keras generator's value, or without the
    # field, runs the same channels-second image alike, and the model gets every batch channels second,
    # as it was given.
    rng = np.random.default_rng(3)
    weights = rng.uniform(0.5, 2.0, (2, 24, 32))
    image = rng.random((1, 3, 24, 32), dtype=np.float32)
    expected = run(RegionModel(weights), np.eye(2), image, substrate="fade")
    config = saliency_config() if channel_ix is None else saliency_config(channel_ix=channel_ix)
    if channel_ix is None:
        config = config_without(config, "vision_config", "channel_ix")
    model = RegionModel(weights)
    input_c, logits, logger = run(model, np.eye(2), image, config=config, substrate="fade")
    np.testing.assert_array_equal(input_c, expected[0])
    np.testing.assert_array_equal(logits, expected[1])
    assert {batch.shape[1:] for batch in model.batches} == {(3, 24, 32)}
    assert input_c.shape == (2, 3, 24, 32) and logger.logs[-1][0][6].shape == (2, 4, 24, 32)


def test_a_channels_last_model_takes_the_images_through_a_permute_layer(recorder):
    # The recipe for a Keras model that takes channels-last images: Permute((2, 3, 1)) in front of it.
    shape = (3, 16, 20)
    image = np.random.default_rng(4).random((1,) + shape, dtype=np.float32)
    channels_first = small_cnn(6, shape)  # its own Permute((2, 3, 1)) before the convolution
    channels_last = small_cnn(6, shape, channels_last=True)
    in_front = keras.Sequential([keras.Input(shape), keras.layers.Permute((2, 3, 1)), channels_last])
    expected = run(channels_first, one_hot([1, 3], 5), image, substrate="fade")
    got = run(in_front, one_hot([1, 3], 5), image, substrate="fade")
    assert_close_to_scale(got[0], expected[0], MAP_ROUNDING)
    assert_close_to_scale(got[1], expected[1])
    # Without it, the channels-last image is refused before any work, saying what to do.
    with pytest.raises(ValueError) as refused:
        run(channels_last, one_hot([1, 3], 5), np.transpose(image, (0, 2, 3, 1)), substrate="fade")
    message = str(refused.value)
    for words in (
        "(1, 16, 20, 3)",
        "side of 3 pixels",
        "channel axis second",
        "np.transpose(input, (0, 3, 1, 2))",
        "keras.layers.Permute((2, 3, 1))",
        "whatever channel_ix says",
    ):
        assert words in message


# ---------------------------------------------------------------------------
# Substrates
# ---------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:max_depth 0 runs no level")
@pytest.mark.parametrize(
    "shape, kernel",
    [
        ((1, 3, 224, 224), 15),
        ((1, 1, 256, 256), 17),
        ((1, 3, 299, 299), 17),
        ((1, 64, 32, 32), 9),  # the channel count is the largest extent
    ],
)
def test_blur_substrate_window(recorder, monkeypatch, shape, kernel):
    calls = []

    def blur(x, ks=3, sigma=1.0):
        calls.append((tuple(x.shape), ks, sigma))
        return keras_augment.blur(x, ks, sigma)

    monkeypatch.setattr(ka, "blur", blur)
    _, channels, height, width = shape
    model = RegionModel(np.ones((1, height, width)))
    run(model, one_hot([0], 1), np.zeros(shape, dtype=np.float32), substrate="blur", max_depth=0)
    # The blur works channels last.
    assert calls == [((1, height, width, channels), kernel, pytest.approx(0.3 * ((kernel - 1) * 0.5 - 1) + 0.8))]


@pytest.mark.filterwarnings("ignore:max_depth 0 runs no level")
def test_named_substrates_and_the_callers_image(recorder):
    image = np.random.default_rng(0).random((1, 1, 16, 16), dtype=np.float32) + 2.0
    model = RegionModel(np.ones((1, 16, 16)))

    def blend(substrate, seed=0):
        tf.random.set_seed(seed)
        input_c, *_ = run(model, one_hot([0], 1), image, substrate=substrate, max_depth=0)
        return input_c  # all-zero maps: the substrate itself

    assert not blend("fade").any()
    noise = blend("noise")
    assert noise.min() >= 0 and noise.max() < 1 and not np.array_equal(noise, blend("noise", seed=1))
    custom = np.full((1, 1, 16, 16), 0.5, dtype=np.float32)
    np.testing.assert_array_equal(blend(custom), custom)
    # A text subclass is a text: compared with the names.
    np.testing.assert_array_equal(blend(type("Name", (str,), {})("fade")), 0)


# What the routine runs with, and what it refuses: (label, parameter, value, runs).
TYPED_FORMS = [
    ("mask as an array", "target_mask", np.eye(3)[[1]], True),
    ("mask as a tensor", "target_mask", tf.eye(3)[1:2], True),
    ("mask as a variable", "target_mask", tf.Variable(tf.eye(3)[1:2]), True),
    ("mask as nested lists", "target_mask", [[0, 1, 0]], True),
    ("substrate named", "substrate", "fade", True),
    ("substrate as a tensor", "substrate", tf.random.uniform((1, 3, 16, 16)), True),
    ("substrate as an array", "substrate", np.random.default_rng(0).random((1, 3, 16, 16)), True),
    ("substrate as a variable", "substrate", tf.Variable(tf.random.uniform((1, 3, 16, 16))), True),
    ("substrate as nested lists", "substrate", np.random.default_rng(0).random((1, 3, 16, 16)).tolist(), True),
    ("no substrate", "substrate", None, False),
]


@pytest.mark.parametrize("label, parameter, value, runs", TYPED_FORMS, ids=[f[0] for f in TYPED_FORMS])
def test_the_type_stub_types_what_the_routine_runs_with(label, parameter, value, runs, in_tmp_dir):
    config = make_config(user={"verbose": 1}, vision={"class_list": ["a", "b", "c"]}, max_steps=4)
    model = small_cnn(0, (3, 16, 16), classes=3)
    arguments = {"target_mask": np.eye(3)[[1]], "substrate": "fade"}

    def call(value):
        blended, logits, _ = ka.hierarchical_perturbation(
            config, model, input=tf.random.uniform((1, 3, 16, 16)), **{**arguments, parameter: value}
        )
        assert blended.shape == (1, 3, 16, 16) and logits.shape == (1, 3)

    check_typed_as_it_runs(ka.__name__, "hierarchical_perturbation", parameter, value, runs, call)


# ---------------------------------------------------------------------------
# Mixed precision
# ---------------------------------------------------------------------------


@pytest.fixture
def global_policy():
    """Sets Keras's global dtype policy for the test (the fixture's value), and restores it afterwards."""
    policy = keras.mixed_precision.global_policy()
    yield keras.mixed_precision.set_global_policy
    keras.mixed_precision.set_global_policy(policy)


class GraphFunctions:
    """Stands in for the module's tf, keeping every graph function the routine makes."""

    def __init__(self):
        self.made = []

    def __getattr__(self, name):
        return getattr(tf, name)

    def function(self, *args, **kwargs):
        self.made.append(tf.function(*args, **kwargs))
        return self.made[-1]


def test_a_mixed_precision_model_gives_float32_results_close_to_its_float32_twin(recorder, global_policy, monkeypatch):
    # Built under "mixed_float16", the model computes and returns float16; its scores are taken as float32
    # inside the graph function it is called through, while a float32 model's graph is left without a cast.
    functions = GraphFunctions()
    monkeypatch.setattr(ka, "tf", functions)
    shape = (3, 32, 32)
    global_policy("mixed_float16")
    mixed = small_cnn(4, shape)
    global_policy("float32")
    twin = small_cnn(4, shape)
    twin.set_weights(mixed.get_weights())
    image = np.random.default_rng(2).random((1,) + shape, dtype=np.float32)
    assert mixed(image).dtype == tf.float16
    mask = one_hot([0, 2], 5)
    blended, logits, logger = run(mixed, mask, image, substrate="fade")
    expected, expected_logits, _ = run(twin, mask, image, substrate="fade")

    reported = logger.logs[-1][0]
    for value in (blended, logits, reported[1], reported[2]):  # the result, the reported logits and probabilities
        assert value.dtype == np.float32 and np.isfinite(value).all()
    scale = np.abs(expected_logits).max()
    np.testing.assert_allclose(logits, expected_logits, atol=5e-3 * scale)
    np.testing.assert_allclose(blended, expected, atol=0.05)

    spec = tf.TensorSpec((None,) + shape, tf.float32)
    mixed_graph, twin_graph = (f.get_concrete_function(spec) for f in functions.made)
    assert mixed_graph.outputs[0].dtype == tf.float32
    assert twin_graph.outputs[0].dtype == tf.float32
    assert "Cast" not in [op.type for op in twin_graph.graph.get_operations()]


# ---------------------------------------------------------------------------
# Logger and result
# ---------------------------------------------------------------------------


def test_logger_is_made_with_seven_values_and_fed_numpy_copies(recorder):
    shape = (1, 16, 16)
    model = small_cnn(0, shape)
    image = np.random.default_rng(0).random((1,) + shape)  # float64: converted to float32
    config = saliency_config(4)
    input_c, logits, logger = ka.hierarchical_perturbation(
        config, model, one_hot([1, 3], 5), image, type="my_run", base_classes=[2], substrate="fade"
    )
    args, kwargs = logger.made
    assert kwargs == {}
    assert args[0] is config and args[2] == [] and args[4] == [2] and args[5] is None and args[6] == "my_run"
    assert args[3] == [tf.identity]
    assert model.trainable is False

    (args, kwargs) = logger.logs[-1]
    step, lg, probs, losses, lrs, blended, with_map, n_input, orig = args
    assert kwargs == {"final": True} and (losses, lrs, orig) == (None, None, None)
    for value in (lg, probs, blended, with_map, n_input, input_c, logits):
        assert type(value) is np.ndarray and value.dtype == np.float32
    assert blended.shape == (2, 1, 16, 16) and with_map.shape == (2, 2, 16, 16) and n_input.shape == blended.shape
    np.testing.assert_allclose(probs, tf.nn.softmax(lg).numpy(), rtol=1e-6)
    np.testing.assert_allclose(with_map[:, :1], n_input)
    np.testing.assert_allclose(n_input[0].squeeze(), scaled(image[0].squeeze()), atol=1e-6)
    np.testing.assert_array_equal(blended, input_c)
    np.testing.assert_array_equal(lg, logits)
    # The returned arrays are not shared with what the logger holds.
    input_c += 1
    logits += 1
    assert not np.array_equal(blended, input_c) and not np.array_equal(lg, logits)


def test_levels_are_recorded_by_the_run_logger(in_tmp_dir):
    config = make_config(user={"verbose": 1}, vision={"class_list": list("abcde"), "channel_ix": 1}, max_steps=4)
    image = np.random.default_rng(0).random((1, 3, 32, 32), dtype=np.float32)
    *_, logger = ka.hierarchical_perturbation(
        config, small_cnn(0, (3, 32, 32)), one_hot([1, 3], 5), image, substrate="blur"
    )
    assert isinstance(logger, ka.Logger)
    assert sorted(os.listdir("vorn_files")) == RECORDED_FILES


def test_a_run_logger_that_lays_images_out_channels_last_refuses_the_reports(in_tmp_dir):
    # The reported images are channels second; a run recorder told channel_ix 3 (a Keras generator's
    # configuration) would write pictures four pixels high of them, and refuses instead.
    config = make_config(user={"verbose": 1}, vision={"class_list": list("abcde"), "channel_ix": 3}, max_steps=4)
    image = np.random.default_rng(0).random((1, 3, 32, 32), dtype=np.float32)
    with pytest.raises(ValueError) as refused:
        ka.hierarchical_perturbation(config, small_cnn(0, (3, 32, 32)), one_hot([1, 3], 5), image, substrate="fade")
    assert str(refused.value).startswith("channel_ix 3 reads the image of shape (4, 32, 32) as (H, W, channels)")
    assert "need channel_ix 1" in str(refused.value)
    assert os.listdir("vorn_files") == []


def test_given_logger_is_rebound_and_returned(recorder):
    check_rebound(run, RegionModel(np.ones((2, 8, 8))), np.ones((1, 1, 8, 8)), lambda logger: [tf.identity])


def test_post_processing_default_is_shared_and_ignored(recorder):
    default = ka.hierarchical_perturbation.__defaults__[0]
    assert default == [tf.identity]
    image = np.random.default_rng(0).random((1, 1, 8, 8), dtype=np.float32)
    a = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade")
    b = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade", post_processing=["anything"])
    np.testing.assert_array_equal(a[0], b[0])
    assert ka.hierarchical_perturbation.__defaults__[0] is default


class ThreeDOutput(RegionModel):
    def __call__(self, x):
        return super().__call__(x)[:, :, None]


@pytest.mark.parametrize(
    "shape, mask, kwargs, error, text",
    [
        ((1, 1, 16, 16), [[1, 0]], {"interp_mode": "nearest-exact"}, ValueError, "nearest-exact"),
        ((1, 1, 16, 16), [[1, 0]], {"substrate": np.zeros((1, 1, 16, 8))}, ValueError, "(1, 1, 16, 16)"),
        ((1, 1, 16, 16), [[1, 0]], {"model": ThreeDOutput}, ValueError, "(1, 2, 1)"),
    ],
)
def test_failures_reach_the_caller(recorder, shape, mask, kwargs, error, text):
    model = kwargs.pop("model", RegionModel)(np.ones((2,) + shape[-2:]))
    with pytest.raises(error) as caught:
        run(model, mask, np.ones(shape, dtype=np.float32), **{"substrate": "fade", **kwargs})
    assert text in str(caught.value)


class Outputs(RegionModel):
    """A model whose call returns `form(logits)`."""

    def __init__(self, weights, form):
        super().__init__(weights)
        self.form = form

    def __call__(self, x):
        return self.form(super().__call__(x))


def keras_outputs(form):
    """A Keras model of five logits whose outputs are `form(logits)` (a list, a dict)."""
    inputs = keras.Input((3, 16, 16))
    logits = keras.layers.Dense(5)(keras.layers.Flatten()(inputs))
    return keras.Model(inputs, form(logits))


KERAS_MISTAKES = [
    (label, lambda g, form=form: {"model": Outputs(np.ones((5, 16, 16)), form)}, TypeError, words)
    for label, form, words in OUTPUT_MISTAKES
] + [
    (
        "a Keras model with two outputs",
        lambda g: {"model": keras_outputs(lambda y: [y, y])},
        TypeError,
        ["the model must return one tensor of class outputs", "list of 2 outputs", "model(x)[0]"],
    ),
    (
        "a Keras model with named outputs",
        lambda g: {"model": keras_outputs(lambda y: {"logits": y})},
        TypeError,
        ["the model must return one tensor of class outputs", "with the keys ['logits']", 'model(x)["logits"]'],
    ),
    (
        "a PIL image, for a channels-last Keras model",
        lambda g: {"input": pil_image(g["input"])},
        ValueError,
        [
            "np.asarray(image).transpose(2, 0, 1)[None] (and give a channels-last model "
            "keras.layers.Permute((2, 3, 1)) in front)"
        ],
    ),
    (
        "a substrate with NaN values",
        lambda g: {"substrate": np.full((1, 3, 16, 16), np.nan, np.float32)},
        ValueError,
        ["substrate holds NaN or infinite values (768 of 768)"],
    ),
    (
        "a substrate of another size",
        lambda g: {"substrate": np.zeros((1, 3, 8, 8), np.float32)},
        ValueError,
        ["substrate must have the input's shape (1, 3, 16, 16); got (1, 3, 8, 8)"],
    ),
]


@pytest.mark.parametrize(
    "label, change, error, words", MISTAKES + KERAS_MISTAKES, ids=[m[0] for m in MISTAKES + KERAS_MISTAKES]
)
def test_mistakes_are_refused_with_what_to_fix(recorder, label, change, error, words):
    good = dict(
        config=saliency_config(),
        model=RegionModel(np.ones((5, 16, 16))),
        target_mask=one_hot([1, 3], 5),
        input=np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32),
        substrate="fade",
    )
    ka.hierarchical_perturbation(**good)  # the good call runs
    check_mistake(ka.hierarchical_perturbation, good, change, error, words)


@pytest.mark.parametrize("label, change, words, same_as", WARNED, ids=[w[0] for w in WARNED])
def test_fallbacks_are_warned_about_once(recorder, label, change, words, same_as):
    good = dict(
        config=saliency_config(),
        model=small_cnn(0, (3, 16, 16)),
        target_mask=one_hot([1, 3], 5),
        input=np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32),
        substrate="fade",
    )
    check_warned(ka.hierarchical_perturbation, good, change, words, same_as)


def test_progress_bars_say_what_they_count(recorder, monkeypatch):
    import tqdm

    bars = []

    def recording_bar(items):
        bar = tqdm.tqdm(items, disable=True)
        bars.append(bar)
        return bar

    monkeypatch.setattr(ka, "tqdm", recording_bar)
    image = np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32)
    run(small_cnn(0, (3, 16, 16)), one_hot([1], 5), image, substrate="fade")
    assert [bar.desc for bar in bars] == [
        f"saliency level {d}, {what}: " for d in (1, 2) for what in ("window columns scored", "windows perturbed")
    ]
    # A replacement that returns a plain iterable, with no description to set, keeps working.
    monkeypatch.setattr(ka, "tqdm", lambda items: list(items))
    *_, logger = run(small_cnn(0, (3, 16, 16)), one_hot([1], 5), image, substrate="fade")
    assert logger.steps[-1] == (10, True)


# ---------------------------------------------------------------------------
# normalise and the module
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("values, expected", NORMALISE_CASES)
def test_normalise(values, expected):
    x = tf.constant(values, dtype=tf.float64)
    np.testing.assert_allclose(ka.normalise(x).numpy(), expected)
    np.testing.assert_allclose(ka.normalise(x=x).numpy(), expected)


def test_normalise_passes_gradients_through_its_bounds():
    x = tf.Variable([2.0, 3.0, 4.0])
    with tf.GradientTape() as tape:
        y = ka.normalise(x)[1]
    # d/dx of (x1 - min) / (max - min): the bounds take part.
    np.testing.assert_allclose(tape.gradient(y, x).numpy(), [-0.25, 0.5, -0.25])


def test_module_bindings():
    names = [k for k in vars(ka) if not k.startswith("__")]
    assert names == ["tf", "np", "tqdm", "Logger", "normalise_each", "blur", "normalise", "hierarchical_perturbation"]
    assert ka.tf is tf and ka.np is np and ka.normalise_each is keras_augment.normalise_each
    assert ka.blur is keras_augment.blur
