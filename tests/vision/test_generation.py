import logging
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import lumvex.vision.generation as generation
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
    Tracker,
    check_alpha_preview,
    check_bad_blur_bounds,
    check_blur_schedule,
    check_clamp,
    check_defaults,
    check_fitting_mask,
    check_isolation_joins,
    check_kept,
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
from support.generator_mistakes import MISTAKES, UNKNOWN_TYPE, check_mistake
from support.generator_reads import diagonal_mask
from support.generator_reads import generator_config as config

GREY = dict(channel_slice=np.s_[:, :1], alpha_slice=np.s_[:, 1:])
RGBA = dict(channel_slice=np.s_[:, :3], alpha_slice=np.s_[:, 3:])


def composite(x):
    """Colour times alpha: the model sees three channels, and the alpha channel gets a gradient."""
    return x[:, :3] * x[:, 3:]


@pytest.fixture
def events(monkeypatch):
    """Every logger call, info line and probe call of a run, in order."""
    events = recorded_events(monkeypatch, generation)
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


run = make_run(generation, linear, images, GREY)


def logit_loss(logits, target_mask, **_):
    return -(logits * target_mask).mean(dim=-1)


def softmax(logits):
    return torch.softmax(torch.tensor(logits), -1).numpy()


# ---------------------------------------------------------------- what both generators do alike


class Outputs(torch.nn.Module):
    """The linear model's logits twice ("two"), or in a dictionary ("dict")."""

    def __init__(self, form):
        super().__init__()
        self.inner, self.form = linear(), form

    def forward(self, x):
        logits = self.inner(x)
        return (logits, logits) if self.form == "two" else {"logits": logits}


class TestAlike(GeneratorContract):
    """The tests both generators pass alike, run on this one."""

    module, module_name, mode, channels = generation, "lumvex.vision.generation", "pt", GREY
    run, config, objective = staticmethod(run), staticmethod(config), staticmethod(logit_loss)
    images, model_of_outputs = staticmethod(images), staticmethod(Outputs)


# ---------------------------------------------------------------- module and signature


def test_signature_and_shared_default_objects():
    preprocessing, optim = check_signature(generation, "lumvex.vision.generation")
    assert type(preprocessing) is torch.nn.Identity
    assert optim is torch.optim.Adam
    # The names the generator works with come from its neighbours.
    assert generation.np is np and generation.torch is torch
    for name in ("compose", "add_alpha", "blur", "LRFinder", "Logger", "log", "tqdm"):
        assert callable(getattr(generation, name))


# ---------------------------------------------------------------- set-up


def test_model_is_left_on_device_in_inference_mode(events):
    model = linear()
    model.train()
    run(config(max_steps=1, device=torch.device("cpu")), model=model)
    assert not model.training
    assert ("log", "Using device cpu") in events


class Casting(torch.nn.Module):
    """The linear model with parameters of `dtype`, to which it casts its input itself when `casts`."""

    def __init__(self, dtype, casts=False):
        super().__init__()
        self.inner = linear().to(dtype)
        self.casts = casts

    def forward(self, x):
        return self.inner(x.to(dtype=self.inner[1].weight.dtype) if self.casts else x).float()


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16])
def test_a_model_of_another_precision_than_the_images_is_named(events, dtype):
    # The generator gives the model float32 images, whatever the input's dtype: a model of another precision
    # fails at the starting pass, in torch's words, which come as the cause of the generator's.
    x = images().astype(np.float64)
    with pytest.raises(RuntimeError) as caught:
        run(config(max_steps=1), model=Casting(dtype), input=x)
    assert str(caught.value) == (
        f"the model holds {dtype} parameters but is given torch.float32 images, which torch refuses: convert the "
        "model to torch.float32 (model.float()) before the call; the generator converts input to torch's default "
        "float type whatever its own dtype"
    )
    assert type(caught.value.__cause__) is RuntimeError and "type" in str(caught.value.__cause__)
    assert not [e for e in events if e[0] in ("step_log", "verbose_log")]
    # A model that casts its input itself runs as it did.
    _, logits, _ = run(config(max_steps=2), model=Casting(dtype, casts=True), input=x)
    assert logits.shape == (2, 3)


# ---------------------------------------------------------------- logged values


def test_logged_values(events):
    model = linear()
    x = images()
    with torch.no_grad():
        expected_orig = model(torch.tensor(x)).numpy()
    check_logged_values(run, config, model, x, logit_loss, expected_orig, softmax)


