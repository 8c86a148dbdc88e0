"""Hierarchical-perturbation saliency: grid, thresholds, window selection, credits, logging and result."""
import math
import os

import numpy as np
import pytest
import torch
from torchvision.transforms.functional import gaussian_blur

from lumvex.vision import saliency
from support.configs import make_config
from support.saliency_reference import reference


# ---------------------------------------------------------------------------
# Stand-ins and small models
# ---------------------------------------------------------------------------


class RecordingLogger:
    """Records how the routine builds, rebinds and feeds its run logger."""

    def __init__(self, *args, **kwargs):
        self.made = (args, kwargs)
        self.updates = []
        self.logs = []

    def update(self, *args, **kwargs):
        self.updates.append((args, kwargs))

    def verbose_log(self, *args, **kwargs):
        self.logs.append((args, kwargs))

    @property
    def steps(self):
        return [(args[0], kwargs["final"]) for args, kwargs in self.logs]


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


class BatchCoupled(torch.nn.Module):
    """Outputs that depend on the other images of the batch (each image's logits plus a tenth of the batch mean)."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        logits = self.inner(x)
        return logits + 0.1 * logits.mean(dim=0, keepdim=True)


def one_hot(rows, classes):
    return np.eye(classes)[rows]


def run(model, mask, image, **kwargs):
    config = kwargs.pop("config", None) or make_config(max_steps=kwargs.pop("max_steps", 10))
    return saliency.hierarchical_perturbation(config, model, mask, image, **kwargs)


def windows_seen(batches, image, fill=0.0):
    """Splits the model's inputs into levels: the replaced blocks (row0, row1, col0, col1) of each level, in order.

    A perturbed copy equals the input but for one block holding `fill` (a constant substrate, 0 for
    "fade"); every other image the model sees (the input itself, the blended images) ends a level's sequence.
    """
    image = image[0]
    levels, current = [], []
    for batch in batches:
        for item in batch:
            diff = (item != image).any(dim=0)
            rows, cols = diff.any(dim=1).nonzero().flatten(), diff.any(dim=0).nonzero().flatten()
            if len(rows):
                r0, r1, c0, c1 = rows[0].item(), rows[-1].item() + 1, cols[0].item(), cols[-1].item() + 1
                block = item[:, r0:r1, c0:c1]
                outside = item.clone()
                outside[:, r0:r1, c0:c1] = image[:, r0:r1, c0:c1]
                if (block == fill).all() and torch.equal(outside, image):
                    current.append((r0, r1, c0, c1))
                    continue
            if current:
                levels.append(current)
                current = []
    if current:
        levels.append(current)
    return levels


def window_block(x, y, n, height, width):
    x1, y1, x2, y2 = max(0, x), max(0, y), min(x + 2, n), min(y + 2, n)
    return (y1 * (height // n), y2 * (height // n), x1 * (width // n), x2 * (width // n))


def all_windows(n):
    """Window positions in enumeration order: x outer, y inner."""
    return [(x, y) for x in range(-1, n) for y in range(-1, n)]


# ---------------------------------------------------------------------------
# Independent computation for the analytic model (numpy, float64)
# ---------------------------------------------------------------------------


def footprint(x, y, n, height, width):
    """Corner-aligned linear upsampling of a window's cell mask: the tent-sum profile on each axis."""

    def profile(start, length):
        cells = np.zeros(n)
        cells[max(0, start) : min(start + 2, n)] = 1.0
        return np.interp(np.arange(length), np.linspace(0, length - 1, n), cells)

    return np.outer(profile(y, height), profile(x, width))


def region_drops(weights, image, block):
    """Drop of each weighted-mean logit when the block is zeroed."""
    r0, r1, c0, c1 = block
    w = weights / weights.sum(axis=(1, 2), keepdims=True)
    return (w[:, r0:r1, c0:c1] * image[r0:r1, c0:c1]).sum(axis=(1, 2))


def scaled(v):
    return (v - v.min()) / (v.max() - v.min() + 1e-8)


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
    config = make_config(max_steps=12)

    torch.manual_seed(7)
    expected, (exp_c, exp_logits) = reference(config, small_cnn(3, shape[1]), mask, image, sub, threshold_mode,
                                              interp_mode)
    torch.manual_seed(7)
    input_c, logits, logger = saliency.hierarchical_perturbation(
        config, small_cnn(3, shape[1]), mask, image, substrate=sub, threshold_mode=threshold_mode,
        interp_mode=interp_mode)

    got = logged_levels(logger)
    assert [(s, f) for s, *_, f in got] == [(s, f) for s, *_, f in expected]
    for (_, sal, c, lg, _), (_, e_sal, e_c, e_lg, _) in zip(got, expected):
        np.testing.assert_allclose(sal, e_sal.numpy(), atol=1e-5)
        np.testing.assert_allclose(c, e_c.numpy(), atol=1e-5)
        np.testing.assert_allclose(lg, e_lg.numpy(), atol=1e-5)
    torch.testing.assert_close(input_c, exp_c, atol=1e-5, rtol=0)
    torch.testing.assert_close(logits, exp_logits, atol=1e-5, rtol=0)


