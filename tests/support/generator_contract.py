"""The run contract both generators (lumvex.vision.generation for PyTorch, lumvex.vision.keras_synthesis for
TensorFlow) keep: the stand-ins for the run recorder and the learning-rate probe (RecordingLogger,
RecordingProbe) and the tests' own recorders (Recorder, Tracker), the tests' call of a generator (make_run),
the tables of what a run does with its settings (schedules, keep, clamp, weights, probes, blur) and the checks
of what a run reports, and GeneratorContract, the tests both generators pass alike.

Each test keeps its own set-up in its framework's layout (channels first or last) and hands its results to
a check here, which makes the assertions the behaviour calls for, whatever the framework; where a check
needs a framework's operation (a softmax, the default model) the test passes it in. No framework is
imported here.
"""

import inspect
import re
import warnings

import numpy as np
import pytest

from support.generator_mistakes import BAD_LOG_FREQS, FRAMEWORKS, LOG_FREQ, SLIPS, check_slip, other_frameworks
from support.generator_reads import (
    CHANGE_CASES,
    CLASS_LIST_CASES,
    CLASSES,
    MISSING_CASES,
    READ_CASES,
    RECORDED_READ_CASES,
    OnlyIndex,
    check_change,
    check_class_list,
    check_missing,
    check_reads,
    check_recorded_reads,
    diagonal_mask,
    schedule,
)

# The generator's parameters, in order, in both frameworks.
PARAMETERS = [
    "config",
    "model",
    "target_mask",
    "input",
    "objectives",
    "objective_weights",
    "transforms",
    "preprocessing",
    "post_processing",
    "optim",
    "alpha_mask",
    "alpha_slice",
    "channel_slice",
    "input_mask",
    "type",
    "base_classes",
    "base_class_ix",
    "logger",
]

# Calls that bind no arguments: (positional, keywords).
BAD_CALLS = [
    ((None, None, None), {}),
    (tuple(range(19)), {}),
    ((None, None, None, None), {"colour": 1}),
    ((None, None, None, None), {"config": None}),
]

# The logging schedule: (max_steps, log_freq, verbose, the reports in order). "V" a verbose report,
# "S" a step report, "F" the final report, each with its step. A float of a whole value, Python's or numpy's,
# reports as the integer of that value, and a value that is an integer only through __index__ as the integer
# that gives; a negative one takes Python's remainder (every second step for -2), as its absolute value does.
EVERY_SECOND = ["V1", "V2", "S3", "V4", "S5", "V6", "S7", "F7"]
SCHEDULE_CASES = [
    (7, 2, 1, EVERY_SECOND),
    (7, OnlyIndex(2), 1, EVERY_SECOND),
    (7, -2, 1, EVERY_SECOND),
    (7, OnlyIndex(-2), 1, EVERY_SECOND),
    (7, 2.0, 1, EVERY_SECOND),
    (7, np.float32(2.0), 1, EVERY_SECOND),
    (7, 6 / 3, 1, EVERY_SECOND),
    (7, -2.0, 1, EVERY_SECOND),
    (7, np.float64(3.0), 0, ["V1", "V3", "V6", "F7"]),
    (7, np.longdouble(1.0), 0, ["V1", "V2", "V3", "V4", "V5", "V6", "F7"]),
    (7, 1e300, 0, ["V1", "F7"]),
    (10, 4, 2, ["V1", "S2", "S3", "V4", "S5", "S6", "S7", "V8", "S9", "S10", "F10"]),
    (10, 4, 0, ["V1", "V4", "V8", "F10"]),
    (8, 4, 1, ["V1", "S2", "S3", "V4", "S5", "S6", "S7", "S8", "F8"]),
    (1, 3, 1, ["S1", "F1"]),
    (1, 1, 0, ["F1"]),
    (5, 1, 0, ["V1", "V2", "V3", "V4", "F5"]),
    (4, 9, 2, ["V1", "S2", "S3", "S4", "F4"]),
    (3, 2, -1, ["V1", "V2", "F3"]),
]

# Which step's input a run keeps: (type, always_update, objective_weight, "first" or "last"). The tests'
# objective lowers the target probability at every step, so only the first step is an improvement; the
# other cases keep every step.
KEEP_CASES = [
    ("prototype", False, 1.0, "first"),
    ("prototype", True, 1.0, "last"),
    ("prototype", False, -1.0, "last"),
    ("baseline", False, 1.0, "last"),
    ("isolation", False, 1.0, "last"),
    ("sample_isolation", False, 1.0, "last"),
]

# The logit clamp: (type, logit_clamp, whether the logits are capped at their starting values).
CLAMP_CASES = [
    ("prototype", True, False),
    ("baseline", True, True),
    ("isolation", True, True),
    ("sample_isolation", True, True),
    ("isolation", False, False),
]

