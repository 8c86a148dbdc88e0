"""What the tests of the two generators (lumvex.vision.generation for PyTorch, lumvex.vision.keras_synthesis
for TensorFlow) share: the stand-ins for the run recorder and the learning-rate probe, the tests' call of a
generator, the tables of cases both generators meet alike, and the checks of what a run reports.

Each test keeps its own set-up in its framework's layout (channels first or last) and hands its results to
a check here, which makes the assertions the behaviour calls for, whatever the framework; where a check
needs a framework's operation (a softmax, the default model) the test passes it in. No framework is
imported here.
"""

import inspect
import re
import types
import warnings

import numpy as np
import pytest

from support.configs import make_config

CLASSES = ["zero", "one", "two"]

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
# "S" a step report, "F" the final report, each with its step.
SCHEDULE_CASES = [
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


def generator_config(**fields):
    """A run configuration: `verbose` and `device` go to the user record, every other field to the vision
    record, whose class list is CLASSES unless given."""
    user = {k: fields.pop(k) for k in ("verbose", "device") if k in fields}
    fields.setdefault("class_list", CLASSES)
    return make_config(user=user, vision=fields)


def diagonal_mask(n=2, classes=3):
    return np.eye(n, classes)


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


def schedule(logger):
    """The reports of a run in order, as in SCHEDULE_CASES."""
    marks = {"verbose_log": "V", "step_log": "S"}
    return [("F" if args.get("final") else marks[kind]) + str(step) for kind, step, args in logger.logged()]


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


# ---------------------------------------------------------------- the run configuration, read at use


def recording_config(full, names):
    """A copy of the run configuration `full` whose records hold only the fields `names` ("user.<field>",
    "vision.<field>", "config.<field>"): reading any other field raises AttributeError, as it does on a plain
    object. Every read of a field is noted, in order, in the list returned with the copy, as "user.<field>",
    "vision.<field>" or "config.<field>" (the reads of config.user_config and config.vision_config too)."""
    reads = []

    def record(prefix, source, extra=None):
        fields = {n.split(".", 1)[1]: None for n in names if n.startswith(prefix + ".")}
        fields = {name: getattr(source, name) for name in fields}

        class Record(types.SimpleNamespace):
            def __getattribute__(self, key):
                if not key.startswith("__"):
                    reads.append(f"{prefix}.{key}")
                return super().__getattribute__(key)

        return Record(**fields, **(extra or {}))

    user, vision = record("user", full.user_config), record("vision", full.vision_config)
    return record("config", full, dict(user_config=user, vision_config=vision)), reads


def field_reads(reads):
    """The reads of fields among `reads`, without the reads of the two records themselves."""
    return [r for r in reads if r not in ("config.user_config", "config.vision_config")]


PROBE_FIELDS = [
    "vision.min_lr",
    "vision.max_lr",
    "vision.find_lr_windows",
    "vision.find_lr_steps",
    "vision.stop_lr_early",
    "vision.mode",
]


def part_reads(type_, v, items, improves, keras=False, compiled_from=None):
    """The fields a generator run of `type_` reads with the vision settings `v` (its record) and a stand-in run
    recorder, in order: at set-up the device; for the items alpha_only, the starting learning rate (lr or
    isolation_lr), in prototype and baseline runs find_lr_steps and, when it is above 0, min_lr and each
    item's probe fields; use_blur and, in prototype and baseline runs with it on, the blur bounds; max_steps
    once when the loop starts, and log_freq to refuse a 0 before the first step of a run of more steps. In each
    item's step: alpha_only (and channel_ix to join the channels), logit_clamp, always_update, objective_weight
    only when the keep test's earlier terms fail (`improves`: every step is no worse than the kept one; else
    only step 1 is), use_blur, and objective_weight again when the loss keep test's terms fail (the Keras
    generator's loss keep test asks always_update first: `keras`). At each step's report log_freq (not at step
    1), max_steps (when step 1 or a multiple of log_freq), then use_alpha for a full report or verbose for the
    numbers; use_alpha at the final report.

    A Keras step compiled for every item at once (from step `compiled_from` on) reads each item's fields in the
    same order, the items' reads of one kind together: every item's alpha_only (and channel_ix), then every
    item's logit_clamp and always_update, then (the graph's call back) every item's objective_weight where its
    keep test comes to it, then every item's use_blur and loss keep test."""
    probing = type_ in ("prototype", "baseline")
    steps, probe = v.max_steps, v.find_lr_steps
    reads = ["user.device", "vision.alpha_only", "vision.lr" if probing else "vision.isolation_lr"]
    if probing:
        reads.append("vision.find_lr_steps")
    if probing and probe > 0:
        reads += ["vision.min_lr"] + PROBE_FIELDS * items
    reads.append("vision.use_blur")
    if v.use_blur and probing:
        reads += [
            "vision.input_dim",
            "vision.blur_max",
            "vision.input_dim",
            "vision.input_dim",
            "vision.blur_min",
            "vision.max_steps",
            "vision.find_lr_steps",
        ]
        reads.append("vision.max_steps" if steps - probe <= 1 else "vision.find_lr_steps")
    reads.append("vision.max_steps")
    if steps > 1:
        reads.append("vision.log_freq")
    for i in range(1, steps + 1):
        # Each item's reads in four parts: its input's structure, the rest before its comparison, the keep
        # test's objective_weight, and use_blur with the loss keep test.
        parts = []
        for _ in range(items):
            structure = ["vision.alpha_only"] + (["vision.channel_ix"] if v.alpha_only else [])
            before = ["vision.logit_clamp", "vision.always_update"]
            decided = []
            kept = v.always_update or i == 1 or type_ != "prototype" or improves
            if not kept:
                decided.append("vision.objective_weight")
                kept = v.objective_weight < 0
            after = ["vision.use_blur"] + (["vision.always_update"] if keras else [])
            if not kept:  # a step kept by the first test has the kept probabilities: the loss test holds
                after.append("vision.objective_weight")
            parts.append([structure, before, decided, after])
        if compiled_from is not None and i >= compiled_from:
            reads += [read for part in range(4) for item in parts for read in item[part]]
        else:
            reads += [read for item in parts for part in item for read in part]
        due = i == 1
        if not due:
            reads.append("vision.log_freq")
            due = i % v.log_freq == 0
        if due:
            reads.append("vision.max_steps")
            due = i != steps
        reads.append("vision.use_alpha" if due else "user.verbose")
    reads.append("vision.use_alpha")
    return reads


# The fields the run recorder reads of a run at its level (Parts of the run recorder): binding, the run
# configuration dictionary and the tracking key always; the image records' channel axis, alpha switch and
# labels from level 1; the prototype table's target indices at the final step.
RECORDER_READS = ["user.vorn_logging", "user.verbose", "vision.class_list", "user.project_name", "user.wandb_api_key"]
RECORDER_IMAGE_READS = ["vision.channel_ix", "vision.use_alpha", "vision.class_list"]


def recorder_reads(type_, level):
    reads = list(RECORDER_READS)
    if level >= 1 and type_ != "baseline":
        reads += RECORDER_IMAGE_READS
        if type_ == "prototype":
            reads.append("vision.target_class_ix")
    return reads


def read_call(k, call, items=2):
    """The generator arguments of a reading test's call on `items` images in `k`'s layout: "still" (an objective
    weighted by 0, so that no step moves an item and every step is no worse than the kept one), "falling" (one
    item whose objective lowers its target's probability, so that only step 1 is no worse), "rising" (one item
    whose objective raises its target's logit), "alpha" (as "still", on images of a colour and an alpha
    channel, only alpha optimised, the model seeing the colour channel)."""
    if call in ("falling", "rising"):
        items = 1
    kwargs = dict(input=k.images(items, 2 if call == "alpha" else 1), target_mask=diagonal_mask(items))
    if call == "falling":
        kwargs["objectives"] = [lambda **kw: -k.objective(**kw)]
    elif call == "rising":
        kwargs["objectives"] = [k.objective]
    else:
        kwargs["objective_weights"] = [0.0]
    if call == "alpha":
        colour = k.channels["channel_slice"]
        kwargs["preprocessing"] = lambda t: t[colour]
    return kwargs


# Runs along each path of the configuration's reads, with a stand-in run recorder: (label, type, settings,
# the call as `read_call` makes it). Each runs on a record that holds only the fields `part_reads` says its
# path reads.
BLUR_BOUNDS = dict(use_blur=True, input_dim=(4, 4), blur_max=0.5, blur_min=0.25)
READ_CASES = [
    ("isolation at verbosity 0", "isolation", dict(max_steps=3, log_freq=2, verbose=0), "still"),
    (
        "sample isolation at verbosity 2, blur and probe asked",
        "sample_isolation",
        dict(max_steps=4, log_freq=3, verbose=2, find_lr_steps=2, **BLUR_BOUNDS),
        "still",
    ),
    ("prototype without probe or blur", "prototype", dict(max_steps=3, log_freq=2, verbose=0), "still"),
    (
        "prototype with probe and blur",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=2, find_lr_steps=2, find_lr_windows=2, **BLUR_BOUNDS),
        "still",
    ),
    ("prototype whose steps fall", "prototype", dict(max_steps=4, log_freq=2, verbose=2), "falling"),
    ("prototype whose steps fall, negative weight", "prototype", dict(max_steps=3, objective_weight=-1.0), "falling"),
    ("prototype whose steps fall, always updated", "prototype", dict(max_steps=3, always_update=True), "falling"),
    (
        "baseline whose blur schedule is all probe",
        "baseline",
        dict(max_steps=3, verbose=2, find_lr_steps=2, find_lr_windows=2, **BLUR_BOUNDS),
        "still",
    ),
    ("baseline of one step", "baseline", dict(max_steps=1, verbose=1), "still"),
    ("isolation of the alpha channel", "isolation", dict(max_steps=2, verbose=2, alpha_only=True), "alpha"),
]


