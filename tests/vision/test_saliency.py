"""Hierarchical-perturbation saliency: grid, thresholds, window selection, credits, logging and result."""

import os
import warnings

import numpy as np
import pytest
import torch
from torchvision.transforms.functional import gaussian_blur

from lumvex.vision import saliency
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
from support.saliency_reference import reference
from support.saliency_windows import (
    RecordingLogger,
    all_windows,
    analytic_case,
    analytic_levels,
    corner_aligned,
    one_hot,
    scaled,
    window_block,
    windows_seen,
)

# ---------------------------------------------------------------------------
# Stand-ins and small models
# ---------------------------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    monkeypatch.setattr(saliency, "Logger", RecordingLogger)
    return RecordingLogger


class RegionModel(torch.nn.Module):
    """Logit k is the weighted mean of the image under weights[k] (zero outside its region).

    Every batch it sees is kept, so tests can tell which windows were perturbed.
    """

    def __init__(self, weights, scale=None):
        super().__init__()
        weights = torch.as_tensor(weights, dtype=torch.float32)
        self.register_buffer("weights", weights / weights.sum(dim=(1, 2), keepdim=True))
        self.scale = torch.ones(len(weights)) if scale is None else torch.as_tensor(scale, dtype=torch.float32)
        self.batches = []

    def forward(self, x):
        self.batches.append(x.detach().clone())
        return torch.einsum("bchw,khw->bk", x, self.weights) / x.shape[1] * self.scale


def small_cnn(seed, channels=3, classes=5):
    """A random convolutional classifier whose logits move by whole units when a window is perturbed.

    (The maps are products of (1 + credit) scaled to [0, 1]: credits far below 1 would leave
    only a few significant bits of float32 to compare.)
    """
    torch.manual_seed(seed)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(channels, 8, 3, padding=1),
        torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(4),
        torch.nn.Flatten(),
        torch.nn.Linear(8 * 16, classes),
    )
    with torch.no_grad():
        model[-1].weight.mul_(100.0)
    return model


class Batched(torch.nn.Module):
    """Counts the calls and images of the model it wraps. `batch` says how a batch of several images changes
    the outputs: not at all ("alone"), by a tenth of the batch's mean ("coupled"), or by a millionth of their
    own size, as float32 rounding of a batched evaluation does ("rounding")."""

    def __init__(self, inner, batch="alone"):
        super().__init__()
        self.inner = inner
        self.batch = batch
        self.sizes = []

    def forward(self, x):
        self.sizes.append(len(x))
        logits = self.inner(x)
        if self.batch == "coupled":
            return logits + 0.1 * logits.mean(dim=0, keepdim=True)
        if self.batch == "rounding" and len(x) > 1:
            return logits * (1 + 1e-6)
        return logits


def run(model, mask, image, **kwargs):
    config = kwargs.pop("config", None) or saliency_config(kwargs.pop("max_steps", 10))
    return saliency.hierarchical_perturbation(config, model, mask, image, **kwargs)


def logged_levels(logger):
    """The logged steps as (step, n_saliency, input_c, logits, final), from the numpy arrays the logger got."""
    out = []
    for args, kwargs in logger.logs:
        step, logits, probs, losses, lrs, input_c, input_a, n_input, orig_logits = args
        out.append((step, input_a[:, -1:], input_c, logits, kwargs["final"]))
    return out


