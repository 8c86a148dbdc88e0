"""Checks that the saliency tests of both frameworks make alike, on what the routines report.

Each takes what a test ran (the recording logger, the result, the batches the model saw, the image) and
makes the assertions the behaviour calls for, whatever the framework; the tests keep their own set-up.
Framework-neutral, like support.saliency_windows.
"""

import dataclasses

import numpy as np

from support.configs import make_config
from support.saliency_windows import RecordingLogger, all_windows, one_hot, window_block, windows_seen

# Step numbers of the reports: (size, max_depth, max_steps, expected steps).
STEP_CASES = [
    (128, -1, 100, [25, 50, 75, 100]),
    (128, 3, 10, [3, 6, 10]),
    (32, 1, 100, [100]),
]

# The grid and depth rule: (size, max_depth, cells per side of each level).
GRID_CASES = [
    (4, -1, [2]),
    (32, -1, [4, 8, 16]),
    (32, 10, [4, 8, 16]),
    (32, 2, [4, 8]),
    (64, -1, [6, 12, 24]),
]

# Labels for the outputs of the tests' models (none has more than ten).
LABELS = [f"class {k}" for k in range(10)]


def saliency_config(max_steps=10, **vision):
    """A run configuration for a saliency call, with ten class labels unless `vision` says otherwise."""
    return make_config(vision={"class_list": LABELS, **vision}, max_steps=max_steps)


# normalise: (values, expected).
NORMALISE_CASES = [
    ([3.0, 3.0, 3.0], [0.0, 0.0, 0.0]),
    ([1.0, 1.00005], [0.0, 0.5]),
    ([2.0, 3.0, 4.0], [0.0, 0.5, 1.0]),
    ([[-1.0, 1.0], [0.0, 3.0]], [[0.0, 0.5], [0.25, 1.0]]),
]


# The image files a verbose run logger writes for a 32 x 32 image with targets "b" and "d": three levels,
# logged as steps 1 and 2 of 4 and the final step 4, one image per target.
RECORDED_FILES = [
    f"feature_isolation_{step}_{item}_{label}.png" for step in (1, 2, 4) for item, label in ((0, "b"), (1, "d"))
]