def check_reads(k, type_, settings, call, expected=None):
    """A READ_CASES run on a record holding only the fields its path reads: it runs, and reads them in the
    order `part_reads` gives (or `expected`)."""
    full = k.config(**settings)
    items = 1 if call in ("falling", "rising") else 2
    if expected is None:
        # A Keras run of the module's own objective on a Keras model compiles every step.
        keras = k.mode == "tf"
        compiled_from = 1 if keras and call == "still" else None
        expected = part_reads(type_, full.vision_config, items, call not in ("falling", "rising"), keras, compiled_from)
    config, reads = recording_config(full, expected)
    k.run(config, type=type_, **read_call(k, call))
    assert field_reads(reads) == expected


def reported(events):
    """The reports among `events`, in order, as in SCHEDULE_CASES."""
    marks = {"verbose_log": "V", "step_log": "S"}
    return [
        ("F" if e[2].get("final") else marks[e[0]]) + str(e[1]) for e in events if e[0] in ("step_log", "verbose_log")
    ]


class Editing:
    """A transform that sets `record.name` to `value` when it runs for the `at`-th time (in a run of one item:
    during step `at`, after the step has read alpha_only and channel_ix, before everything else it reads), and
    notes the number of values of every image it sees (`sizes`)."""

    def __init__(self, record, name, value, at):
        self.record, self.name, self.value, self.at = record, name, value, at
        self.calls = 0
        self.sizes = []

    def __call__(self, x):
        self.calls += 1
        self.sizes.append(int(np.prod(tuple(x.shape))))
        if self.calls == self.at:
            setattr(self.record, self.name, self.value)
        return x