def test_model_whose_outputs_depend_on_the_batch_is_evaluated_image_by_image(recorder):
    torch.manual_seed(2)
    image = torch.rand(1, 3, 32, 32)
    mask = one_hot([0, 2], 5)
    config = make_config(max_steps=10)
    expected, (exp_c, exp_logits) = reference(config, BatchCoupled(small_cnn(4)), mask, image, "fade")
    input_c, logits, logger = saliency.hierarchical_perturbation(config, BatchCoupled(small_cnn(4)), mask, image,
                                                                 substrate="fade")
    for (_, sal, *_), (_, e_sal, *_) in zip(logged_levels(logger), expected):
        np.testing.assert_allclose(sal, e_sal.numpy(), atol=1e-5)
    torch.testing.assert_close(logits, exp_logits, atol=1e-5, rtol=0)


@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "var"])
def test_thresholds_selected_windows_and_credits_of_an_analytic_model(recorder, threshold_mode):
    # Two logits, each a weighted mean of its own region of a 20 x 20 image: 2 levels of 4 and 8 cells.
    rng = np.random.default_rng(5)
    size = 20
    image = rng.uniform(0.5, 1.5, (size, size))
    weights = np.zeros((3, size, size))
    weights[0, 2:9, 3:12] = rng.uniform(0.5, 2.0, (7, 9))
    weights[1, 11:19, 12:18] = rng.uniform(0.5, 2.0, (8, 6))
    weights[2] = 1.0
    model = RegionModel(weights)
    x = torch.tensor(image, dtype=torch.float32)[None, None]

    input_c, logits, logger = run(model, one_hot([0, 1], 3), x, substrate="fade", threshold_mode=threshold_mode,
                                  max_steps=10)

    # Level 1: every window, processed from the last enumerated back to the first.
    levels = windows_seen(model.batches, x)
    level1 = [window_block(wx, wy, 4, size, size) for wx, wy in all_windows(4)]
    assert list(dict.fromkeys(levels[0])) == level1[::-1]

    # Level-1 credits: each window's drop over its footprint.
    credit1 = np.zeros((2, size, size))
    for wx, wy in all_windows(4):
        credit1 += region_drops(weights[:2], image, window_block(wx, wy, 4, size, size))[:, None, None] * footprint(
            wx, wy, 4, size, size)
    (step1, args1), (step2, args2) = logger.steps
    assert (step1, args1, step2, args2) == (5, False, 10, True)
    n_sal1 = logger.logs[0][0][6][:, -1]
    np.testing.assert_allclose(n_sal1, np.stack([scaled(1 + c) for c in credit1]), atol=1e-5)

    # Level 2: thresholds from the level-1 saliency, windows scored by their footprints.
    if threshold_mode == "mean":
        threshold = credit1.mean(axis=(1, 2))
    else:
        threshold = credit1.min(axis=(1, 2)) + (credit1.max(axis=(1, 2)) - credit1.min(axis=(1, 2))) / 2
    selected, masks = [], []
    for wx, wy in all_windows(8):
        peaks = (footprint(wx, wy, 8, size, size) * credit1).max(axis=(1, 2))
        if threshold_mode == "var":
            class_mask = np.repeat(-np.var(peaks, ddof=1) >= -np.var(threshold, ddof=1), 2)
        else:
            class_mask = np.maximum(peaks, 0) >= threshold
        if class_mask.any():
            selected.append((wx, wy))
            masks.append(class_mask)
    assert 0 < len(selected) < 81
    level2 = [window_block(wx, wy, 8, size, size) for wx, wy in selected]
    assert list(dict.fromkeys(levels[1])) == level2[::-1]

    # Only the classes that reached their threshold are credited.
    credit2 = np.zeros((2, size, size))
    for (wx, wy), class_mask in zip(selected, masks):
        drops = region_drops(weights[:2], image, window_block(wx, wy, 8, size, size)) * class_mask
        credit2 += drops[:, None, None] * footprint(wx, wy, 8, size, size)
    expected = np.stack([scaled((1 + a) * (1 + b)) for a, b in zip(credit1, credit2)])
    np.testing.assert_allclose(logger.logs[-1][0][6][:, -1], expected, atol=1e-5)
    # The blend with a black substrate is the normalised input under each class's map.
    np.testing.assert_allclose(input_c[:, 0].numpy(), scaled(image)[None] * expected, atol=1e-5)