def step_weights(size):
    """Two classes over the whole image, the second blind to its top-left ninth."""
    weights = np.ones((2, size, size))
    weights[1, : size // 3, : size // 3] = 0
    return weights


def two_columns(size, first, second):
    """Two classes, each the mean over its own band of columns (`first`, `second`: column ranges) of
    equal width: both get the same saliency range, so the "var" threshold is 0."""
    weights = np.zeros((2, size, size))
    weights[0, :, first[0] : first[1]] = 1.0
    weights[1, :, second[0] : second[1]] = 1.0
    return weights


def check_steps(logger, steps):
    """The reports carry the expected integer steps, the last one final."""
    assert logger.steps == [(s, False) for s in steps[:-1]] + [(steps[-1], True)]
    assert all(type(s) is int for s, _ in logger.steps)


def check_repeated_level(logger, input_c, batches, image):
    """A second level that keeps no window: the first level's report (step 5 of 10) comes again as the
    final one, the result is its blend, and the model saw one level of 25 windows (substrate 0.25)."""
    assert logger.steps == [(5, False), (5, True)]
    (level_args, _), (final_args, _) = logger.logs
    for level_value, final_value in zip(level_args, final_args, strict=True):
        if isinstance(level_value, np.ndarray):
            np.testing.assert_array_equal(level_value, final_value)
    np.testing.assert_array_equal(np.asarray(input_c), final_args[5])
    levels = windows_seen(batches, image, fill=0.25)
    assert len(levels) == 1 and len(set(levels[0])) == 25


def check_targets_labelled_alone(run, model, image, logger_made):
    """A class list that labels the targets' classes but not every output runs as one that labels them all:
    2 labels, a model of 3 outputs, target class 0. `run(model, mask, image, config)` is the test's call of
    the routine with the run logger itself; `logger_made(result)` is the logger's label of each target."""
    full = run(model, one_hot([0], 3), image, saliency_config(class_list=["a", "b", "c"]))
    short = run(model, one_hot([0], 3), image, saliency_config(class_list=["a", "b"]))
    np.testing.assert_array_equal(np.asarray(short[0]), np.asarray(full[0]))
    np.testing.assert_array_equal(np.asarray(short[1]), np.asarray(full[1]))
    assert logger_made(short) == logger_made(full) == ["a"]


def check_no_level(logger, input_c, maps, batches, targets):
    """No completed level: one final report of step 0 whose maps (`maps` of the report's arguments) are
    all zero, the result is the black substrate alone, and the model saw the input and the blends only."""
    assert logger.steps == [(0, True)]
    args, _ = logger.logs[0]
    assert args[3] is None and args[4] is None and args[8] is None
    assert not input_c.any()  # all-zero maps: the black substrate alone
    np.testing.assert_array_equal(maps(args), 0)
    # The model saw the input and the blended images, nothing else.
    assert [len(batch) for batch in batches] == [1, targets]


def check_non_square_windows(batches, image):
    """224 x 320: dim 224, 8 cells per side at level 1, cells of 28 rows and 40 columns."""
    blocks = set(windows_seen(batches, image)[0])
    assert blocks == {window_block(x, y, 8, 224, 320) for x, y in all_windows(8)}
    assert (0, 28, 0, 80) in blocks and (0, 28, 280, 320) in blocks and (196, 224, 0, 40) in blocks


def check_grid_levels(batches, image, size, cells):
    """Every level's blocks are windows of its own grid, whose cell size their edges reveal."""
    import math

    levels = windows_seen(batches, image)
    assert len(levels) == len(cells)
    for level, n in zip(levels, cells, strict=True):
        assert set(level) <= {window_block(x, y, n, size, size) for x, y in all_windows(n)}
        assert math.gcd(*(int(edge) for block in level for edge in block)) == size // n
    assert len(set(levels[0])) == (cells[0] + 1) ** 2


def check_rebound(run, model, image, transforms):
    """A run logger given by the caller is rebound to the run (its `update` gets the feature-isolation
    run's seven values, `transforms(logger)` the transform list it should get), fed and returned; `run`
    is the test's call of the routine."""
    logger = RecordingLogger()
    config = make_config()
    mask = one_hot([0], 2)
    *_, returned = run(model, mask, image, config=config, logger=logger, substrate="fade")
    assert returned is logger
    assert logger.updates == [((config, mask, [], transforms(logger), None, None, "feature_isolation"), {})]
    assert logger.logs[-1][1] == {"final": True}


# ---- mistakes a caller makes, and what the error must name ----


def config_without(config, record, name):
    """A copy of the run configuration without the field `name` of `record` ("config" for the configuration
    itself, or "vision_config")."""
    import copy

    config = copy.copy(config)
    if record == "config":
        delattr(config, name)
    else:
        inner = copy.copy(getattr(config, record))
        delattr(inner, name)
        setattr(config, record, inner)
    return config


def with_labels(config, labels):
    """A copy of the run configuration whose vision record has the class list `labels`."""
    import copy

    config = copy.copy(config)
    config.vision_config = copy.copy(config.vision_config)
    config.vision_config.class_list = labels
    return config


# Both routines, on a good call of a (1, 3, 16, 16) image, a model of five outputs and the mask
# one_hot([1, 3], 5): (label, change, error, words). `change(good)` gives the arguments that differ from
# the good call (`good`: its keyword arguments); the message must hold every word of `words`.
MISTAKES = [
    (
        "class ids as the mask",
        lambda g: {"target_mask": [1, 3]},
        ValueError,
        ["target_mask", "2-D array with one row per target and one column per model output", "(2,)"],
    ),
    ("one class id as the mask", lambda g: {"target_mask": 3}, ValueError, ["target_mask", "2-D array", "got int 3"]),
    (
        "a one-hot row as the mask",
        lambda g: {"target_mask": np.eye(5)[3]},
        ValueError,
        ["target_mask", "2-D array", "1-D array of shape (5,)", "one row per target"],
    ),
    (
        "rows of different lengths",
        lambda g: {"target_mask": [[0, 1, 0, 0, 0], [0, 1]]},
        ValueError,
        ["target_mask", "2-D array", "rows differ in length"],
    ),
    (
        "a 3-D mask",
        lambda g: {"target_mask": np.eye(5)[None, [1, 3]]},
        ValueError,
        ["target_mask", "got shape (1, 2, 5)"],
    ),
    (
        "a mask without rows",
        lambda g: {"target_mask": np.zeros((0, 5))},
        ValueError,
        ["target_mask", "at least one row"],
    ),
    (
        "a row marking two classes",
        lambda g: {"target_mask": np.eye(5)[[1, 3]] + np.eye(5)[[2, 2]]},
        ValueError,
        ["target_mask", "exactly one class", "row 0 marks 2"],
    ),
    (
        "a row marking none",
        lambda g: {"target_mask": np.eye(5)[[1, 3]] * [[1], [0]]},
        ValueError,
        ["target_mask", "exactly one class", "row 1 marks 0"],
    ),
    (
        "fewer mask columns than outputs",
        lambda g: {"target_mask": np.eye(4)[[1, 3]]},
        ValueError,
        ["target_mask has 4 columns but the model gives 5 outputs"],
    ),
    (
        "more mask columns than outputs",
        lambda g: {"target_mask": np.eye(7)[[1, 3]]},
        ValueError,
        ["target_mask has 7 columns but the model gives 5 outputs"],
    ),
    (
        "an image without its batch axis",
        lambda g: {"input": g["input"][0]},
        ValueError,
        ["input", "4 axes", "(3, 16, 16)", "add the batch axis"],
    ),
    (
        "an image of five axes",
        lambda g: {"input": g["input"][None]},
        ValueError,
        ["input", "4 axes", "(1, 1, 3, 16, 16)"],
    ),
    (
        "a batch of two images",
        lambda g: {"input": np.concatenate([g["input"]] * 2)},
        ValueError,
        ["input", "one image", "batch of 2"],
    ),
    (
        "a channels-last image",
        lambda g: {"input": np.transpose(g["input"], (0, 2, 3, 1))},
        ValueError,
        ["channel_ix", "channel axis", "(1, 16, 16, 3)", "side of 3 pixels"],
    ),
    (
        "an image too small for the grid",
        lambda g: {"input": g["input"][:, :, :2, :8]},
        ValueError,
        ["channel_ix", "channel axis", "(1, 3, 2, 8)", "side of 2 pixels"],
    ),
    (
        "an unknown substrate name",
        lambda g: {"substrate": "grey"},
        ValueError,
        ["substrate", '"blur", "noise", "fade"', "'grey'"],
    ),
    (
        "a class list without the label of a target",
        lambda g: {"config": with_labels(g["config"], list("abc"))},
        ValueError,
        ["config.vision_config.class_list has 3 labels; target 1 marks class 3 (row 1 of target_mask)"],
    ),
    (
        "a class list that is no list",
        lambda g: {"config": with_labels(g["config"], None)},
        TypeError,
        ["config.vision_config.class_list", "list of class labels", "NoneType"],
    ),
    (
        "a configuration without max_steps",
        lambda g: {"config": config_without(g["config"], "config", "max_steps")},
        AttributeError,
        ["config has no field 'max_steps'"],
    ),
    (
        "a configuration without its vision record",
        lambda g: {"config": config_without(g["config"], "config", "vision_config")},
        AttributeError,
        ["config has no field 'vision_config'"],
    ),
    (
        "a vision record without class_list",
        lambda g: {"config": config_without(g["config"], "vision_config", "class_list")},
        AttributeError,
        ["config.vision_config has no field 'class_list'"],
    ),
]


def pil_image(image, mode="RGB"):
    """The one image of a (1, 3, H, W) batch with values in [0, 1] as a PIL image of `mode`, as
    Image.open(...) gives a photo: channels last, values 0 to 255, no batch axis."""
    from PIL import Image

    pixels = np.round(np.transpose(np.asarray(image)[0], (1, 2, 0)) * 255).astype(np.uint8)
    return Image.fromarray(pixels, "RGB").convert(mode)


# Added to MISTAKES: a PIL image, which neither framework makes a batch of, refused saying how to make the
# batch both routines read (channels first, then the batch axis); a one-band image has no channel axis to move.
MISTAKES += [
    (
        "a PIL image",
        lambda g: {"input": pil_image(g["input"])},
        ValueError,
        [
            "input must be a batch holding one image, 4 axes (1, channels, H, W)",
            "got a PIL image, one image with its channels last and no batch axis (an array of shape (16, 16, 3))",
            "convert it to an array, move its channels first and add the batch axis",
            "np.asarray(image).transpose(2, 0, 1)[None]",
        ],
    ),
    (
        "a grey PIL image",
        lambda g: {"input": pil_image(g["input"], "L")},
        ValueError,
        [
            "got a PIL image, one image with its channels last and no batch axis (an array of shape (16, 16))",
            "convert it to an array and add the batch axis and its channel axis, np.asarray(image)[None, None]",
        ],
    ),
]

# Added to MISTAKES: the call's numbers and values that would otherwise fail deep inside the libraries (or
# give NaN maps without a word).
MISTAKES += [
    (
        "max_depth below -1",
        lambda g: {"max_depth": -7},
        ValueError,
        ["max_depth must be -1", "a number of levels, 0 or more", "got -7"],
    ),
    (
        "max_depth that is no integer",
        lambda g: {"max_depth": 2.5},
        TypeError,
        ["max_depth must be -1", "got 2.5, which is no integer"],
    ),
    ("max_depth as text", lambda g: {"max_depth": "3"}, TypeError, ["max_depth", "got '3'"]),
    (
        "config.max_steps as text",
        lambda g: {"config": saliency_config("5")},
        TypeError,
        ["config.max_steps must be a finite number", "got '5'"],
    ),
    (
        "config.max_steps None",
        lambda g: {"config": saliency_config(None)},
        TypeError,
        ["config.max_steps must be a finite number", "got None"],
    ),
    (
        "config.max_steps NaN",
        lambda g: {"config": saliency_config(float("nan"))},
        ValueError,
        ["config.max_steps must be a finite number", "got nan"],
    ),
    (
        "config.max_steps infinite",
        lambda g: {"config": saliency_config(float("inf"))},
        ValueError,
        ["config.max_steps must be a finite number", "got inf"],
    ),
    (
        "an image with NaN values",
        lambda g: {"input": with_value(g["input"], np.nan)},
        ValueError,
        ["input holds NaN or infinite values (1 of 768)", "give input finite values"],
    ),
    (
        "an image with infinite values",
        lambda g: {"input": with_value(g["input"], -np.inf)},
        ValueError,
        ["input holds NaN or infinite values (1 of 768)"],
    ),
]


@dataclasses.dataclass
class ModelOutput:
    """What some models return: an object that holds the logits as a field, with no shape of its own."""

    logits: object


# A model that returns several outputs, named ones, or an object that holds them: (label, what it returns from
# its logits, words).
OUTPUT_MISTAKES = [
    (
        "a model with two outputs",
        lambda logits: (logits, logits),
        [
            "the model must return one tensor of class outputs",
            "of 2 outputs",
            "returns the logits alone",
            "model(x)[0]",
        ],
    ),
    (
        "a model with named outputs",
        lambda logits: {"logits": logits, "features": logits},
        [
            "the model must return one tensor of class outputs",
            "with the keys ['logits', 'features']",
            "returns the logits alone",
            'model(x)["logits"]',
        ],
    ),
    (
        "a model whose output holds its logits",
        lambda logits: ModelOutput(logits),
        [
            "the model must return one tensor of class outputs",
            "it returned a value of type ModelOutput, which has no shape",
            "returns the logits alone (for example a wrapper whose call returns model(x).logits)",
        ],
    ),
    (
        "a model that returns nothing",
        lambda logits: None,
        ["it returned a value of type NoneType, which has no shape: give the routine a model that returns the logits"],
    ),
]

# Values the routines take with a warning and a fallback: (label, change, words of the one warning, the
# arguments whose result the call's must equal).
WARNED = [
    (
        "an unknown threshold_mode",
        lambda g: {"threshold_mode": "median"},
        ['threshold_mode \'median\' is none of "mid-range", "mean" and "var"', "the mid-range threshold is used"],
        {"threshold_mode": "mid-range"},
    ),
    (
        "threshold_mode in capitals",
        lambda g: {"threshold_mode": "MEAN"},
        ["threshold_mode 'MEAN'"],
        {"threshold_mode": "mid-range"},
    ),
    (
        "threshold_mode None",
        lambda g: {"threshold_mode": None},
        ["threshold_mode None"],
        {"threshold_mode": "mid-range"},
    ),
]


# What a max_depth of 0 is warned about: no level, all-zero maps, the substrate as the result.
NO_LEVEL_WARNING = ["max_depth 0 runs no level", "every saliency map is all zeros", "the substrate alone", "give -1"]


def with_value(image, value):
    """A copy of the image with one value replaced by `value`."""
    image = np.array(image, copy=True)
    image.flat[5] = value
    return image


def warned_call(call, **arguments):
    """`call(**arguments)`'s result, and the warnings it gave."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(**arguments)
    return result, caught


def check_warned_once(caught, topic, words):
    """Of the warnings `caught` by warned_call, exactly one UserWarning is about `topic` (a parameter's name);
    it holds every word of `words` and is attributed to the caller's line (warned_call's)."""
    ours = [w for w in caught if issubclass(w.category, UserWarning) and topic in str(w.message)]
    assert len(ours) == 1, [str(w.message) for w in caught]
    assert ours[0].filename == __file__
    for word in words:
        assert word in str(ours[0].message)


def check_warned(call, good, change, words, same_as):
    """`call` with the good call's arguments changed by `change` warns once about the parameter it changes, in
    words holding every word of `words`, and gives what the call with `same_as` gives, which is not warned
    about."""
    changed = change(good)
    (topic,) = changed
    warned, caught = warned_call(call, **{**good, **changed})
    check_warned_once(caught, topic, words)
    expected, caught = warned_call(call, **{**good, **same_as})
    assert not [w for w in caught if topic in str(w.message)]
    np.testing.assert_array_equal(np.asarray(warned[0]), np.asarray(expected[0]))
    np.testing.assert_array_equal(np.asarray(warned[1]), np.asarray(expected[1]))


# How far, relative to their largest magnitude, a routine's outputs may stand from a reference that evaluates
# one copy at a time: batched and single evaluations of a float32 model sum in different orders (as do
# different thread counts), so their outputs differ by float32 roundings of the terms summed, which scale
# with the outputs' own size, not with each value's; the batching rule compares outputs on that scale too.
# Measured: up to 1e-6 of the scale, 3.3e-6 for a model that adds a millionth when batched.
OUTPUT_ROUNDING = 1e-5
# The same for the maps and the blends made from them: a map is the min-max scaled product over the levels
# of (1 + credit), each credit a sum of drops, so it carries the drops' rounding stretched by its own scaling
# (measured: up to 1.3e-5 of the largest map value).
MAP_ROUNDING = 5e-5


def assert_close_to_scale(got, want, rel=OUTPUT_ROUNDING):
    """`got` equals `want` within `rel` of the largest magnitude in `want`."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * np.abs(want).max())


# Texts that tell a caller nothing of what to fix.
UNHELPFUL = [
    "Calling nonzero on 0d arrays",
    "object is not iterable",
    "not enough values to unpack",
    "string indices must be integers",
    "division by zero",
    "list index out of range",
]


def check_mistake(call, good, change, error, words):
    """`call(**arguments)` with the good call's arguments changed by `change` raises `error` whose message
    holds every word of `words` and none of the unhelpful texts."""
    import pytest

    with pytest.raises(error) as caught:
        call(**{**good, **change(good)})
    message = str(caught.value)
    for word in words:
        assert word in message
    assert not any(text in message for text in UNHELPFUL)