# A field changed during a run by a transform: (label, type, settings, (record, field, value, step), the call as
# `read_call` makes it, what follows). What follows: ("schedule", the reports in order); ("raises", error, words,
# the reports before it); ("previews", whether each full report's alpha preview is the composited one);
# ("kept first", whether each report's probabilities are step 1's); ("capped", whether each report's logits
# are capped at the starting logits); ("blurred", the steps whose gradient was blurred); ("sizes", the number
# of values of each step's model input, 16 per channel).
CHANGE_CASES = [
    (
        "log_freq 100 to 2 at step 1",
        "prototype",
        dict(max_steps=5, log_freq=100, verbose=1),
        ("vision_config", "log_freq", 2, 1),
        "still",
        ("schedule", ["V1", "V2", "S3", "V4", "S5", "F5"]),
    ),
    (
        "log_freq 2 to 0 at step 2",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=1),
        ("vision_config", "log_freq", 0, 2),
        "still",
        ("raises", ValueError, "config.vision_config.log_freq must be an integer of 1 or more", ["V1"]),
    ),
    (
        "log_freq 2 to 2.5 at step 2",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=1),
        ("vision_config", "log_freq", 2.5, 2),
        "still",
        (
            "raises",
            TypeError,
            "config.vision_config.log_freq must be an integer of 1 or more, the number of steps "
            "between image reports; got 2.5",
            ["V1"],
        ),
    ),
    (
        "verbose 0 to 1 at step 2",
        "prototype",
        dict(max_steps=4, log_freq=100, verbose=0),
        ("user_config", "verbose", 1, 2),
        "still",
        ("schedule", ["V1", "S2", "S3", "S4", "F4"]),
    ),
    # The loop keeps the number of steps it read when it started; the report test reads the new last step.
    (
        "max_steps 4 to 2 at step 1",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=1),
        ("vision_config", "max_steps", 2, 1),
        "still",
        ("schedule", ["V1", "S2", "V3", "V4", "F4"]),
    ),
    (
        "use_alpha off to on at step 2",
        "prototype",
        dict(max_steps=3, log_freq=1, use_alpha=False),
        ("vision_config", "use_alpha", True, 2),
        "still",
        ("previews", [False, True, True]),
    ),
    (
        "always_update off to on at step 2",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=2),
        ("vision_config", "always_update", True, 2),
        "falling",
        ("kept first", [True, False, False, False, False]),
    ),
    (
        "objective_weight 1 to -1 at step 3",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=2),
        ("vision_config", "objective_weight", -1.0, 3),
        "falling",
        ("kept first", [True, True, False, False, False]),
    ),
    (
        "logit_clamp off to on at step 3",
        "isolation",
        dict(max_steps=4, log_freq=1, verbose=2, isolation_lr=0.5),
        ("vision_config", "logit_clamp", True, 3),
        "rising",
        ("capped", [True, False, True, True, True]),
    ),
    (
        "use_blur on to off at step 2",
        "prototype",
        dict(max_steps=3, use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.9),
        ("vision_config", "use_blur", False, 2),
        "still",
        ("blurred", [1]),
    ),
    (
        "use_blur switched on without a schedule",
        "prototype",
        dict(max_steps=3, use_blur=False),
        ("vision_config", "use_blur", True, 2),
        "still",
        ("raises", RuntimeError, "config.vision_config.use_blur was switched on during a run", ["V1"]),
    ),
    # alpha_only and channel_ix are read before the transforms: a change during step 2 joins step 3's input.
    (
        "alpha_only on to off at step 2",
        "isolation",
        dict(max_steps=3, alpha_only=True),
        ("vision_config", "alpha_only", False, 2),
        "alpha",
        ("sizes", [32, 32, 16]),
    ),
    (
        "channel_ix to the batch axis at step 1",
        "isolation",
        dict(max_steps=3, alpha_only=True),
        ("vision_config", "channel_ix", 0, 1),
        "alpha",
        ("raises", ValueError, None, ["V1"]),
    ),
]