# ---------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "substrate, threshold_mode, interp_mode, shape, rows",
    [
        ("noise", "mid-range", "bilinear", (1, 3, 32, 48), [1, 3]),
        ("blur", "mean", "bilinear", (1, 3, 32, 32), [0, 2, 4]),
        ("fade", "var", "bilinear", (1, 3, 24, 40), [1, 4]),
        ("custom", "mid-range", "bicubic", (1, 3, 32, 32), [2, 0]),
        ("noise", "var", "bicubic", (1, 3, 32, 32), [0, 1, 3]),
        ("noise", "mid-range", "bilinear", (1, 1, 45, 37), [3]),
    ],
)
def test_maps_match_a_window_by_window_reference(recorder, substrate, threshold_mode, interp_mode, shape, rows):
    torch.manual_seed(1)
    image = torch.rand(shape)
    sub = torch.rand(shape) if substrate == "custom" else substrate
    mask = one_hot(rows, 5)
    config = saliency_config(12)

    torch.manual_seed(7)
    expected, (exp_c, exp_logits) = reference(
        config, small_cnn(3, shape[1]), mask, image, sub, threshold_mode, interp_mode
    )
    torch.manual_seed(7)
    input_c, logits, logger = saliency.hierarchical_perturbation(
        config,
        small_cnn(3, shape[1]),
        mask,
        image,
        substrate=sub,
        threshold_mode=threshold_mode,
        interp_mode=interp_mode,
    )

    got = logged_levels(logger)
    assert [(s, f) for s, *_, f in got] == [(s, f) for s, *_, f in expected]
    check_levels_match(got, expected)
    assert_close_to_scale(input_c, exp_c, MAP_ROUNDING)
    assert_close_to_scale(logits, exp_logits)


def check_levels_match(got, expected):
    """Every logged level's maps, blends and logits agree with the reference's (see assert_close_to_scale)."""
    for (_, sal, c, lg, _), (_, e_sal, e_c, e_lg, _) in zip(got, expected, strict=True):
        assert_close_to_scale(sal, e_sal.numpy(), MAP_ROUNDING)
        assert_close_to_scale(c, e_c.numpy(), MAP_ROUNDING)
        assert_close_to_scale(lg, e_lg.numpy())


@pytest.mark.parametrize("batch", ["alone", "rounding", "coupled"])
def test_copies_are_batched_only_for_models_whose_outputs_do_not_depend_on_the_batch(recorder, batch):
    # The results equal those of one copy at a time, to 1e-5 of their scale, whether or not the copies were
    # batched.
    torch.manual_seed(2)
    image = torch.rand(1, 3, 32, 32)
    mask = one_hot([0, 2], 5)
    config = saliency_config()
    model = Batched(small_cnn(4), batch)
    expected, (exp_c, exp_logits) = reference(config, model, mask, image, "fade")
    levels = len(expected)
    windows = len(model.sizes) - 1 - levels  # less the unperturbed call and one blend per level
    model.sizes.clear()
    input_c, logits, logger = saliency.hierarchical_perturbation(config, model, mask, image, substrate="fade")
    check_levels_match(logged_levels(logger), expected)
    assert_close_to_scale(logits, exp_logits)
    calls = len(model.sizes) - 1 - levels
    images = sum(model.sizes) - 1 - 2 * levels
    if batch == "coupled":
        # One batch of several copies, then every copy of it and all later copies one at a time.
        assert calls == windows + 1 and images > windows + 1
    else:
        # The first four copies are seen once more alone, to compare.
        assert images == windows + 4 and calls < windows / 4