@pytest.mark.parametrize("size, max_depth, max_steps, steps", [
    (128, -1, 100, [25, 50, 75, 100]),
    (128, 3, 10, [3, 6, 10]),
    (32, 1, 100, [100]),
])
def test_step_numbers_of_the_reports(recorder, size, max_depth, max_steps, steps):
    weights = np.ones((2, size, size))
    weights[1, : size // 3, : size // 3] = 0
    model = RegionModel(weights)
    image = torch.rand(1, 1, size, size)
    *_, logger = run(model, one_hot([1], 2), image, substrate="fade", max_depth=max_depth, max_steps=max_steps)
    assert logger.steps == [(s, False) for s in steps[:-1]] + [(steps[-1], True)]
    assert all(type(s) is int for s, _ in logger.steps)


def test_level_without_selection_repeats_the_previous_level(recorder):
    # Two equal regions of one block column each give both classes the same saliency range, so the
    # "var" threshold is 0 and a window is kept only where both classes peak equally under it: every
    # window at level 1 (no saliency yet), none at level 2.
    size = 31
    weights = np.zeros((2, size, size))
    weights[0, :, 0:7] = 1.0
    weights[1, :, 14:21] = 1.0
    model = RegionModel(weights)
    image = torch.ones(1, 1, size, size)
    substrate = torch.full((1, 1, size, size), 0.25)
    input_c, logits, logger = run(model, np.eye(2), image, substrate=substrate, threshold_mode="var", max_steps=10)

    assert logger.steps == [(5, False), (5, True)]
    (level_args, _), (final_args, _) = logger.logs
    for level_value, final_value in zip(level_args, final_args):
        if isinstance(level_value, np.ndarray):
            np.testing.assert_array_equal(level_value, final_value)
    np.testing.assert_array_equal(input_c.numpy(), final_args[5])
    levels = windows_seen(model.batches, image, fill=0.25)
    assert len(levels) == 1 and len(set(levels[0])) == 25


@pytest.mark.filterwarnings("ignore:var\\(\\). degrees of freedom:UserWarning")
@pytest.mark.parametrize("kwargs, rows", [
    ({"max_depth": 0}, [0, 1]),
    ({"threshold_mode": "var"}, [1]),  # one class: the variance is not a number and nothing is selected
])
def test_no_completed_level_reports_the_substrate_blend_as_step_0(recorder, kwargs, rows):
    model = RegionModel(np.ones((2, 16, 16)))
    image = torch.rand(1, 1, 16, 16) + 0.5
    input_c, logits, logger = run(model, one_hot(rows, 2), image, substrate="fade", **kwargs)
    assert logger.steps == [(0, True)]
    args, _ = logger.logs[0]
    assert args[3] is None and args[4] is None and args[8] is None
    assert not input_c.any()  # all-zero maps: the black substrate alone
    np.testing.assert_array_equal(args[6][:, -1], 0)
    # The model saw the input and the blended images, nothing else.
    assert [len(batch) for batch in model.batches] == [1, len(rows)]
    torch.testing.assert_close(logits, model(input_c))


def test_logger_is_made_with_seven_values_and_fed_numpy_copies(recorder):
    model = small_cnn(0, channels=1)
    image = np.random.default_rng(0).random((1, 1, 16, 16))  # float64 numpy: converted to float32
    config = make_config(max_steps=4)
    input_c, logits, logger = saliency.hierarchical_perturbation(config, model, one_hot([1, 3], 5), image,
                                                                 type="my_run", base_classes=[2], substrate="fade")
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
    # 32 x 32: three levels, logged as steps 1 and 2 of 4 and the final step 4, one image per target.
    config = make_config(user={"verbose": 1}, vision={"class_list": list("abcde")}, max_steps=4)
    torch.manual_seed(0)
    *_, logger = saliency.hierarchical_perturbation(config, small_cnn(0), one_hot([1, 3], 5), torch.rand(1, 3, 32, 32),
                                                    substrate="blur")
    assert isinstance(logger, saliency.Logger)
    assert sorted(os.listdir("vorn_files")) == [f"feature_isolation_{step}_{item}_{label}.png"
                                                for step in (1, 2, 4) for item, label in ((0, "b"), (1, "d"))]


def test_given_logger_is_rebound_and_returned(recorder):
    logger = RecordingLogger()
    config = make_config()
    mask = one_hot([0], 2)
    *_, returned = run(RegionModel(np.ones((2, 8, 8))), mask, torch.rand(1, 1, 8, 8), config=config, logger=logger,
                       substrate="fade")
    assert returned is logger
    assert logger.updates == [((config, mask, [], logger.updates[0][0][3], None, None, "feature_isolation"), {})]
    assert logger.logs[-1][1] == {"final": True}


def test_windows_of_a_non_square_image_use_the_shorter_side(recorder):
    # 224 x 320: dim 224, 8 cells per side at level 1, cells of 28 rows and 40 columns.
    model = RegionModel(np.ones((1, 224, 320)))
    image = torch.rand(1, 1, 224, 320) + 0.5
    run(model, one_hot([0], 1), image, substrate="fade", max_depth=1)
    blocks = set(windows_seen(model.batches, image)[0])
    assert blocks == {window_block(x, y, 8, 224, 320) for x, y in all_windows(8)}
    assert (0, 28, 0, 80) in blocks and (0, 28, 280, 320) in blocks and (196, 224, 0, 40) in blocks


@pytest.mark.parametrize("size, max_depth, cells", [
    (4, -1, [2]),
    (32, -1, [4, 8, 16]),
    (32, 10, [4, 8, 16]),
    (32, 2, [4, 8]),
    (64, -1, [6, 12, 24]),
    (3, -1, []),
])
def test_grid_and_depth_rule(recorder, size, max_depth, cells):
    model = RegionModel(np.ones((1, size, size)))
    image = torch.rand(1, 1, size, size) + 0.5
    *_, logger = run(model, one_hot([0], 1), image, substrate="fade", max_depth=max_depth)
    assert len(logger.logs) == max(len(cells), 1)
    if not cells:
        assert [len(batch) for batch in model.batches] == [1, 1]  # the input and the blend alone
        return
    levels = windows_seen(model.batches, image)
    # Every level's blocks are windows of its own grid, whose cell size their edges reveal.
    assert len(levels) == len(cells)
    for level, n in zip(levels, cells):
        assert set(level) <= {window_block(x, y, n, size, size) for x, y in all_windows(n)}
        assert math.gcd(*(edge for block in level for edge in block)) == size // n
    assert len(set(levels[0])) == (cells[0] + 1) ** 2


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


@pytest.mark.parametrize("shape, kwargs, error", [
    ((1, 1, 2, 8), {}, ZeroDivisionError),
    ((1, 1, 1, 1), {}, ZeroDivisionError),
    ((1, 1, 16, 16), {"max_depth": -2}, RuntimeError),
    ((1, 1, 16, 16), {"interp_mode": "nearest"}, ValueError),
    ((1, 16, 16), {}, ValueError),
    ((1, 1, 16, 16), {"substrate": "grey"}, TypeError),  # an unknown name is taken as the image itself
])
def test_failures_reach_the_caller(recorder, shape, kwargs, error):
    with pytest.raises(error):
        model = RegionModel(np.ones((1,) + shape[-2:]))
        run(model, one_hot([0], 1), torch.rand(shape), **{"substrate": "fade", **kwargs})


def test_post_processing_default_is_shared_and_ignored(recorder):
    default = saliency.hierarchical_perturbation.__defaults__[0]
    assert len(default) == 1 and isinstance(default[0], torch.nn.Identity)
    torch.manual_seed(0)
    image = torch.rand(1, 1, 8, 8)
    a = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade")
    b = run(RegionModel(np.ones((1, 8, 8))), one_hot([0], 1), image, substrate="fade", post_processing=["anything"])
    torch.testing.assert_close(a[0], b[0])


@pytest.mark.parametrize("values, expected", [
    ([3.0, 3.0, 3.0], [0.0, 0.0, 0.0]),
    ([1.0, 1.00005], [0.0, 0.5]),
    ([2.0, 3.0, 4.0], [0.0, 0.5, 1.0]),
    ([[-1.0, 1.0], [0.0, 3.0]], [[0.0, 0.5], [0.25, 1.0]]),
])
def test_normalise(values, expected):
    x = torch.tensor(values, dtype=torch.float64)
    torch.testing.assert_close(saliency.normalise(x), torch.tensor(expected, dtype=torch.float64))
    torch.testing.assert_close(saliency.normalise(x=x), torch.tensor(expected, dtype=torch.float64))


def test_normalise_passes_gradients_through_its_bounds():
    x = torch.tensor([2.0, 3.0, 4.0], requires_grad=True)
    saliency.normalise(x)[1].backward()
    # d/dx of (x1 - min) / (max - min): the bounds take part.
    torch.testing.assert_close(x.grad, torch.tensor([-0.25, 0.5, -0.25]))