def check_change(k, monkeypatch, events, blurs, type_, settings, change, call, expected):
    """A CHANGE_CASES run of one item (`k`'s kit, the stand-in recorder's `events`, the recorded `blurs`)."""
    record, name, value, at = change
    config = k.config(**settings)
    kwargs = read_call(k, call, items=1)
    editor = Editing(getattr(config, record), name, value, at)
    kwargs["transforms"] = [editor]
    kind, *what = expected
    if kind == "previews":  # the alpha preview marks its images
        monkeypatch.setattr(k.module, "add_alpha", lambda channel, alpha: lambda x: x * 0 + 7)
    if kind == "raises":
        error, words, before = what
        with pytest.raises(error) as caught:
            k.run(config, type=type_, **kwargs)
        assert words is None or words in str(caught.value), str(caught.value)
        assert reported(events) == before
        return
    *_, logger = k.run(config, type=type_, **kwargs)
    if kind == "schedule":
        assert schedule(logger) == what[0]
    elif kind == "previews":
        previews = [args["post_proc_alpha_collapsed"] for kind_, _, args in logger.logged("verbose_log")]
        assert [bool(np.all(p == 7)) for p in previews] == what[0]
    elif kind == "kept first":
        probs = [args["probs"] for *_, args in logger.logged()]
        assert [bool(np.array_equal(p, probs[0])) for p in probs] == what[0]
    elif kind == "capped":
        start = logger.final()["orig_logits"]
        assert [bool(np.all(args["logits"] <= start + 1e-6)) for *_, args in logger.logged()] == what[0]
    elif kind == "blurred":
        assert [step for step, *_ in blurs] == what[0]
    elif kind == "sizes":
        assert editor.sizes == what[0]


# A field missing from the record: (label, type, settings, the call as `read_call` makes it, (record, field), the
# reports made before its first read stops the run).
MISSING_CASES = [
    ("device", "prototype", {}, "still", ("user_config", "device"), []),
    ("alpha_only", "prototype", {}, "still", ("vision_config", "alpha_only"), []),
    ("lr", "prototype", {}, "still", ("vision_config", "lr"), []),
    ("isolation_lr", "isolation", {}, "still", ("vision_config", "isolation_lr"), []),
    ("find_lr_steps", "baseline", {}, "still", ("vision_config", "find_lr_steps"), []),
    ("min_lr", "prototype", dict(find_lr_steps=2), "still", ("vision_config", "min_lr"), []),
    ("mode", "prototype", dict(find_lr_steps=2), "still", ("vision_config", "mode"), []),
    ("use_blur", "prototype", {}, "still", ("vision_config", "use_blur"), []),
    ("blur_min", "baseline", dict(use_blur=True, input_dim=(4, 4)), "still", ("vision_config", "blur_min"), []),
    ("max_steps", "prototype", {}, "still", ("vision_config", "max_steps"), []),
    ("logit_clamp", "prototype", {}, "still", ("vision_config", "logit_clamp"), []),
    ("always_update", "prototype", {}, "still", ("vision_config", "always_update"), []),
    ("use_alpha", "prototype", {}, "still", ("vision_config", "use_alpha"), []),
    ("channel_ix", "isolation", dict(alpha_only=True), "alpha", ("vision_config", "channel_ix"), []),
    # First read at step 2: only when step 2 falls below step 1 in a prototype run.
    (
        "objective_weight",
        "prototype",
        dict(max_steps=3, log_freq=1),
        "falling",
        ("vision_config", "objective_weight"),
        ["V1"],
    ),
    # Looked at before the first step, but first read by step 2's report.
    ("log_freq", "prototype", dict(max_steps=3), "still", ("vision_config", "log_freq"), ["V1"]),
    ("verbose", "prototype", dict(max_steps=3, log_freq=100), "still", ("user_config", "verbose"), ["V1"]),
]


def check_missing(k, events, type_, settings, call, field_, before):
    """A MISSING_CASES run: AttributeError naming the record and the field, raised after the run recorder was
    made (which the stand-in recorder makes without reading the configuration) and after the reports `before`;
    the device line only when the device was there to read."""
    record, name = field_
    config = without_field(k.config(**settings), record, name)
    with pytest.raises(AttributeError, match=rf"^config\.{record} has no field '{name}'$"):
        k.run(config, type=type_, **read_call(k, call))
    assert events[0][0] == "Logger"
    assert any(e[0] == "log" for e in events) == (name != "device")
    assert reported(events) == before


# The class list checked where the run recorder reads it (the real recorder): (label, type, recording level, the
# configuration's changes, the error and words of the refusal, or None when the run completes).
CLASS_LIST_CASES = [
    ("baseline at level 0, two labels for three classes", "baseline", 0, dict(class_list=["zero", "one"]), None),
    ("prototype at level 0, two labels for three classes", "prototype", 0, dict(class_list=["zero", "one"]), None),
    (
        "sample isolation at level 1, two labels for three classes",
        "sample_isolation",
        1,
        dict(class_list=["zero", "one"]),
        None,
    ),
    (
        "prototype at level 1, two labels for three classes",
        "prototype",
        1,
        dict(class_list=["zero", "one"]),
        (ValueError, "config.vision_config.class_list holds 2 labels, fewer than the 3 columns of logits"),
    ),
    # The top-level list names the outputs that level 4 records, from the first.
    (
        "prototype at level 4, one top-level label for three classes",
        "prototype",
        4,
        dict(top_class_list=["zero"]),
        None,
    ),
]
FULL_KEY_MARKER = "-full-"