@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "var"])
def test_thresholds_selected_windows_and_credits_of_an_analytic_model(recorder, threshold_mode):
    size, image, weights = analytic_case()
    model = RegionModel(weights)
    x = torch.tensor(image, dtype=torch.float32)[None, None]

    input_c, logits, logger = run(
        model, one_hot([0, 1], 3), x, substrate="fade", threshold_mode=threshold_mode, max_steps=10
    )
    # torch's variance is the sample variance.
    credit1, selected, expected = analytic_levels(weights, image, threshold_mode, corner_aligned, ddof=1)

    # Level 1: every window, processed from the last enumerated back to the first.
    levels = windows_seen(model.batches, x)
    level1 = [window_block(wx, wy, 4, size, size) for wx, wy in all_windows(4)]
    assert list(dict.fromkeys(levels[0])) == level1[::-1]
    # Level-1 credits: each window's drop over its footprint.
    (step1, args1), (step2, args2) = logger.steps
    assert (step1, args1, step2, args2) == (5, False, 10, True)
    n_sal1 = logger.logs[0][0][6][:, -1]
    np.testing.assert_allclose(n_sal1, np.stack([scaled(1 + c) for c in credit1]), atol=1e-5)

    # Level 2: thresholds from the level-1 saliency, windows scored by their footprints.
    assert 0 < len(selected) < 81
    level2 = [window_block(wx, wy, 8, size, size) for wx, wy in selected]
    assert list(dict.fromkeys(levels[1])) == level2[::-1]

    # Only the classes that reached their threshold are credited.
    np.testing.assert_allclose(logger.logs[-1][0][6][:, -1], expected, atol=1e-5)
    # The blend with a black substrate is the normalised input under each class's map.
    np.testing.assert_allclose(input_c[:, 0].numpy(), scaled(image)[None] * expected, atol=1e-5)


@pytest.mark.parametrize("size, max_depth, max_steps, steps", STEP_CASES)
def test_step_numbers_of_the_reports(recorder, size, max_depth, max_steps, steps):
    model = RegionModel(step_weights(size))
    image = torch.rand(1, 1, size, size)
    *_, logger = run(model, one_hot([1], 2), image, substrate="fade", max_depth=max_depth, max_steps=max_steps)
    check_steps(logger, steps)


def test_level_without_selection_repeats_the_previous_level(recorder):
    # Two equal regions of one block column each give both classes the same saliency range, so the
    # "var" threshold is 0 and a window is kept only where both classes peak equally under it: every
    # window at level 1 (no saliency yet), none at level 2.
    size = 31
    model = RegionModel(two_columns(size, (0, 7), (14, 21)))
    image = torch.ones(1, 1, size, size)
    substrate = torch.full((1, 1, size, size), 0.25)
    input_c, logits, logger = run(model, np.eye(2), image, substrate=substrate, threshold_mode="var", max_steps=10)
    check_repeated_level(logger, input_c, model.batches, image)


@pytest.mark.parametrize(
    "kwargs, rows, warned",
    [
        ({"max_depth": 0}, [0, 1], True),
        # One class: the variance is not a number and nothing is selected (torch warns of it itself).
        ({"threshold_mode": "var"}, [1], False),
    ],
)
def test_no_completed_level_reports_the_substrate_blend_as_step_0(recorder, kwargs, rows, warned):
    model = RegionModel(np.ones((2, 16, 16)))
    image = torch.rand(1, 1, 16, 16) + 0.5
    config = saliency_config()
    (input_c, logits, logger), caught = warned_call(
        saliency.hierarchical_perturbation,
        config=config,
        model=model,
        target_mask=one_hot(rows, 2),
        input=image,
        substrate="fade",
        **kwargs,
    )
    check_no_level(logger, input_c, lambda args: args[6][:, -1], model.batches, len(rows))
    torch.testing.assert_close(logits, model(input_c))
    if warned:  # max_depth 0 is warned about, once, and keeps its result
        check_warned_once(caught, "max_depth", NO_LEVEL_WARNING)
    else:
        assert not [w for w in caught if "max_depth" in str(w.message)]


def test_a_class_list_needs_the_targets_labels_alone(in_tmp_dir):
    def run_logged(model, mask, image, config):
        return saliency.hierarchical_perturbation(config, model, mask, image, substrate="fade")

    model = small_cnn(0, classes=3)
    check_targets_labelled_alone(run_logged, model, torch.rand(1, 3, 16, 16), lambda r: r[2].target_class_labels)