@pytest.mark.parametrize("use_alpha", [False, True])
def test_alpha_preview(events, use_alpha):
    x = images(channels=4)
    x[:, 3] = 0.0  # fully transparent: the composited preview is all background
    check_alpha_preview(
        run, config, linear(channels=3), x, x[:, :3], use_alpha, (2, 3, 4, 4), transforms=[composite], **RGBA
    )


# ---------------------------------------------------------------- results


def test_results_are_numpy_from_the_best_inputs(events):
    model = linear()

    def logits_of(batch):
        with torch.no_grad():
            return model(torch.tensor(batch)).numpy()

    check_numpy_results(run, config, model, images(), logits_of)


def test_alpha_only_results_hold_the_colour_channels(events):
    x = images(channels=4)
    final_inputs, final_logits, logger = run(
        config(max_steps=3, alpha_only=True, lr=0.5), model=linear(channels=3), input=x, transforms=[composite], **RGBA
    )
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
    with torch.no_grad():
        maps = model(torch.tensor(x))
    check_spatial_outputs(run, config, model, x, channel_ix, maps.amax(dim=list(start_axes)).numpy())


# ---------------------------------------------------------------- keep tests


def input_tracker():
    """A transform that keeps a detached copy of every model input it sees."""
    return Tracker(lambda seen, x: seen.append(x.detach().clone()))


@pytest.mark.parametrize("type_, always_update, objective_weight, kept", KEEP_CASES)
def test_keep_tests(events, type_, always_update, objective_weight, kept):
    tracker = input_tracker()
    outputs = []

    def falling(logits, target_mask, **_):
        value = (logits * target_mask).mean(dim=-1)
        outputs.append(value.detach().clone())
        return value

    cfg = config(max_steps=4, always_update=always_update, objective_weight=objective_weight, verbose=2)
    x = images(n=1)
    final_inputs, _, logger = run(
        cfg, input=x, target_mask=diagonal_mask(n=1), objectives=[falling], transforms=[tracker], type=type_
    )
    check_kept(final_inputs, logger, [t.numpy() for t in tracker.seen], [o.numpy() for o in outputs], kept)


def test_equal_probabilities_count_as_improvement(events):
    model = linear()
    with torch.no_grad():
        model[1].weight.zero_()  # the output no longer depends on the input
    tracker = input_tracker()
    final_inputs, *_ = run(
        config(max_steps=3),
        model=model,
        input=images(n=1),
        target_mask=diagonal_mask(n=1),
        transforms=[tracker],
        objectives=[lambda input, **_: input.sum().reshape(1)],
    )
    np.testing.assert_allclose(final_inputs, tracker.seen[-1].numpy())
    assert not np.allclose(tracker.seen[0].numpy(), tracker.seen[-1].numpy())


@pytest.mark.parametrize("type_, logit_clamp, clamped", CLAMP_CASES)
def test_logit_clamp(events, type_, logit_clamp, clamped):
    seen = []

    def rising(logits, target_mask, **_):
        seen.append(logits.detach().clone())
        return -(logits * target_mask).sum(dim=-1)

    cfg = config(max_steps=5, logit_clamp=logit_clamp, lr=0.5, isolation_lr=0.5)
    *_, logger = run(cfg, objectives=[rising], type=type_)
    check_clamp(logger.final(), [s.numpy() for s in seen], clamped, softmax)


# ---------------------------------------------------------------- objectives