# objective_weights: (the weights given, the weights applied). One weight multiplies every objective's row.
WEIGHT_CASES = [(None, [1.0, 1.0, 1.0]), ([2.0, 0.0, -1.0], [2.0, 0.0, -1.0]), ([2.0], [2.0, 2.0, 2.0])]

# Learning-rate probes: (type, find_lr_steps, whether the items are probed, the first step's rate), run with
# PROBE_SETTINGS.
PROBE_CASES = [
    ("prototype", 3, True, 1e-4),
    ("baseline", 2, True, 1e-4),
    ("prototype", 0, False, 0.05),
    ("isolation", 3, False, 0.25),
    ("sample_isolation", 3, False, 0.25),
]
PROBE_SETTINGS = dict(
    max_steps=4, verbose=2, isolation_lr=0.25, min_lr=1e-4, max_lr=1.0, find_lr_windows=2, stop_lr_early=True
)

# The blur schedule: (input_dim, blur_max, blur_min, max_steps, find_lr_steps, the kernel size of every
# step: 0 on probe steps, and no blur at 1 or less).
BLUR_CASES = [
    ((64, 64), 0.25, 0.02, 12, 2, [0, 0, 15, 11, 9, 5, 5, 3, 1, 1, 1, 1]),
    ((100,), 0.3, 0.05, 5, 1, [0, 29, 15, 9, 5]),
    ((100,), 0.3, 0.05, 4, 0, [29, 15, 9, 5]),
    ((64, 32), 2.0, 0.5, 3, 0, [63, 45, 31]),
    ((8, 8), 0.9, 0.05, 3, 0, [7, 1, 1]),
    ((64,), 0.25, 0.02, 2, 0, [15, 1]),
    ((64,), 0.25, 0.02, 3, 2, [0, 0, 0]),
    ((64,), 0.25, 0.02, 4, 4, [0, 0, 0, 0]),
    ((64,), 0.005, 0.02, 4, 0, [-1, -1, -1, 1]),
]
# Blur bounds that give no kernel sizes: (input_dim, blur_max, blur_min, words of the ValueError).
BAD_BLUR_BOUNDS = [
    ((64,), -1.0, 0.02, "largest blur kernel size must be positive"),
    ((64,), 0.0, 0.02, "largest blur kernel size must be positive"),
    ((64,), float("nan"), 0.02, "must be finite"),
    ((64,), 0.25, float("nan"), "must be finite"),
    ((float("inf"),), 0.25, 0.02, "must be finite"),
]
# Fields a run never reaches: (type, its settings, the vision fields it runs without).
PROBE_AND_BLUR = ["min_lr", "max_lr", "find_lr_windows", "stop_lr_early", "mode", "input_dim", "blur_max", "blur_min"]
UNREAD_CASES = [
    (
        "isolation",
        dict(use_blur=True, find_lr_steps=3),
        ["lr", "find_lr_steps", "objective_weight", "class_list"] + PROBE_AND_BLUR,
    ),
    (
        "sample_isolation",
        dict(use_blur=True),
        ["lr", "find_lr_steps", "objective_weight", "class_list"] + PROBE_AND_BLUR,
    ),
    ("prototype", dict(find_lr_steps=0, use_blur=False), ["isolation_lr", "class_list"] + PROBE_AND_BLUR),
    ("baseline", dict(max_steps=1), ["isolation_lr", "log_freq", "class_list"] + PROBE_AND_BLUR),
    # Every step is kept (always_update): the keep tests never come to objective_weight.
    ("prototype", dict(always_update=True), ["isolation_lr", "objective_weight", "class_list"] + PROBE_AND_BLUR),
]
# Runs that never blur: (type, use_blur), run with NO_BLUR_SETTINGS.
NO_BLUR_CASES = [("isolation", True), ("sample_isolation", True), ("prototype", False)]
NO_BLUR_SETTINGS = dict(max_steps=4, input_dim=(64,), blur_max=0.25, blur_min=0.02)

# A prototype run recorded by the real run recorder: probes, blur and three logged steps.
RECORDED_RUN = dict(
    max_steps=6,
    log_freq=3,
    verbose=1,
    find_lr_steps=4,
    find_lr_windows=2,
    min_lr=0.01,
    max_lr=0.1,
    use_blur=True,
    input_dim=(4, 4),
    blur_max=1.0,
    blur_min=0.25,
)