def test_logger_is_made_with_seven_values_and_fed_numpy_copies(recorder):
    model = small_cnn(0, channels=1)
    image = np.random.default_rng(0).random((1, 1, 16, 16))  # float64 numpy: converted to float32
    config = saliency_config(4)
    input_c, logits, logger = saliency.hierarchical_perturbation(
        config, model, one_hot([1, 3], 5), image, type="my_run", base_classes=[2], substrate="fade"
    )
    args, kwargs = logger.made
    assert kwargs == {}
    assert args[0] is config and args[2] == [] and args[4] == [2] and args[5] is None and args[6] == "my_run"
    assert len(args[3]) == 1 and isinstance(args[3][0], torch.nn.Identity)
    assert model.training is False

    (args, kwargs) = logger.logs[-1]
    step, lg, probs, losses, lrs, blended, with_map, n_input, orig = args
    assert kwargs == {"final": True} and (losses, lrs, orig) == (None, None, None)
    for value in (lg, probs, blended, with_map, n_input):
        assert isinstance(value, np.ndarray)
    assert blended.shape == (2, 1, 16, 16) and with_map.shape == (2, 2, 16, 16) and n_input.shape == (2, 1, 16, 16)
    np.testing.assert_allclose(probs, torch.softmax(torch.tensor(lg), -1).numpy(), rtol=1e-6)
    np.testing.assert_allclose(with_map[:, :1], n_input)
    np.testing.assert_allclose(n_input[0, 0], scaled(image[0, 0]), atol=1e-6)
    np.testing.assert_array_equal(blended, input_c.numpy())
    # The returned tensors are detached and not shared with what the logger holds.
    assert input_c.dtype == torch.float32 and not input_c.requires_grad and not logits.requires_grad
    input_c.add_(1)
    assert not np.array_equal(blended, input_c.numpy())


def test_levels_are_recorded_by_the_run_logger(in_tmp_dir):
    config = make_config(user={"verbose": 1}, vision={"class_list": list("abcde")}, max_steps=4)
    torch.manual_seed(0)
    *_, logger = saliency.hierarchical_perturbation(
        config, small_cnn(0), one_hot([1, 3], 5), torch.rand(1, 3, 32, 32), substrate="blur"
    )
    assert isinstance(logger, saliency.Logger)
    assert sorted(os.listdir("vorn_files")) == RECORDED_FILES


def test_a_run_type_of_the_callers_own_is_taken_without_a_warning(in_tmp_dir):
    # A saliency run may name its files by a type of its own; the run recorder it makes, or rebinds, keeps its
    # warning about unknown run types back.
    config = make_config(user={"verbose": 1}, vision={"class_list": list("abcde")}, max_steps=2)
    logger = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for k in range(2):
            *_, logger = saliency.hierarchical_perturbation(
                config, small_cnn(0), one_hot([1], 5), torch.rand(1, 3, 8, 8), type=f"cat_photo_{k}", logger=logger
            )
    assert [str(w.message) for w in caught if "run type" in str(w.message)] == []
    assert logger.type == "cat_photo_1"
    assert {name.split("_")[2] for name in os.listdir("vorn_files")} == {"0", "1"}


def test_given_logger_is_rebound_and_returned(recorder):
    # The transform list is made anew for every run: one identity module.
    check_rebound(run, RegionModel(np.ones((2, 8, 8))), torch.rand(1, 1, 8, 8), lambda logger: logger.updates[0][0][3])


def test_windows_of_a_non_square_image_use_the_shorter_side(recorder):
    model = RegionModel(np.ones((1, 224, 320)))
    image = torch.rand(1, 1, 224, 320) + 0.5
    run(model, one_hot([0], 1), image, substrate="fade", max_depth=1)
    check_non_square_windows(model.batches, image)


@pytest.mark.parametrize("size, max_depth, cells", GRID_CASES)
def test_grid_and_depth_rule(recorder, size, max_depth, cells):
    model = RegionModel(np.ones((1, size, size)))
    image = torch.rand(1, 1, size, size) + 0.5
    *_, logger = run(model, one_hot([0], 1), image, substrate="fade", max_depth=max_depth)
    assert len(logger.logs) == len(cells)
    check_grid_levels(model.batches, image, size, cells)