def test_objective_keywords(events):
    first, second = Recorder(logit_loss), Recorder(logit_loss)
    alpha_mask = torch.ones(1, 1, 4, 4)
    x = images(n=2, channels=4)
    run(
        config(max_steps=2),
        model=linear(channels=3),
        input=x,
        objectives=[first, second],
        transforms=[composite],
        alpha_mask=alpha_mask,
        **RGBA,
    )
    assert len(first.calls) == len(second.calls) == 4  # two items, two steps
    for call in first.calls:
        assert list(call) == [
            "input",
            "all_inputs",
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
        assert call["logits"].requires_grad
        assert call["alpha_mask"] is alpha_mask
        torch.testing.assert_close(call["alpha"], call["input"][:, 3:])
    # At step 1 only the last item sees every item's best input.
    assert first.calls[0]["all_inputs"] == []
    assert first.calls[1]["all_inputs"].shape == (2, 4, 4, 4)
    assert first.calls[2]["all_inputs"].shape == (2, 4, 4, 4)
    torch.testing.assert_close(first.calls[1]["target_mask"], torch.tensor([[0.0, 1.0, 0.0]]))
    # Both objectives of one item-step see the same values.
    for a, b in zip(first.calls, second.calls, strict=True):
        torch.testing.assert_close(a["all_logits"], b["all_logits"])


@pytest.mark.parametrize("weights, expected", WEIGHT_CASES)
def test_objective_weights_scale_the_losses(events, weights, expected):
    def constant(value):
        return lambda logits, **_: (logits * 0).sum(dim=-1) + value

    objectives = [constant(1.0), constant(2.0), constant(3.0)]
    *_, logger = run(config(max_steps=1, verbose=2), objectives=objectives, objective_weights=weights)
    check_weighted_losses(logger, expected)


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
    final_inputs, *_ = run(
        config(max_steps=3, alpha_only=alpha_only, lr=0.5),
        model=linear(channels=3),
        input=given,
        transforms=[composite],
        **RGBA,
    )
    np.testing.assert_array_equal(x, original)
    assert not np.allclose(events[-1][2]["post_proc"], original)


@pytest.mark.parametrize("use_blur", [False, True])
def test_input_mask_holds_masked_pixels_exactly_without_the_blur(events, use_blur):
    x = images(n=1)
    mask = torch.ones(1, 1, 4, 4)
    mask[..., :2, :] = 0
    final_inputs, *_ = run(
        config(**MASK_BLUR, use_blur=use_blur, lr=0.5, always_update=True),
        input=x,
        target_mask=diagonal_mask(1),
        input_mask=mask,
    )
    check_masked_rows(final_inputs[0, 0], x[0, 0], use_blur)


def test_input_mask_with_alpha_only_masks_the_alpha_channel(events):
    x = images(n=1, channels=4)
    mask = torch.ones(1, 4, 4, 4)
    mask[..., :2] = 0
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
    np.testing.assert_array_equal(best[:, :3], x[:, :3])
    np.testing.assert_array_equal(best[:, 3, :, :2], x[:, 3, :, :2])
    assert not np.allclose(best[:, 3, :, 2:], x[:, 3, :, 2:])


@pytest.mark.parametrize("shape", [(1, 4, 4), (2, 1, 4, 4), (1, 1, 2, 2)])
def test_misfit_input_mask_is_reported_once_and_ignored(events, shape):
    check_misfit_mask(run, config, torch.zeros(shape), shape, "(1, 1, 4, 4)", images())


def test_fitting_input_mask_warns_nothing(events):
    check_fitting_mask(run, config, torch.ones(1, 1, 4, 4))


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


def run_under_no_grad_decorator(*args, **kwargs):
    @torch.no_grad()
    def caller():
        return run(*args, **kwargs), torch.is_grad_enabled()

    return caller()


def run_under_disabled_grad(*args, **kwargs):
    with torch.set_grad_enabled(False):
        return run(*args, **kwargs), torch.is_grad_enabled()


def run_under_no_grad(*args, **kwargs):
    with torch.no_grad():
        return run(*args, **kwargs), torch.is_grad_enabled()


@pytest.mark.parametrize("caller", [run_under_no_grad, run_under_no_grad_decorator, run_under_disabled_grad])
def test_a_run_called_with_gradients_off_takes_its_steps_with_them(events, caller):
    # The callers run the generator with gradients off; each gives the result and its mode after the call.
    expected = run(config(max_steps=3, lr=0.1))
    model = GradModeModel()
    result, mode_after = caller(config(max_steps=3, lr=0.1), model=model)
    np.testing.assert_allclose(result[0], expected[0], rtol=1e-6)
    np.testing.assert_allclose(result[1], expected[1], rtol=1e-6)
    assert not np.allclose(result[0], images())
    # The steps, and only they, take gradients; the caller's mode is left as it was.
    assert model.modes == [False] + [True] * 6 + [False]
    assert mode_after is False


def test_an_item_the_loss_does_not_reach_stays_as_it_was(events):
    # Only the alpha channel is optimised, but the model sees the colour channels alone.
    x = images(n=1, channels=4)
    mask = torch.ones(1, 4, 4, 4)
    *_, logger = run(
        config(max_steps=3, alpha_only=True, always_update=True),
        model=linear(channels=3),
        input=x,
        target_mask=diagonal_mask(1),
        input_mask=mask,
        preprocessing=lambda t: t[:, :3],
        **RGBA,
    )
    np.testing.assert_array_equal(logger.final()["post_proc"], x)


# ---------------------------------------------------------------- learning-rate probes


@pytest.fixture
def probes(events, monkeypatch):
    return recorded_probes(monkeypatch, generation, events)


def test_probe_rate_reaches_the_optimiser(probes):
    rates = []

    class Optimiser(torch.optim.SGD):
        def step(self, closure=None):
            rates.append(self.param_groups[0]["lr"])
            return super().step(closure)

    run(
        config(max_steps=3, find_lr_steps=2, min_lr=0.01, max_lr=1.0),
        input=images(n=1),
        target_mask=diagonal_mask(1),
        optim=Optimiser,
    )
    assert rates == pytest.approx([0.01, 0.02, 0.04])


# ---------------------------------------------------------------- blur schedule


@pytest.fixture
def blurs(events, monkeypatch):
    """Records every gradient blur with the step it happened in; the gradient becomes zero."""
    return recorded_blurs(
        monkeypatch, generation, events, lambda note, ks, sigma, x: note(ks, sigma, x.clone()), torch.zeros_like
    )


@pytest.mark.parametrize("input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks", BLUR_CASES)
def test_blur_schedule(blurs, input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks):
    # Images of the size input_dim gives: the blur's reflected border must fit them.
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
def test_blur_bounds_that_give_no_kernel_sizes_are_refused(events, input_dim, blur_max, blur_min, words):
    check_bad_blur_bounds(run, config, images(n=1), input_dim, blur_max, blur_min, words)


def test_blur_acts_on_the_masked_gradient_and_replaces_it(blurs):
    x = images(n=1)
    mask = torch.ones(1, 1, 4, 4)
    mask[..., 0, :] = 0
    tracker = input_tracker()
    cfg = config(max_steps=2, use_blur=True, input_dim=(4,), blur_max=1.0, blur_min=0.9, always_update=True)
    run(cfg, input=x, target_mask=diagonal_mask(1), input_mask=mask, transforms=[tracker])
    grads = [g for *_, g in blurs]
    assert len(grads) == 2
    assert (grads[0][..., 0, :] == 0).all() and (grads[0][..., 1:, :] != 0).any()
    # The blurred (here: zero) gradient is the one the optimiser uses: the input never moves.
    torch.testing.assert_close(tracker.seen[-1], torch.tensor(x))


# ---------------------------------------------------------------- with the run recorder


def test_end_to_end_with_the_run_recorder(in_tmp_dir, caplog):
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    model = linear()
    final_inputs, final_logits, logger = run(config(**RECORDED_RUN), model=model)
    messages = [r.getMessage() for r in caplog.records]
    check_recorded_run(in_tmp_dir / "vorn_files", logger, softmax(final_logits), messages)
    check_isolation_joins(run, config, model, final_inputs, logger)


@pytest.mark.parametrize("passed", [False, True], ids=["made", "passed in"])
def test_a_misspelt_run_type_is_warned_of_once_with_the_run_recorder(in_tmp_dir, passed):
    # The run recorder warns of a type it does not know, but not when the generator makes or rebinds it: the
    # generator has warned already.
    logger = run(config(max_steps=1, verbose=1))[2] if passed else None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        *_, returned = run(config(max_steps=1, verbose=1), type="protoype", logger=logger)
    assert [str(w.message) for w in caught if "run type" in str(w.message)] == [UNKNOWN_TYPE]
    assert returned.type == "protoype" and (logger is None or returned is logger)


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
        return run(
            cfg,
            model=TinyCNN(),
            input=x,
            objectives=[generation.logit_objective, generation.minimise_hf],
            objective_weights=[1.0, 0.5],
            transforms=[jitter],
            input_mask=mask,
            **RGBA,
        )
    if name == "isolation":
        xa = images(n=2, channels=4, size=size, seed=6)
        cfg = config(max_steps=5, alpha_only=True, logit_clamp=True, isolation_lr=0.3)
        return run(
            cfg,
            model=TinyCNN(),
            input=xa,
            transforms=[composite, jitter],
            type="isolation",
            objectives=[logit_loss, generation.alpha_objective],
            **RGBA,
        )
    if name == "baseline":
        cfg = config(max_steps=6, lr=0.1, always_update=True, **blur)
        return run(
            cfg,
            model=TinyCNN(spatial=True),
            input=x,
            target_mask=diagonal_mask(classes=3),
            transforms=[jitter],
            type="baseline",
            **RGBA,
        )
    cfg = config(max_steps=5, lr=0.2, objective_weight=-1.0)
    return run(
        cfg,
        model=TinyCNN(),
        input=images(n=3, channels=3, size=size, seed=7),
        target_mask=diagonal_mask(n=3),
        preprocessing=lambda t: (t - 0.5) * 2,
        optim=torch.optim.SGD,
        **RGBA,
    )


SEEDED = ["prototype", "isolation", "baseline", "sgd"]


@pytest.mark.parametrize("name", SEEDED)
def test_seeded_runs_give_the_recorded_results(events, name):
    # Recorded from the generator while it still took gradients for the model's weights too:
    # taking them for the items alone must not change any result.
    final_inputs, final_logits, _ = seeded_run(name)
    recorded = np.load(REFERENCE)
    np.testing.assert_allclose(final_inputs, recorded[f"{name}_inputs"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(final_logits, recorded[f"{name}_logits"], rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------- defaults and mistakes


def test_a_call_with_the_defaults_raises_the_target_probability(events):
    # Every parameter after `input` left out: all channels are colour, none is alpha.
    check_defaults(generation.generator, config, linear(channels=3), images(n=3, channels=3), softmax)


KIT = SimpleNamespace(run=run, config=config, images=lambda n: images(n=n), mode="pt")


def under_inference_mode(k):
    with torch.inference_mode():
        return k.run(k.config())


def on_device(device):
    def call(k):
        cfg = k.config()
        cfg.user_config.device = device
        return k.run(cfg)

    return call


NOT_A_DEVICE = (
    'config.user_config.device must be a torch device such as "cpu", "cuda" or "mps" (a name, a torch.device or a '
    "CUDA ordinal); got "
)

# The PyTorch generator's own: its alpha mask is handed to the objectives as it is, so it must be a tensor,
# and its blur reflects the gradient at the border, which needs images larger than half the kernel. Its steps
# take gradients, which torch's inference mode does not record (no_grad is no such case: the steps switch
# gradients on), and every tensor goes to a device torch must know, named as the saliency routine names its
# own.
TORCH_MISTAKES = [
    (
        "a run under torch.inference_mode()",
        under_inference_mode,
        RuntimeError,
        "generator cannot run under torch.inference_mode(): its steps take the gradient of each item's loss, which "
        "inference mode does not record; call generator outside the inference_mode block",
        True,
    ),
    ("a device torch does not know", on_device("gpu"), ValueError, NOT_A_DEVICE + "'gpu'", False),
    ("a device of another kind", on_device(1.5), TypeError, NOT_A_DEVICE + "1.5", False),
    (
        "a list as the alpha mask",
        lambda k: k.run(k.config(), alpha_mask=[[10**400]]),
        TypeError,
        "alpha_mask must be a torch.Tensor (handed to the objectives) or None; got list",
        False,
    ),
    (
        "a numpy input mask",
        lambda k: k.run(k.config(), input_mask=np.ones((1, 1, 4, 4))),
        TypeError,
        "input_mask must be a torch.Tensor of the shape of one input item",
        False,
    ),
    (
        "objective weights as one number",
        lambda k: k.run(k.config(), objective_weights=2**63),
        TypeError,
        "objective_weights must be a sequence of numbers, one weight per objective",
        False,
    ),
    (
        "input_dim larger than the images",
        lambda k: k.run(k.config(use_blur=True, input_dim=(400,), blur_max=1.0)),
        ValueError,
        "input_dim (400,) gives blur kernels of up to 399 pixels, too large for the images of input, 4 x 4",
        False,
    ),
    (
        "a channel axis past 64 bits",
        lambda k: k.run(k.config(alpha_only=True, channel_ix=2**63), input=images(channels=2)),
        ValueError,
        "config.vision_config.channel_ix does not join the colour and alpha channels",
        False,
    ),
    (
        "a channel selection past 64 bits",
        lambda k: k.run(k.config(), channel_slice=2**63),
        ValueError,
        "channel_slice does not select channels of the batch of shape (2, 1, 4, 4)",
        False,
    ),
    (
        "a learning rate past a double",
        lambda k: k.run(k.config(lr=10**400)),
        OverflowError,
        "config.vision_config.lr 1000",
        False,
    ),
]


@pytest.mark.parametrize(
    "label, call, error, words, before_logger", MISTAKES + TORCH_MISTAKES, ids=[m[0] for m in MISTAKES + TORCH_MISTAKES]
)
def test_mistakes_are_refused_naming_what_to_fix(events, label, call, error, words, before_logger):
    check_mistake(events, lambda: call(KIT), error, words(KIT) if callable(words) else words, before_logger)