# ---------------------------------------------------------------- stand-ins and the tests' call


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
        self.events.append(
            ("step_log", step, dict(logits=logits, probs=probs, losses=losses, lrs=lrs, lr_values=list(lrs)))
        )

    def verbose_log(
        self,
        step,
        logits,
        probs,
        losses,
        lrs,
        transformed_input,
        post_proc,
        post_proc_alpha_collapsed,
        orig_logits,
        final=False,
    ):
        self.events.append(
            (
                "verbose_log",
                step,
                dict(
                    logits=logits,
                    probs=probs,
                    losses=losses,
                    lrs=lrs,
                    lr_values=list(lrs),
                    transformed_input=transformed_input,
                    post_proc=post_proc,
                    post_proc_alpha_collapsed=post_proc_alpha_collapsed,
                    orig_logits=orig_logits,
                    final=final,
                ),
            )
        )

    def logged(self, kind=None):
        return [e for e in self.events if e[0] in ("step_log", "verbose_log") and (kind is None or e[0] == kind)]

    def final(self):
        kind, step, args = self.logged()[-1]
        assert kind == "verbose_log" and args["final"] is True
        return args


class RecordingProbe:
    """Stands in for the learning-rate probe: notes its making and every update, and doubles the rate."""

    def __init__(self, events, *args):
        self.events = events
        events.append(("LRFinder", args))

    def update(self, i, lr, losses):
        self.events.append(("probe_update", i, lr, tuple(losses.shape)))
        return lr * 2


class Recorder:
    """An objective (or transform) that keeps the keywords of every Python-level call."""

    def __init__(self, fn=None):
        self.calls = []
        self.fn = fn

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.fn(**kwargs)


class Tracker:
    """A transform that keeps every input it sees (the item's input before the step's update), by
    `keep(seen, x)`: the framework's way of copying `x` into the list `seen` when the transform runs."""

    def __init__(self, keep):
        self.seen = []
        self.keep = keep

    def __call__(self, x):
        self.keep(self.seen, x)
        return x


def recorded_events(monkeypatch, module):
    """Replaces the generator module's Logger and log with recorders; returns the list of their calls."""
    events = []
    monkeypatch.setattr(module, "Logger", lambda *args: RecordingLogger(events, *args))
    monkeypatch.setattr(module, "log", lambda message: events.append(("log", message)))
    return events


def recorded_probes(monkeypatch, module, events):
    """Replaces the generator module's LRFinder with probes that note their calls in `events`."""
    monkeypatch.setattr(module, "LRFinder", lambda *args: RecordingProbe(events, *args))
    return events


def recorded_blurs(monkeypatch, module, events, keep, zeros_like):
    """Replaces the generator module's blur with one that notes every gradient blur, as (step, kernel size,
    sigma, gradient), and returns `zeros_like(gradient)`; the step is counted from the reports in `events`.
    `keep(note, ks, sigma, x)` is the framework's way of calling `note` with copies of the values when the
    blur runs. Probes are made silent. Returns the list of blurs."""
    monkeypatch.setattr(module, "LRFinder", lambda *args: RecordingProbe([], *args))
    found = []

    def note(ks, sigma, gradient):
        steps = sum(e[0] in ("step_log", "verbose_log") for e in events) + 1
        found.append((steps, ks, sigma, gradient))

    def blur(x, ks=3, sigma=1):
        keep(note, ks, sigma, x)
        return zeros_like(x)

    monkeypatch.setattr(module, "blur", blur)
    return found


def make_run(module, default_model, default_images, slices):
    """The tests' call of `module.generator`: unless given, the model `default_model()`, the diagonal target
    mask, the images `default_images()` and the channel and alpha slices of `slices`."""

    def run(config, model=None, target_mask=None, input=None, **kwargs):
        model = default_model() if model is None else model
        target_mask = diagonal_mask() if target_mask is None else target_mask
        input = default_images() if input is None else input
        for key, value in slices.items():
            kwargs.setdefault(key, value)
        return module.generator(config, model, target_mask, input, **kwargs)

    return run


# ---------------------------------------------------------------- checks of a run


def check_signature(module, module_name):
    """The parameters and the default objects both generators share; returns the preprocessing and
    optimiser defaults, which are each framework's own."""
    sig = inspect.signature(module.generator)
    assert list(sig.parameters) == PARAMETERS
    defaults = module.generator.__defaults__
    assert len(defaults) == 14 and module.generator.__kwdefaults__ is None
    objectives, weights, transforms, preprocessing, post_processing, optim = defaults[:6]
    assert objectives == [module.logit_objective]
    assert transforms == [] and post_processing == [] and transforms is not post_processing
    assert defaults[6:] == (None, None, None, None, "prototype", None, None, None)
    assert module.generator.__module__ == module_name
    return preprocessing, optim