def check_class_list(k, monkeypatch, type_, level, settings, outcome):
    """A CLASS_LIST_CASES run of two items with the real run recorder (level 4 by a key holding the marker)."""
    settings = dict(settings)
    top = settings.pop("top_class_list", None)
    config = k.config(max_steps=2, verbose=level, **settings)
    monkeypatch.setenv("full_verbosity_key_marker", FULL_KEY_MARKER)
    config.user_config.vorn_api_key = f"key{FULL_KEY_MARKER}"
    if top is not None:
        config.class_list = top
    if outcome is None:
        *_, logger = k.run(config, type=type_, base_class_ix=3)
        logger.finish()
        return
    error, words = outcome
    with pytest.raises(error) as caught:
        k.run(config, type=type_)
    assert words in str(caught.value), str(caught.value)


# Recorded runs on a record of only the fields their path reads, the run recorder's included: (label, type,
# recording level, settings).
RECORDED_READ_CASES = [
    ("prototype at level 0", "prototype", 0, dict(max_steps=3, log_freq=2)),
    ("prototype at level 2", "prototype", 2, dict(max_steps=3, log_freq=2, find_lr_steps=2, find_lr_windows=2)),
    ("baseline asking for level 2", "baseline", 2, dict(max_steps=2, **BLUR_BOUNDS)),
    ("isolation at level 0", "isolation", 0, dict(max_steps=2)),
    ("sample isolation at level 2", "sample_isolation", 2, dict(max_steps=2)),
]


def check_recorded_reads(k, type_, level, settings):
    """A RECORDED_READ_CASES run of two still items with the real run recorder: it runs on a record of the
    fields its generator path reads (`part_reads`) and the recorder's (`recorder_reads`), and reads every one
    of them."""
    full = k.config(verbose=level, **settings)
    generator = part_reads(type_, full.vision_config, 2, True, k.mode == "tf")
    wanted = set(generator) | set(recorder_reads(type_, level))
    config, reads = recording_config(full, wanted)
    *_, logger = k.run(config, type=type_, base_class_ix=5, **read_call(k, "still"))
    logger.finish()
    assert set(field_reads(reads)) == wanted


# ---------------------------------------------------------------- a new user's slips

STEP_COUNT = "config.vision_config.max_steps must be an integer of 1 or more, the number of optimisation steps; got "
LOG_FREQ = (
    "config.vision_config.log_freq must be an integer of 1 or more, the number of steps between image reports; got "
)
# log_freq values refused, with their error: an integer of 0, and values that are no integer.
BAD_LOG_FREQS = [(0, ValueError), (2.5, TypeError), (4.0, TypeError), ("4", TypeError)]
ONE_CALLABLE = "must be a list of {}; got one callable, never_called (a list of one, [never_called], runs it alone)"
OPTIMISER_MADE = (
    "optim must be an optimiser class, which the generator instantiates once per item with the item's learning rate "
    "from the run configuration; got an instance of Adam: pass the class itself (Adam, not Adam(...))"
)

# Each framework's generator module, what it works on, and its objectives and transforms modules.
FRAMEWORKS = {
    "pt": ("lumvex.vision.generation", "PyTorch tensors", "lumvex.vision.objectives", "lumvex.vision.transforms"),
    "tf": (
        "lumvex.vision.keras_synthesis",
        "TensorFlow tensors",
        "lumvex.vision.keras_criteria",
        "lumvex.vision.keras_augment",
    ),
}


def other_frameworks(k, kind, qualname, body=None):
    """A callable as the other framework's `kind` module ("objectives" or "transforms") makes it, named as its
    functions and its factories' closures are (test_own_objectives_and_transforms_carry_their_modules_names
    checks the names in each framework's own suite): its module and qualified name. It runs `body`, or fails
    the test when called."""

    def stand_in(*args, **kwargs):
        if body is None:
            raise AssertionError("a refused call reached the other framework's callable")
        return body(*args, **kwargs)

    _, _, objectives, transforms = FRAMEWORKS["tf" if k.mode == "pt" else "pt"]
    stand_in.__module__ = objectives if kind == "objectives" else transforms
    stand_in.__qualname__ = qualname
    return stand_in


def refused_as_the_other_frameworks(where, kind, qualname):
    """The words that refuse the other framework's `kind` object `qualname`, given as `where`, in `k`'s generator."""

    def words(k):
        generator, tensors, objectives, transforms = FRAMEWORKS[k.mode]
        _, its_tensors, its_objectives, its_transforms = FRAMEWORKS["tf" if k.mode == "pt" else "pt"]
        module, use = (its_objectives, objectives) if kind == "objectives" else (its_transforms, transforms)
        return (
            f"{where} is {qualname} from {module}, which works on {its_tensors}: this generator ({generator}) works "
            f"on {tensors}; use the {kind} of {use} instead"
        )

    return words


def optimiser_made(k):
    """The generator's default optimiser class, instantiated by the caller with a learning rate."""
    adam = k.module.generator.__defaults__[5]
    if k.mode == "tf":
        return adam(0.01)
    return adam([k.module.torch.nn.Parameter(k.module.torch.zeros(1))], lr=0.01)


SEVERAL_OUTPUTS = (
    "expected a tensor of logits (a model of several outputs must be wrapped so that it returns the logits alone)"
)
NOT_FINITE = (
    "input holds NaN or infinite values, or values beyond 32-bit floats (item(s) 1): the starting images "
    "must be finite numbers"
)
UNKNOWN_TYPE = (
    'type \'protoype\' is not a run type of the generators, which know "prototype", "baseline", "isolation" '
    'and "sample_isolation" and run any other type as an "isolation" run does'
)
# A misspelt run type runs as an isolation: from isolation_lr, every step kept.
TYPE_SETTINGS = dict(lr=0.05, isolation_lr=0.25, max_steps=3, verbose=1)