@pytest.mark.filterwarnings("ignore:max_depth 0 runs no level")
@pytest.mark.parametrize("shape, kernel", [((1, 3, 224, 224), 15), ((1, 1, 256, 256), 17), ((1, 3, 299, 299), 17)])
def test_blur_substrate_kernel(recorder, monkeypatch, shape, kernel):
    calls = []

    def blur(img, kernel_size):
        calls.append(kernel_size)
        return gaussian_blur(img, kernel_size)

    monkeypatch.setattr(saliency, "gaussian_blur", blur)
    run(small_cnn(0, shape[1]), one_hot([0], 5), torch.rand(shape), substrate="blur", max_depth=0)
    assert calls == [[kernel, kernel]]


def test_class_without_credit_gets_an_empty_map_and_the_substrate(recorder):
    # Class 1 rises when its region is blacked out, so its drop is always clamped to 0.
    weights = np.ones((2, 16, 16))
    model = RegionModel(weights, scale=[1.0, -1.0])
    image = torch.rand(1, 1, 16, 16) + 0.5
    substrate = torch.full((1, 1, 16, 16), 0.25)
    input_c, _, logger = run(model, np.eye(2), image, substrate=substrate)
    final = logger.logs[-1][0][6][:, -1]
    assert final[0].max() == pytest.approx(1.0) and not final[1].any()
    torch.testing.assert_close(input_c[1], substrate[0])


def test_failures_reach_the_caller(recorder):
    # An interpolation mode that takes no corner alignment: torch's own error.
    with pytest.raises(ValueError, match="align_corners"):
        run(
            RegionModel(np.ones((1, 16, 16))),
            one_hot([0], 1),
            torch.rand(1, 1, 16, 16),
            substrate="fade",
            interp_mode="nearest",
        )


class Casting(torch.nn.Module):
    """A model whose parameters are of `dtype`, to which it casts its input itself (when `casts`)."""

    def __init__(self, dtype, casts=False):
        super().__init__()
        torch.manual_seed(0)
        self.linear = torch.nn.Linear(3 * 16 * 16, 5).to(dtype)
        self.casts = casts

    def forward(self, x):
        x = x.flatten(1)
        return self.linear(x.to(self.linear.weight.dtype) if self.casts else x).float()


@pytest.mark.parametrize(
    "dtype, images", [(torch.float64, torch.float32), (torch.float16, torch.float32), (torch.float32, torch.float64)]
)
def test_a_model_of_another_precision_than_the_images_is_named(recorder, dtype, images):
    # The routine gives the model images of torch's default dtype (`images`), whatever the input's own: a model of
    # another precision fails at its first call, in torch's words, which come as the cause of the routine's.
    good = dict(
        config=saliency_config(),
        target_mask=one_hot([1, 3], 5),
        input=np.random.default_rng(0).random((1, 3, 16, 16)).astype(np.float64),
        substrate="fade",
    )
    previous = torch.get_default_dtype()
    torch.set_default_dtype(images)
    try:
        with pytest.raises(RuntimeError) as caught:
            saliency.hierarchical_perturbation(model=Casting(dtype), **good)
        # One that casts its input itself runs as it did.
        _, logits, _ = saliency.hierarchical_perturbation(model=Casting(dtype, casts=True), **good)
    finally:
        torch.set_default_dtype(previous)
    conversion = {torch.float32: "model.float()", torch.float64: "model.double()"}[images]
    assert str(caught.value) == (
        f"the model holds {dtype} parameters but is given {images} images, which torch refuses: convert the model "
        f"to {images} ({conversion}) before the call; the routine converts input to torch's default float type "
        "whatever its own dtype"
    )
    assert type(caught.value.__cause__) is RuntimeError and "type" in str(caught.value.__cause__)
    assert logits.shape == (2, 5)