def check_logged_values(run, config, model, x, objective, orig_logits, softmax):
    """The reports of a 3-step run of two items `x` and two objectives, its logged images post-processed by
    `* 10`: numpy numbers, the generator's own live list of rates, and at step 1 the starting images and
    the starting logits `orig_logits`; `softmax` is the framework's, on numpy logits. Returns the reports."""
    *_, logger = run(
        config(max_steps=3, log_freq=2, verbose=2),
        model=model,
        input=x,
        objectives=[objective] * 2,
        post_processing=[lambda t: t * 10],
    )
    calls = logger.logged()
    for _kind, _step, args in calls:
        assert args["logits"].shape == args["probs"].shape == (2, 3)
        assert args["losses"].shape == (2, 2)  # objectives x items
        assert all(type(args[k]) is np.ndarray for k in ("logits", "probs", "losses"))
        # The generator's own list, handed over live.
        assert args["lrs"] is calls[0][2]["lrs"] and args["lr_values"] == [0.05, 0.05]
    first = calls[0][2]
    np.testing.assert_allclose(first["orig_logits"], orig_logits, rtol=1e-6)
    # Step 1 keeps the starting images (the first step's input is the one before its update).
    np.testing.assert_allclose(first["post_proc"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["post_proc_alpha_collapsed"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["transformed_input"], x, rtol=1e-6)
    np.testing.assert_allclose(first["probs"], softmax(first["logits"]), rtol=1e-5)
    return calls


def check_alpha_preview(run, config, model, x, colour, use_alpha, preview_shape, **kwargs):
    """A 1-step run of fully transparent images `x` (`colour`: their colour channels; `kwargs`: the
    compositing transform and the slices): without use_alpha the preview is the images; with it, each
    image's colour values shuffled."""
    *_, logger = run(config(max_steps=1, use_alpha=use_alpha), model=model, input=x, **kwargs)
    args = logger.final()
    np.testing.assert_array_equal(args["post_proc"], x)
    if not use_alpha:
        np.testing.assert_array_equal(args["post_proc_alpha_collapsed"], x)
        return
    preview = args["post_proc_alpha_collapsed"]
    assert preview.shape == preview_shape
    # The background is each image's own colour values in a shuffled order.
    for p in range(2):
        np.testing.assert_allclose(np.sort(preview[p], axis=None), np.sort(colour[p], axis=None))


def check_numpy_results(run, config, model, x, logits_of):
    """A 4-step run of two items `x` preprocessed by `* 2`: the results are numpy, float32 inputs and (2, 3)
    logits, from the best inputs (`logits_of(batch)`: the model's logits, numpy). Returns the inputs."""
    final_inputs, final_logits, logger = run(config(max_steps=4), model=model, input=x, preprocessing=lambda t: t * 2)
    assert type(final_inputs) is np.ndarray and final_inputs.dtype == np.float32
    assert type(final_logits) is np.ndarray and final_logits.shape == (2, 3)
    best = logger.final()["post_proc"]
    np.testing.assert_allclose(final_inputs, best * 2, rtol=1e-6)
    np.testing.assert_allclose(final_logits, logits_of(best * 2), rtol=1e-5)
    return final_inputs


def check_spatial_outputs(run, config, model, x, channel_ix, reduced_maps):
    """A 2-step run of two items `x` on a model with (4, 4) score maps of four classes, its class axis at
    `channel_ix`: the starting logits are the maps reduced over their spatial axes (`reduced_maps`), as is
    every step's output, while the returned logits are the raw maps."""
    cfg = config(max_steps=2, channel_ix=channel_ix, class_list=CLASSES + ["three"])
    final_inputs, final_logits, logger = run(cfg, model=model, input=x, target_mask=diagonal_mask(classes=4))
    args = logger.final()
    np.testing.assert_allclose(args["orig_logits"], reduced_maps, rtol=1e-6)
    # Every step's output is reduced over its spatial axes; the returned logits are the raw maps.
    assert args["logits"].shape == (2, 4)
    assert final_logits.shape == (2, 4, 4, 4)


def check_kept(final_inputs, logger, seen, outputs, kept):
    """A KEEP_CASES run of one item: the result is the kept step's input (`seen`, every step's input) and
    the final report its losses (`outputs`, every step's objective value), as numpy arrays."""
    at = 0 if kept == "first" else -1
    np.testing.assert_allclose(final_inputs, seen[at], rtol=1e-6)
    np.testing.assert_allclose(logger.final()["losses"], outputs[at].reshape(1, 1), rtol=1e-6)
    probs = [args["probs"][0, 0] for _, _, args in logger.logged()]
    assert probs[0] > probs[-2] if kept == "last" else len(set(probs)) == 1


def check_clamp(args, seen, clamped, softmax):
    """A CLAMP_CASES run of two items whose objective raises the target logits: the final report `args` and
    the logits every objective call saw (`seen`, numpy); `softmax` is the framework's, on numpy logits."""
    orig = args["orig_logits"]
    raised = args["logits"] > orig + 1e-6
    assert raised.any() != clamped
    if clamped:
        # Items take turns within a step, so call k belongs to item k % 2.
        assert all((s <= orig[k % 2] + 1e-6).all() for k, s in enumerate(seen))
        # Probabilities come from the logits before the cap.
        assert not np.allclose(args["probs"], softmax(args["logits"]))


def check_weighted_losses(logger, expected):
    """A WEIGHT_CASES run of objectives constantly 1, 2 and 3: the losses as weighted."""
    losses = logger.final()["losses"]
    # One row per objective, one column per item.
    np.testing.assert_allclose(losses, (np.array(expected) * [1.0, 2.0, 3.0])[:, None].repeat(2, axis=1))


# The gradient blur of a run of four steps on (6, 6) images: a kernel of 3 (sigma 0.5) at step 1, none after.
MASK_BLUR = dict(max_steps=4, input_dim=(6, 6), blur_max=0.5, blur_min=0.1, find_lr_steps=0)


def check_masked_rows(final, start, use_blur):
    """One 4x4 item, rows first, whose input mask held rows 0 and 1 and left rows 2 and 3 free, after a
    MASK_BLUR run: the free rows moved. The mask takes the gradient away before the blur, so without the blur
    the masked rows stay exactly; with it, the blur spreads the free rows' gradient over row 1, within half a
    kernel of them, which moves too, and not over row 0, which stays."""
    assert not np.allclose(final[2:], start[2:])
    np.testing.assert_array_equal(final[0], start[0])
    if use_blur:
        assert not np.allclose(final[1], start[1])
    else:
        np.testing.assert_array_equal(final[1], start[1])


def check_misfit_mask(run, config, mask, shape, item_shape, start):
    """An input mask of `shape` that does not fit an item (`item_shape`, as printed) is reported once, in
    one warning naming both shapes, and the run goes on unmasked from `start`, the default images."""
    with pytest.warns(UserWarning) as caught:
        final_inputs, *_ = run(config(max_steps=3, lr=0.5, always_update=True), input_mask=mask)
    messages = [str(w.message) for w in caught if "input_mask" in str(w.message)]
    assert len(messages) == 1
    assert str(tuple(shape)) in messages[0] and item_shape in messages[0]
    assert not np.allclose(final_inputs, start)


def check_fitting_mask(run, config, mask):
    """An input mask that fits an item warns nothing."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(config(max_steps=2), input_mask=mask)


def check_blur_schedule(
    run, config, image, blurs, input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks, model=None
):
    """A BLUR_CASES run on one image (of a model that takes it, the default one unless given), reporting every
    step, with `blurs` recording: one blur per step whose kernel size is over 1, with sigma size / 6 and the
    size a numpy int32."""
    cfg = config(
        max_steps=max_steps,
        find_lr_steps=find_lr_steps,
        use_blur=True,
        input_dim=input_dim,
        blur_max=blur_max,
        blur_min=blur_min,
        verbose=1,
        log_freq=1,
    )
    run(cfg, model=model, input=image, target_mask=diagonal_mask(1))
    blurred = [(step, ks, sigma) for step, ks, sigma, _ in blurs]
    expected = [(step, ks, ks / 6) for step, ks in enumerate(all_ks, start=1) if ks > 1]
    assert [(s, int(k), float(sg)) for s, k, sg in blurred] == expected
    assert all(type(k) is np.int32 for _, k, _ in blurred)


def check_bad_blur_bounds(run, config, image, input_dim, blur_max, blur_min, words):
    """A BAD_BLUR_BOUNDS run stops with ValueError before its first step."""
    cfg = config(max_steps=4, use_blur=True, input_dim=input_dim, blur_max=blur_max, blur_min=blur_min)
    with pytest.raises(ValueError, match=words):
        run(cfg, input=image, target_mask=diagonal_mask(1))


def check_recorded_run(folder, logger, probs, messages):
    """A RECORDED_RUN of two items with the real run recorder: its files in `folder`, its table (whose
    probabilities are `probs`, those of the returned logits) and its info lines `messages`."""
    pictures = [f"prototype_{step}_{ix}_{label}.png" for step in (1, 3, 6) for ix, label in enumerate(["zero", "one"])]
    assert sorted(p.name for p in folder.iterdir()) == sorted(pictures + ["prototype_prototype_entanglement.json"])
    columns, table = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert table.shape == (6, 6)
    assert list(table[:, 5]) == [
        "vorn_files/prototype_6_0_zero.png",
        None,
        None,
        None,
        "vorn_files/prototype_6_1_one.png",
        None,
    ]
    # Without transforms the kept inputs' probabilities are those of the returned logits.
    np.testing.assert_allclose(table[:, 3].astype(float), probs.ravel(), rtol=1e-5)
    assert "Using device cpu" in messages
    assert sum(m.startswith("Setting lr for zero to ") for m in messages) == 1
    assert sum(m.startswith("Setting lr for one to ") for m in messages) == 1


def check_isolation_joins(run, config, model, final_inputs, logger):
    """The Logger of a recorded prototype run records a following isolation run into the prototype's
    table; the Logger is finished after."""
    isolation = config(max_steps=2, log_freq=3, verbose=1, target_classes=[[0], [1]])
    *_, again = run(
        isolation,
        model=model,
        input=final_inputs[1:],
        target_mask=np.array([[0, 1, 0]]),
        type="isolation",
        base_classes=[0],
        base_class_ix=0,
        logger=logger,
    )
    assert again is logger
    assert logger.get_table()[1][1, 5] == "vorn_files/isolation_2_0_base_zero_target_one.png"
    logger.finish()


# ---------------------------------------------------------------- the tests both generators pass alike


class SettingTransform:
    """A plain transform that sets a field of `record` when it is called for item 1 at step 2 (its fourth call
    in a run of two items)."""

    def __init__(self, record, name, value):
        self.record, self.name, self.value, self.calls = record, name, value, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == 4:
            setattr(self.record, self.name, self.value)
        return x


def check_later_item_field(k, objectives):
    """A two-item prototype run of falling steps (`objectives`) whose plain transform makes objective_weight
    negative when called for item 1 at step 2: item 0's keep test read it before, so item 0 keeps step 1;
    item 1 read it negative and keeps step 2, which fell."""
    cfg = k.config(max_steps=2, log_freq=1, verbose=2)
    setter = SettingTransform(cfg.vision_config, "objective_weight", -1.0)
    *_, logger = k.run(cfg, objectives=objectives, transforms=[setter])
    first, final = logger.logged()[0][2]["probs"], logger.final()["probs"]
    np.testing.assert_array_equal(final[0], first[0])
    assert final[1][1] < first[1][1]


class GeneratorContract:
    """The tests whose every step is the same for both generators. A test module subclasses it, naming its
    generator module (`module`, and `module_name` as the generator reports it) and giving its own call of
    the generator (`run`), run configuration (`config`), objective (`objective`), probe mode (`mode`), images
    (`images(n, channels)`, 4x4, in its layout), the channel selections of images of one colour and one
    alpha channel (`channels`) and its models of several outputs (`model_of_outputs`, as SLIPS has it); the
    module's `events`, `probes` and `blurs` fixtures record each run."""

    module = module_name = mode = channels = None
    run = config = objective = images = model_of_outputs = None  # the test module's own, as staticmethods

    @pytest.mark.parametrize("args, kwargs", BAD_CALLS)
    def test_bad_calls_raise_type_error_before_anything_runs(self, events, args, kwargs):
        with pytest.raises(TypeError):
            self.module.generator(*args, **kwargs)
        assert events == []

    def test_a_field_a_transform_sets_for_a_later_item_steers_that_item_alone(self, events):
        check_later_item_field(self, [lambda **kw: -self.objective(**kw)])

    def test_defaults_are_shared_and_left_unchanged(self, events):
        before = self.module.generator.__defaults__
        contents = [list(d) if isinstance(d, list) else d for d in before]
        self.run(self.config(max_steps=2))
        self.run(self.config(max_steps=2))
        after = self.module.generator.__defaults__
        assert all(a is b for a, b in zip(before, after, strict=True))
        assert [list(d) if isinstance(d, list) else d for d in after] == contents
        # The default objective list itself reaches the run recorder.
        assert events[0][1][2] is before[0]

    def test_new_logger_gets_callers_values_before_device_line(self, events):
        mask = diagonal_mask()
        objectives = [self.objective]
        transforms = [lambda x: x]
        result = self.run(
            self.config(max_steps=1),
            target_mask=mask,
            objectives=objectives,
            transforms=transforms,
            base_classes=[1],
            base_class_ix=0,
            type="isolation",
        )
        kind, args = events[0]
        assert kind == "Logger"
        assert args[1] is mask and args[2] is objectives and args[3] is transforms
        assert args[4:] == ([1], 0, "isolation")
        assert events[1] == ("log", "Using device cpu")
        assert [e for e in events if e[0] == "log"] == [("log", "Using device cpu")]
        assert result[2].events is events

    def test_passed_logger_is_updated_and_returned(self, events):
        logger = RecordingLogger(events, self.config(), diagonal_mask(), [], [], None, None, "prototype")
        cfg = self.config(max_steps=1)
        mask = diagonal_mask()
        *_, returned = self.run(cfg, target_mask=mask, logger=logger, type="baseline")
        assert returned is logger
        kind, args = events[1]
        assert kind == "update" and args[0] is cfg and args[1] is mask and args[6] == "baseline"
        assert sum(e[0] == "Logger" for e in events) == 1

    @pytest.mark.parametrize("max_steps, log_freq, verbose, expected", SCHEDULE_CASES)
    def test_logging_schedule(self, events, max_steps, log_freq, verbose, expected):
        *_, logger = self.run(self.config(max_steps=max_steps, log_freq=log_freq, verbose=verbose))
        assert schedule(logger) == expected

    @pytest.mark.parametrize("log_freq, error", BAD_LOG_FREQS)
    def test_log_freq_must_be_an_integer_of_1_or_more(self, events, log_freq, error):
        # A run that would take step 2's remainder by it is refused before its first step, naming the field; a
        # run of one step never takes it.
        with pytest.raises(error, match=f"^{re.escape(LOG_FREQ + repr(log_freq))}$"):
            self.run(self.config(max_steps=3, log_freq=log_freq))
        assert not [e for e in events if e[0] in ("step_log", "verbose_log")]
        *_, logger = self.run(self.config(max_steps=1, log_freq=log_freq, verbose=1))
        assert schedule(logger) == ["S1", "F1"]

    @pytest.mark.parametrize("weights", [[2.0], [[2.0]], [0.5]])
    def test_one_weight_multiplies_every_objective(self, events, weights):
        # The same run as one with the weight repeated for each objective: the same losses at every report,
        # the same results.
        objectives = [self.objective] * 3
        cfg = dict(max_steps=4, log_freq=2, verbose=2, lr=0.1)
        one = self.run(self.config(**cfg), objectives=objectives, objective_weights=weights)
        repeated = self.run(
            self.config(**cfg), objectives=objectives, objective_weights=[np.ravel(weights)[0]] * len(objectives)
        )
        for a, b in zip(one[2].logged(), repeated[2].logged(), strict=True):
            assert a[:2] == b[:2]
            assert a[2]["losses"].shape == (3, 2)
            np.testing.assert_allclose(a[2]["losses"], b[2]["losses"], rtol=1e-6)
        np.testing.assert_allclose(one[0], repeated[0], rtol=1e-6)
        np.testing.assert_allclose(one[1], repeated[1], rtol=1e-6)
        # Every row weighted alike, and the items moved.
        losses = one[2].final()["losses"]
        np.testing.assert_allclose(losses, losses[:1].repeat(3, axis=0), rtol=1e-6)
        assert not np.allclose(one[0], self.images(2))

    def test_own_objectives_and_transforms_carry_their_modules_names(self):
        # What the other framework's generator refuses them by (OTHER_FRAMEWORK_SLIPS): a function of the
        # objectives or transforms module, or a closure one of the transforms' factories made.
        _, _, objectives, transforms = FRAMEWORKS[self.mode]
        assert (self.module.logit_objective.__module__, self.module.logit_objective.__qualname__) == (
            objectives,
            "logit_objective",
        )
        closure = self.module.add_alpha(self.channels["channel_slice"], self.channels["alpha_slice"])
        assert (closure.__module__, closure.__qualname__) == (transforms, "add_alpha.<locals>.inner")
        for name in ("normalise", "compose"):
            assert getattr(self.module, name).__module__ == transforms
        composed = self.module.compose([])
        assert (composed.__module__, composed.__qualname__) == (transforms, "compose.<locals>.inner")

    def test_the_other_frameworks_compose_is_taken(self, events):
        # compose only chains the callables it is given: that of either framework serves as preprocessing.
        chained = other_frameworks(self, "transforms", "compose.<locals>.inner", lambda x: x * 1)
        plain = self.run(self.config(max_steps=2))
        given = self.run(self.config(max_steps=2), preprocessing=chained, post_processing=[chained])
        np.testing.assert_allclose(given[0], plain[0], rtol=1e-6)

    @pytest.mark.parametrize("label, type_, settings, call", READ_CASES, ids=[c[0] for c in READ_CASES])
    def test_each_field_is_read_where_the_run_needs_it(self, probes, label, type_, settings, call):
        check_reads(self, type_, settings, call)

    @pytest.mark.parametrize(
        "label, type_, settings, change, call, expected", CHANGE_CASES, ids=[c[0] for c in CHANGE_CASES]
    )
    def test_a_field_changed_during_the_run_steers_the_later_steps(
        self, events, blurs, monkeypatch, label, type_, settings, change, call, expected
    ):
        check_change(self, monkeypatch, events, blurs, type_, settings, change, call, expected)

    @pytest.mark.parametrize(
        "label, type_, settings, call, field_, reported", MISSING_CASES, ids=[c[0] for c in MISSING_CASES]
    )
    def test_a_missing_field_fails_at_its_first_read(
        self, events, probes, label, type_, settings, call, field_, reported
    ):
        check_missing(self, events, type_, settings, call, field_, reported)

    @pytest.mark.parametrize(
        "label, type_, level, settings, outcome", CLASS_LIST_CASES, ids=[c[0] for c in CLASS_LIST_CASES]
    )
    def test_the_class_list_is_checked_where_the_run_recorder_reads_it(
        self, in_tmp_dir, monkeypatch, label, type_, level, settings, outcome
    ):
        check_class_list(self, monkeypatch, type_, level, settings, outcome)

    @pytest.mark.parametrize(
        "label, type_, level, settings", RECORDED_READ_CASES, ids=[c[0] for c in RECORDED_READ_CASES]
    )
    def test_a_record_of_only_the_fields_read_serves_a_recorded_run(self, in_tmp_dir, label, type_, level, settings):
        check_recorded_reads(self, type_, level, settings)

    @pytest.mark.parametrize("type_, settings, absent", UNREAD_CASES)
    def test_fields_a_run_never_needs_may_be_absent(self, probes, type_, settings, absent):
        cfg = self.config(**settings)
        for name in absent:
            delattr(cfg.vision_config, name)
        *_, logger = self.run(cfg, type=type_)
        assert logger.final()["logits"].shape == (2, 3)

    @pytest.mark.parametrize("type_, use_blur", NO_BLUR_CASES)
    def test_no_blur_outside_blurred_runs(self, blurs, type_, use_blur):
        cfg = self.config(use_blur=use_blur, **NO_BLUR_SETTINGS)
        self.run(cfg, type=type_)
        assert blurs == []

    @pytest.mark.parametrize("label, call, outcome", SLIPS, ids=[c[0] for c in SLIPS])
    def test_a_new_users_slips_are_refused_or_warned_of(self, events, monkeypatch, label, call, outcome):
        check_slip(self, monkeypatch, events, call, outcome)

    def test_a_progress_bar_that_begins_past_step_1_names_the_item_that_kept_no_step(self, events, monkeypatch):
        # Step 1 keeps every item's step. A progress bar that begins past it, at a step every item's keep test
        # refuses (each target the item's best class at the start, the image turned into its opposite), leaves
        # the items nothing to report: refused by name, in both frameworks alike.
        *_, logger = self.run(self.config(max_steps=1))
        start = logger.final()["orig_logits"]
        targets = np.eye(start.shape[1], dtype=np.float32)[np.argmax(start, axis=1)]
        monkeypatch.setattr(self.module, "tqdm", lambda steps: iter([3]))
        with pytest.raises(RuntimeError) as raised:
            self.run(self.config(max_steps=3), target_mask=targets, transforms=[lambda x: x * -1000.0])
        assert str(raised.value) == (
            "item 0 has no kept step to report: every item keeps step 1, but the progress bar (tqdm) over "
            "range(1, max_steps + 1) began past it, and no step it yielded passed the item's keep test"
        )

    @pytest.mark.parametrize("type_, find_lr_steps, probing, start_lr", PROBE_CASES)
    def test_probes(self, probes, type_, find_lr_steps, probing, start_lr):
        cfg = self.config(find_lr_steps=find_lr_steps, mode=self.mode, **PROBE_SETTINGS)
        *_, logger = self.run(cfg, objectives=[self.objective, self.objective], type=type_)
        made = [e for e in probes if e[0] == "LRFinder"]
        updates = [e for e in probes if e[0] == "probe_update"]
        first_lrs = logger.logged()[0][2]["lr_values"]
        if not probing:
            assert made == [] and updates == []
            assert first_lrs == [start_lr, start_lr]
            return
        # Seven values: the probe settings and the item's target label.
        assert made == [("LRFinder", (1e-4, 1.0, 2, find_lr_steps, True, self.mode, f"target {ix}")) for ix in range(2)]
        # Every step, every item: the 0-based step, the item's current rate and its weighted losses.
        assert [(i, lr) for _, i, lr, _ in updates] == [(s, 1e-4 * 2**s) for s in range(4) for _ in range(2)]
        assert {shape for *_, shape in updates} == {(2, 1)}
        assert first_lrs == [2e-4, 2e-4]
        assert logger.final()["lr_values"] == [1e-4 * 2**4] * 2


# ---------------------------------------------------------------- calls with the signature's defaults


def check_defaults(generator, config, model, x, softmax):
    """A prototype run of `generator` that leaves every parameter after `input` at its default, channel_slice
    and alpha_slice included, on images `x` without alpha (three classes, one target each): the results
    hold every channel, and the probability of each item's target rises. `softmax` is the framework's, on
    numpy logits."""
    n = len(x)
    mask = np.eye(n, 3)
    *_, logger = generator(config(max_steps=1, lr=0.0), model, mask, x)
    start = logger.final()["orig_logits"]
    final_inputs, final_logits, logger = generator(config(max_steps=12, lr=0.1), model, mask, x)
    assert final_inputs.shape == x.shape and final_logits.shape == (n, 3)
    assert not np.allclose(final_inputs, x)
    before, after = softmax(start), softmax(final_logits)
    assert (np.diag(after) > np.diag(before) + 0.05).all(), (np.diag(before), np.diag(after))