def with_value(images, value, dtype=None):
    """`images` (as `dtype`, when given) with `value` in the first number of item 1."""
    images = images.astype(dtype) if dtype else images
    images[1, 0, 0, 0] = value
    return images


def unmarked_item_stays(k, result):
    """A run whose second mask row marks no class: its objective has nothing to raise, so the item stays as it
    started, while the first moves."""
    start = k.images(2)
    np.testing.assert_array_equal(result[0][1], start[1])
    assert not np.allclose(result[0][0], start[0])


def runs_as_isolation(k, result):
    """A run of a misspelt type gives what an isolation run gives, from isolation_lr."""
    again = k.run(k.config(**TYPE_SETTINGS), type="isolation")
    np.testing.assert_allclose(result[0], again[0], rtol=1e-6)
    np.testing.assert_allclose(result[1], again[1], rtol=1e-6)
    assert result[2].logged()[0][2]["lr_values"] == [0.25, 0.25]


class DescribedBar:
    """A progress bar as tqdm makes it: it notes the steps it was given and each description it is set to."""

    def __init__(self, steps):
        self.steps, self.descriptions = list(steps), []

    def set_description(self, desc):
        self.descriptions.append(desc)

    def __iter__(self):
        return iter(self.steps)


# The slips a new caller makes, both generators alike: (label, the call on the test module's kit, what follows).
# What follows: ("raises", error, words of its message or the function of the kit that gives them, whether it is
# refused before the run recorder is made), after which no step has run; ("warns", words of the one warning, the
# check of the result the run goes on to give); ("describes", the description of the step progress bar, or None
# for a progress bar that is a plain iterable, with which the run goes on as ever). The kit: `run`, `config` and
# `images(n)` as MISTAKES have them, `model_of_outputs(form)`, the test module's linear model returning its logits
# twice ("two") or in a dictionary ("dict"), its `objective`, its generator `module` and its `mode`.
SLIPS = [
    ("max_steps of 0", lambda k: k.run(k.config(max_steps=0)), ("raises", ValueError, STEP_COUNT + "0", False)),
    ("max_steps below 0", lambda k: k.run(k.config(max_steps=-3)), ("raises", ValueError, STEP_COUNT + "-3", False)),
    ("max_steps of 5.0", lambda k: k.run(k.config(max_steps=5.0)), ("raises", TypeError, STEP_COUNT + "5.0", False)),
    (
        "max_steps of 5.0 with the blur schedule",
        lambda k: k.run(k.config(max_steps=5.0, use_blur=True, input_dim=(4, 4))),
        ("raises", TypeError, STEP_COUNT + "5.0", False),
    ),
    ("max_steps as text", lambda k: k.run(k.config(max_steps="5")), ("raises", TypeError, STEP_COUNT + "'5'", False)),
    ("log_freq of 2.5", lambda k: k.run(k.config(log_freq=2.5)), ("raises", TypeError, LOG_FREQ + "2.5", False)),
    (
        "objectives as one callable",
        lambda k: k.run(k.config(), objectives=never_called),
        ("raises", TypeError, "objectives " + ONE_CALLABLE.format("objective functions"), True),
    ),
    (
        "post_processing as one callable",
        lambda k: k.run(k.config(), post_processing=never_called),
        ("raises", TypeError, "post_processing " + ONE_CALLABLE.format("callables applied to the logged images"), True),
    ),
    (
        "objectives of no list",
        lambda k: k.run(k.config(), objectives=3),
        ("raises", TypeError, "objectives must be a list of objective functions; got int", True),
    ),
    (
        "an optimiser made ahead",
        lambda k: k.run(k.config(), optim=optimiser_made(k)),
        ("raises", TypeError, OPTIMISER_MADE, True),
    ),
    (
        "an objective of the other framework",
        lambda k: k.run(k.config(), objectives=[k.objective, other_frameworks(k, "objectives", "logit_objective")]),
        ("raises", TypeError, refused_as_the_other_frameworks("objectives[1]", "objectives", "logit_objective"), True),
    ),
    (
        "a transform of the other framework's factory",
        lambda k: k.run(k.config(), transforms=[other_frameworks(k, "transforms", "random_transform.<locals>.inner")]),
        (
            "raises",
            TypeError,
            refused_as_the_other_frameworks("transforms[0]", "transforms", "random_transform.<locals>.inner"),
            True,
        ),
    ),
    (
        "preprocessing of the other framework",
        lambda k: k.run(k.config(), preprocessing=other_frameworks(k, "transforms", "normalise")),
        ("raises", TypeError, refused_as_the_other_frameworks("preprocessing", "transforms", "normalise"), True),
    ),
    (
        "post-processing of the other framework",
        lambda k: k.run(k.config(), post_processing=[lambda x: x, other_frameworks(k, "transforms", "normalise")]),
        ("raises", TypeError, refused_as_the_other_frameworks("post_processing[1]", "transforms", "normalise"), True),
    ),
    (
        "preprocessing as a list",
        lambda k: k.run(k.config(), preprocessing=[lambda t: t]),
        (
            "raises",
            TypeError,
            "preprocessing must be one callable, applied to every batch before the model; got list "
            "(compose(preprocessing) makes one callable of a list of callables)",
            True,
        ),
    ),
    (
        "a model of two outputs",
        lambda k: k.run(k.config(), model=k.model_of_outputs("two")),
        ("raises", TypeError, "for the input batch, " + SEVERAL_OUTPUTS, False),
    ),
    (
        "a model of a dict output",
        lambda k: k.run(k.config(), model=k.model_of_outputs("dict")),
        ("raises", TypeError, "the model returned dict for the input batch, " + SEVERAL_OUTPUTS, False),
    ),
    (
        "NaN in a start image",
        lambda k: k.run(k.config(), input=with_value(k.images(2), np.nan)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "an infinity in a start image",
        lambda k: k.run(k.config(), input=with_value(k.images(2), -np.inf)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "a start image beyond 32-bit floats",
        lambda k: k.run(k.config(), input=with_value(k.images(2), 1e300, np.float64)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "a target-mask row marking no class",
        lambda k: k.run(k.config(), target_mask=np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])),
        ("warns", "target_mask row 1 marks no class (no entry equals 1)", unmarked_item_stays),
    ),
    (
        "a misspelt run type",
        lambda k: k.run(k.config(**TYPE_SETTINGS), type="protoype"),
        ("warns", UNKNOWN_TYPE, runs_as_isolation),
    ),
    ("the steps of a prototype run", lambda k: k.run(k.config(max_steps=3)), ("describes", "prototype steps")),
    (
        "the steps of a baseline run",
        lambda k: k.run(k.config(max_steps=3), type="baseline"),
        ("describes", "baseline steps"),
    ),
    (
        "the steps of an isolation run",
        lambda k: k.run(k.config(max_steps=3), type="isolation"),
        ("describes", "isolation steps"),
    ),
    (
        "the steps of a sample isolation run",
        lambda k: k.run(k.config(max_steps=3), type="sample_isolation"),
        ("describes", "sample isolation steps"),
    ),
    (
        "the steps of a misspelt run type",
        lambda k: k.run(k.config(max_steps=3), type="protoype"),
        ("describes", "isolation steps"),
    ),
    ("a progress bar of plain steps", lambda k: k.run(k.config(max_steps=3)), ("describes", None)),
]


def check_slip(k, monkeypatch, events, call, outcome):
    """A SLIPS case on the test module's kit `k`, with the stand-in recorder's `events`."""
    kind, *what = outcome
    if kind == "raises":
        error, words, before_logger = what
        words = words(k) if callable(words) else words
        check_mistake(events, lambda: call(k), error, words, before_logger)
        assert not [e for e in events if e[0] in ("step_log", "verbose_log")]
        return
    if kind == "describes":
        (words,) = what
        bars = []

        def tqdm(steps):
            bars.append(steps if words is None else DescribedBar(steps))
            return bars[-1]

        monkeypatch.setattr(k.module, "tqdm", tqdm)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            *_, logger = call(k)
        assert schedule(logger)[-1] == "F3"
        if words is not None:
            # The bar is made over the steps alone, then told what it counts.
            assert [(b.steps, b.descriptions) for b in bars] == [([1, 2, 3], [words])]
        return
    words, fallback = what
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(k)
    said = [w for w in caught if words in str(w.message)]
    # Once, as a UserWarning shown at the line that called the generator.
    assert len(said) == 1, [str(w.message) for w in caught]
    assert said[0].category is UserWarning and said[0].filename == __file__
    fallback(k, result)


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


# ---------------------------------------------------------------- mistakes in a call

# What the interpreter, numpy or a framework says when a mistake reaches it unchecked: texts that tell a
# caller nothing about what to fix.
UNHELPFUL_TEXTS = (
    "Calling nonzero on 0d arrays",
    "object is not iterable",
    "not enough values to unpack",
    "string indices must be integers",
    "list index out of range",
    "frame #",
    "c10::",
    "std::",
)


def without_field(config, record, name):
    """`config` without the field `name` of `record` ("config", "user_config" or "vision_config")."""
    delattr(config if record == "config" else getattr(config, record), name)
    return config


def never_called(**_):
    """An objective of a call refused before any step."""
    raise AssertionError("a refused call reached its objectives")


class Interrupted:
    """A value whose `shape` raises `kind` (KeyboardInterrupt, SystemExit): what is not an Exception is the
    caller's to see, wherever the generator reads the shape."""

    def __init__(self, kind):
        self.kind = kind

    @property
    def shape(self):
        raise self.kind("shape interrupted")


def with_huge_number(images):
    """The images as nested lists, their first number an integer past 64 bits."""
    nested = images.tolist()
    nested[0][0][0][0] = 10**400
    return nested


# Mistakes both generators refuse alike: (label, the call, the error class or classes, words of its message,
# whether it is refused before the run recorder is made). A call gets a kit of the test module's own makers:
# `run` and `config`, as its tests call the generator (a linear model of 4x4 one-channel images and three
# classes, two images, a diagonal target mask), and `images(n)` in its layout.
MISTAKES = [
    (
        "class ids as the target mask",
        lambda k: k.run(k.config(), target_mask=[0, 1]),
        ValueError,
        "target_mask must be a 2-D array with one row per image of input",
        True,
    ),
    (
        "one class id as the target mask",
        lambda k: k.run(k.config(), target_mask=1),
        ValueError,
        "np.eye(classes)[ids]",
        True,
    ),
    (
        "one one-hot row as the target mask",
        lambda k: k.run(k.config(), input=k.images(1), target_mask=[0, 1, 0]),
        ValueError,
        "shape (1, classes); got a list of shape (3,)",
        True,
    ),
    (
        "more mask rows than images",
        lambda k: k.run(k.config(), target_mask=np.eye(3)),
        ValueError,
        "shape (2, classes); got shape (3, 3)",
        True,
    ),
    (
        "an image without its batch axis",
        lambda k: k.run(k.config(), input=k.images(1)[0], target_mask=np.eye(1, 3)),
        ValueError,
        "without its batch axis",
        True,
    ),
    (
        "images of rank 5",
        lambda k: k.run(k.config(), input=k.images(2)[None]),
        ValueError,
        "input must be a batch of images of shape",
        True,
    ),
    (
        "a number past 64 bits as the input",
        lambda k: k.run(k.config(), input=2**63),
        ValueError,
        "input must be a batch of images",
        True,
    ),
    (
        "a mask with fewer columns than the model's classes",
        lambda k: k.run(k.config(class_list=["zero", "one"]), target_mask=np.eye(2)),
        ValueError,
        "target_mask has 2 columns but the model gives 3 class scores",
        False,
    ),
    (
        "three weights for one objective",
        lambda k: k.run(k.config(), objective_weights=[1.0, 2.0, 3.0]),
        ValueError,
        "objective_weights holds 3 weight(s) for 1 objective(s): one weight per objective, or one weight for all of "
        "them, is expected",
        True,
    ),
    (
        "two weights for three objectives",
        lambda k: k.run(k.config(), objectives=[never_called] * 3, objective_weights=[2.0, 1.0]),
        ValueError,
        "objective_weights holds 2 weight(s) for 3 objective(s)",
        True,
    ),
    (
        "one weight and no objective",
        lambda k: k.run(k.config(), objectives=[], objective_weights=[2.0]),
        ValueError,
        "objective_weights holds 1 weight(s) for 0 objective(s)",
        True,
    ),
    (
        "an input whose shape is interrupted",
        lambda k: k.run(k.config(), input=Interrupted(KeyboardInterrupt)),
        KeyboardInterrupt,
        "shape interrupted",
        True,
    ),
    (
        "a target mask whose shape exits",
        lambda k: k.run(k.config(), target_mask=Interrupted(SystemExit)),
        SystemExit,
        "shape interrupted",
        True,
    ),
    (
        "weights whose shape is interrupted",
        lambda k: k.run(k.config(), objective_weights=Interrupted(KeyboardInterrupt)),
        KeyboardInterrupt,
        "shape interrupted",
        True,
    ),
    (
        "no vision record",
        lambda k: k.run(without_field(k.config(), "config", "vision_config")),
        AttributeError,
        "config has no field 'vision_config'",
        False,
    ),
    (
        "no device",
        lambda k: k.run(without_field(k.config(), "user_config", "device")),
        AttributeError,
        "config.user_config has no field 'device'",
        False,
    ),
    (
        "no learning rate",
        lambda k: k.run(without_field(k.config(), "vision_config", "lr")),
        AttributeError,
        "config.vision_config has no field 'lr'",
        False,
    ),
    (
        "no input_dim with the blur on",
        lambda k: k.run(without_field(k.config(use_blur=True), "vision_config", "input_dim")),
        AttributeError,
        "config.vision_config has no field 'input_dim'",
        False,
    ),
    (
        "input_dim past 32 bits",
        lambda k: k.run(k.config(use_blur=True, input_dim=(10**30,))),
        ValueError,
        f"input_dim ({10**30},) holds the size {10**30}",
        False,
    ),
    (
        "input_dim whose products pass a double",
        lambda k: k.run(k.config(use_blur=True, input_dim=(64.0,), blur_min=10**400)),
        ValueError,
        "input_dim (64.0,), blur_max 0.5 and blur_min 1000",
        False,
    ),
    (
        "weights past 64 bits",
        lambda k: k.run(k.config(), objective_weights=[10**400]),
        (OverflowError, ValueError),
        "objective_weights could not be converted to a tensor",
        False,
    ),
    (
        "mask numbers past 64 bits",
        lambda k: k.run(k.config(), target_mask=[[10**400, 0, 0], [0, 1, 0]]),
        (OverflowError, ValueError),
        "target_mask could not be converted to a tensor",
        False,
    ),
    (
        "image numbers past 64 bits",
        lambda k: k.run(k.config(), input=with_huge_number(k.images(2))),
        (OverflowError, ValueError),
        "input could not be converted to a tensor",
        False,
    ),
]


def check_mistake(events, call, error, words, before_logger):
    """A MISTAKES case: its error, naming what to fix in the caller's terms, with no framework's or
    interpreter's unhelpful text anywhere in its chain; and, when `before_logger`, raised before the run
    recorder was made."""
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value), str(caught.value)
    chain, e = [], caught.value
    while e is not None:
        chain.append(str(e))
        e = e.__cause__ or e.__context__
    for text in UNHELPFUL_TEXTS:
        assert text not in chain[0], chain[0]
        assert not any(text in link for link in chain if text in ("frame #", "c10::", "std::")), chain
    if before_logger:
        assert not [e for e in events if e[0] in ("Logger", "update")]