class Outputs(torch.nn.Module):
    """A model whose call returns `form(logits)` of the model it wraps."""

    def __init__(self, inner, form):
        super().__init__()
        self.inner = inner
        self.form = form

    def forward(self, x):
        return self.form(self.inner(x))


def with_device(config, device):
    import copy

    config = copy.copy(config)
    config.device = device
    return config


TORCH_MISTAKES = [
    (
        "a configuration without device",
        lambda g: {"config": config_without(g["config"], "config", "device")},
        AttributeError,
        ["config has no field 'device'"],
    ),
    (
        "config.device that names no device",
        lambda g: {"config": with_device(g["config"], "gpu")},
        ValueError,
        ["config.device must be a torch device", "got 'gpu'"],
    ),
    (
        "config.device of another type",
        lambda g: {"config": with_device(g["config"], 1.5)},
        TypeError,
        ["config.device must be a torch device", "got 1.5"],
    ),
    (
        "a substrate with NaN values",
        lambda g: {"substrate": torch.full((1, 3, 16, 16), float("nan"))},
        ValueError,
        ["substrate holds NaN or infinite values (768 of 768)"],
    ),
    (
        "a substrate of another size",
        lambda g: {"substrate": torch.zeros(1, 3, 8, 8)},
        ValueError,
        ["substrate must have the input's shape (1, 3, 16, 16) (or axes of length 1 in its place); got (1, 3, 8, 8)"],
    ),
    (
        "a substrate as a numpy array",
        lambda g: {"substrate": np.zeros((1, 3, 16, 16), np.float32)},
        TypeError,
        [
            "substrate must be",
            "a torch.Tensor of the input's shape (1, 3, 16, 16)",
            "numpy.ndarray",
            "torch.as_tensor(substrate)",
        ],
    ),
] + [
    (label, lambda g, form=form: {"model": Outputs(g["model"], form)}, TypeError, words)
    for label, form, words in OUTPUT_MISTAKES
]


@pytest.mark.parametrize(
    "label, change, error, words", MISTAKES + TORCH_MISTAKES, ids=[m[0] for m in MISTAKES + TORCH_MISTAKES]
)
def test_mistakes_are_refused_with_what_to_fix(recorder, label, change, error, words):
    good = dict(
        config=saliency_config(),
        model=RegionModel(np.ones((5, 16, 16))),
        target_mask=one_hot([1, 3], 5),
        input=np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32),
        substrate="fade",
    )
    saliency.hierarchical_perturbation(**good)  # the good call runs
    check_mistake(saliency.hierarchical_perturbation, good, change, error, words)


@pytest.mark.parametrize(
    "change",
    [
        {"substrate": np.zeros((1, 3, 16, 16), np.float32)},
        {"substrate": torch.zeros(1, 3, 8, 8)},
        {"target_mask": one_hot([3], 5), "config": saliency_config(class_list=list("abc"))},
        {"input": pil_image(np.random.default_rng(0).random((1, 3, 16, 16)))},
    ],
    ids=["numpy substrate", "substrate of another size", "class list without the target's label", "PIL image"],
)
def test_refusals_come_before_any_work(monkeypatch, change):
    made = []
    monkeypatch.setattr(saliency, "Logger", lambda *args: made.append(args))
    model = RegionModel(np.ones((5, 16, 16)))
    good = dict(config=saliency_config(), model=model, target_mask=one_hot([1], 5), input=torch.rand(1, 3, 16, 16))
    with pytest.raises((TypeError, ValueError)):
        saliency.hierarchical_perturbation(**{**good, **change})
    assert made == [] and model.batches == [] and model.training


def test_a_grey_substrate_serves_a_colour_image_as_its_colour_copies_do(recorder):
    grey = torch.rand(1, 1, 16, 16, generator=torch.Generator().manual_seed(1))
    call = dict(
        config=saliency_config(),
        model=RegionModel(np.ones((5, 16, 16))),
        target_mask=one_hot([1, 3], 5),
        input=np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32),
    )
    maps, *_ = saliency.hierarchical_perturbation(**call, substrate=grey)
    expected, *_ = saliency.hierarchical_perturbation(**call, substrate=grey.expand(1, 3, 16, 16).clone())
    np.testing.assert_allclose(maps, expected, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("label, change, words, same_as", WARNED, ids=[w[0] for w in WARNED])
def test_fallbacks_are_warned_about_once(recorder, label, change, words, same_as):
    good = dict(
        config=saliency_config(),
        model=small_cnn(0),
        target_mask=one_hot([1, 3], 5),
        input=torch.rand(1, 3, 16, 16),
        substrate="fade",
    )
    check_warned(saliency.hierarchical_perturbation, good, change, words, same_as)


@pytest.mark.parametrize("channel_ix", [1, 3, None])
def test_the_image_is_read_channels_first_whatever_channel_ix_says(recorder, channel_ix):
    # The routine reads no channel_ix: a configuration with the Keras value, or without the field, runs the
    # same channels-first image alike, and the model gets the batches as they are.
    torch.manual_seed(0)
    image = torch.rand(1, 3, 16, 20)
    config = saliency_config()
    expected = run(small_cnn(0), one_hot([1, 3], 5), image, config=config, substrate="fade")
    config = saliency_config() if channel_ix is None else saliency_config(channel_ix=channel_ix)
    if channel_ix is None:
        config = config_without(config, "vision_config", "channel_ix")
    model = Batched(small_cnn(0))
    shapes = []
    model.register_forward_pre_hook(lambda module, args: shapes.append(tuple(args[0].shape[1:])))
    got = run(model, one_hot([1, 3], 5), image, config=config, substrate="fade")
    torch.testing.assert_close(got[0], expected[0])
    torch.testing.assert_close(got[1], expected[1])
    assert set(shapes) == {(3, 16, 20)}


def test_progress_bars_say_what_they_count(recorder, monkeypatch):
    import tqdm

    bars = []

    def recording_bar(items):
        bar = tqdm.tqdm(items, disable=True)
        bars.append(bar)
        return bar

    monkeypatch.setattr(saliency, "tqdm", recording_bar)
    run(small_cnn(0), one_hot([1], 5), torch.rand(1, 3, 16, 16), substrate="fade")
    assert [bar.desc for bar in bars] == [
        f"saliency level {d}, {what}: " for d in (1, 2) for what in ("window columns scored", "windows perturbed")
    ]
    # A replacement that returns a plain iterable, with no description to set, keeps working.
    monkeypatch.setattr(saliency, "tqdm", lambda items: list(items))
    *_, logger = run(small_cnn(0), one_hot([1], 5), torch.rand(1, 3, 16, 16), substrate="fade")
    assert logger.steps[-1] == (10, True)


def test_post_processing_default_is_shared_and_ignored(recorder):
    default = saliency.hierarchical_perturbation.__defaults__[0]
    assert len(default) == 1 and isinstance(default[0], torch.nn.Identity)
    torch.manual_seed(0)
    image = torch.rand(1, 1, 8, 8)
    a = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade")
    b = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade", post_processing=["anything"])
    torch.testing.assert_close(a[0], b[0])


@pytest.mark.parametrize("values, expected", NORMALISE_CASES)
def test_normalise(values, expected):
    x = torch.tensor(values, dtype=torch.float64)
    torch.testing.assert_close(saliency.normalise(x), torch.tensor(expected, dtype=torch.float64))
    torch.testing.assert_close(saliency.normalise(x=x), torch.tensor(expected, dtype=torch.float64))


def test_normalise_passes_gradients_through_its_bounds():
    x = torch.tensor([2.0, 3.0, 4.0], requires_grad=True)
    saliency.normalise(x)[1].backward()
    # d/dx of (x1 - min) / (max - min): the bounds take part.
    torch.testing.assert_close(x.grad, torch.tensor([-0.25, 0.5, -0.25]))
