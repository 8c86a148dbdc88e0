import inspect
import logging
import types
import warnings

import keras
import numpy as np
import pytest
import tensorflow as tf

import lumvex.vision.keras_synthesis as synthesis
from support.configs import make_config

CLASSES = ["zero", "one", "two"]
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
    monkeypatch.setattr(synthesis, "Logger", lambda *args: RecordingLogger(events, *args))
    monkeypatch.setattr(synthesis, "log", lambda message: events.append(("log", message)))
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
    model.set_weights([rng.normal(0, 0.5, (size * size * channels, classes)).astype(np.float32),
                       np.zeros(classes, np.float32)])
    return model


def spatial(classes=4):
    """A segmentation-like model: one (4, 4) map of scores per class, channels last."""
    model = keras.Sequential([keras.Input((4, 4, 1)), keras.layers.Conv2D(classes, 1)])
    rng = np.random.default_rng(1)
    model.set_weights([rng.normal(0, 1, (1, 1, 1, classes)).astype(np.float32), np.zeros(classes, np.float32)])
    return model


def images(n=2, channels=1, size=4, seed=2):
    return np.random.default_rng(seed).random((n, size, size, channels), dtype=np.float32)


def diagonal_mask(n=2, classes=3):
    return np.eye(n, classes)


def run(config, model=None, target_mask=None, input=None, **kwargs):
    model = linear() if model is None else model
    target_mask = diagonal_mask() if target_mask is None else target_mask
    input = images() if input is None else input
    for key, value in GREY.items():
        kwargs.setdefault(key, value)
    return synthesis.generator(config, model, target_mask, input, **kwargs)


def config(**vision):
    user = {k: vision.pop(k) for k in ("verbose", "device") if k in vision}
    vision.setdefault("class_list", CLASSES)
    vision.setdefault("channel_ix", 3)
    vision.setdefault("mode", "tf")
    vision.setdefault("input_dim", (4, 4))
    return make_config(user=user, vision=vision)


def logit_loss(logits, target_mask, **_):
    return -tf.reduce_mean(logits * target_mask, axis=-1)


def schedule(logger):
    marks = {"verbose_log": "V", "step_log": "S"}
    return [("F" if args.get("final") else marks[kind]) + str(step) for kind, step, args in logger.logged()]


# ---------------------------------------------------------------- module and signature


def test_signature_and_shared_default_objects():
    sig = inspect.signature(synthesis.generator)
    assert list(sig.parameters) == [
        "config", "model", "target_mask", "input", "objectives", "objective_weights", "transforms", "preprocessing",
        "post_processing", "optim", "alpha_mask", "alpha_slice", "channel_slice", "input_mask", "type",
        "base_classes", "base_class_ix", "logger"]
    defaults = synthesis.generator.__defaults__
    assert len(defaults) == 14 and synthesis.generator.__kwdefaults__ is None
    objectives, weights, transforms, preprocessing, post_processing, optim = defaults[:6]
    assert objectives == [synthesis.logit_objective]
    assert transforms == [] and post_processing == [] and transforms is not post_processing
    assert preprocessing is tf.identity
    assert optim is tf.optimizers.Adam
    assert defaults[6:] == (None, None, None, None, "prototype", None, None, None)
    assert synthesis.generator.__module__ == "lumvex.vision.keras_synthesis"


def test_module_bindings():
    import lumvex.common_utils.console as console
    import lumvex.common_utils.rate_probe as rate_probe
    import lumvex.common_utils.run_recorder as run_recorder
    import lumvex.vision.keras_augment as keras_augment
    import lumvex.vision.keras_criteria as keras_criteria
    import tqdm

    assert synthesis.tf is tf and synthesis.np is np and synthesis.tqdm is tqdm.tqdm
    assert synthesis.Logger is run_recorder.Logger and synthesis.LRFinder is rate_probe.LRFinder
    assert synthesis.log is console.log
    for module in (keras_criteria, keras_augment):
        public = [name for name in dir(module) if not name.startswith("_")]
        assert all(getattr(synthesis, name) is getattr(module, name) for name in public if name != "tf")
    assert synthesis.compose is keras_augment.compose and synthesis.blur is keras_augment.blur
    assert synthesis.minimise_diff is keras_criteria.minimise_diff


@pytest.mark.parametrize("call", [
    lambda: synthesis.generator(None, None, None),
    lambda: synthesis.generator(*range(19)),
    lambda: synthesis.generator(None, None, None, None, colour=1),
    lambda: synthesis.generator(None, None, None, None, config=None),
])
def test_bad_calls_raise_type_error_before_anything_runs(call, events):
    with pytest.raises(TypeError):
        call()
    assert events == []


def test_defaults_are_shared_and_left_unchanged(events):
    before = synthesis.generator.__defaults__
    contents = [list(d) if isinstance(d, list) else d for d in before]
    run(config(max_steps=2))
    run(config(max_steps=2))
    after = synthesis.generator.__defaults__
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


def test_model_is_left_not_trainable(events):
    model = linear()
    assert model.trainable
    run(config(max_steps=1, device="/CPU:0"), model=model)
    assert not model.trainable
    assert ("log", "Using device /CPU:0") in events


# ---------------------------------------------------------------- logging schedule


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
    model = linear()
    x = images()
    *_, logger = run(config(max_steps=3, log_freq=2, verbose=2), model=model, input=x,
                     objectives=[logit_loss] * 2, post_processing=[lambda t: t * 10])
    calls = logger.logged()
    assert [kind for kind, *_ in calls] == ["verbose_log", "verbose_log", "step_log", "verbose_log"]
    for kind, step, args in calls:
        assert type(step) is int
        assert args["logits"].shape == args["probs"].shape == (2, 3)
        assert args["losses"].shape == (2, 2)  # objectives x items
        assert all(type(args[k]) is np.ndarray for k in ("logits", "probs", "losses"))
        # The generator's own list, handed over live.
        assert args["lrs"] is calls[0][2]["lrs"] and args["lr_values"] == [0.05, 0.05]
    first = calls[0][2]
    np.testing.assert_allclose(first["orig_logits"], model(x).numpy(), rtol=1e-6)
    # Step 1 keeps the starting images (the first step's input is the one before its update).
    np.testing.assert_allclose(first["post_proc"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["post_proc_alpha_collapsed"], x * 10, rtol=1e-6)
    np.testing.assert_allclose(first["transformed_input"], x, rtol=1e-6)
    np.testing.assert_allclose(first["probs"], tf.nn.softmax(first["logits"]).numpy(), rtol=1e-5)
    assert all(type(first[k]) is np.ndarray for k in ("transformed_input", "post_proc", "orig_logits"))


@pytest.mark.parametrize("use_alpha", [False, True])
def test_alpha_preview(events, use_alpha):
    x = images(channels=4)
    x[..., 3] = 0.0  # fully transparent: the composited preview is all background
    *_, logger = run(config(max_steps=1, use_alpha=use_alpha), model=linear(channels=3), input=x,
                     transforms=[composite], **RGBA)
    args = logger.final()
    np.testing.assert_array_equal(args["post_proc"], x)
    if not use_alpha:
        np.testing.assert_array_equal(args["post_proc_alpha_collapsed"], x)
        return
    preview = args["post_proc_alpha_collapsed"]
    assert preview.shape == (2, 4, 4, 3)
    # The background is each image's own colour values in a shuffled order.
    for p in range(2):
        np.testing.assert_allclose(np.sort(preview[p], axis=None), np.sort(x[p, ..., :3], axis=None))


# ---------------------------------------------------------------- results


def test_results_are_numpy_from_the_best_inputs(events, mode):
    x = images()
    model = linear()
    final_inputs, final_logits, logger = run(config(max_steps=4), model=model, input=x,
                                             preprocessing=lambda t: t * 2)
    assert type(final_inputs) is np.ndarray and final_inputs.dtype == np.float32
    assert final_inputs.shape == (2, 4, 4, 1)
    assert type(final_logits) is np.ndarray and final_logits.shape == (2, 3)
    best = logger.final()["post_proc"]
    np.testing.assert_allclose(final_inputs, best * 2, rtol=1e-6)
    np.testing.assert_allclose(final_logits, model(best * 2).numpy(), rtol=1e-5)


def test_prototype_run_raises_the_target_probability(events, mode):
    x = images(n=3)
    model = linear()
    start = tf.nn.softmax(model(x)).numpy()
    final_inputs, final_logits, logger = run(config(max_steps=15, lr=0.1), model=model, input=x,
                                             target_mask=np.eye(3))
    probs = tf.nn.softmax(final_logits).numpy()
    assert (np.diag(probs) > np.diag(start) + 0.1).all(), (np.diag(start), np.diag(probs))
    np.testing.assert_allclose(logger.final()["probs"], probs, rtol=1e-5)


def test_alpha_only_results_hold_the_colour_channels_preprocessed_once(events, mode):
    x = images(channels=4)
    seen = []

    def spy(t):
        record(seen, t)
        return t

    final_inputs, final_logits, logger = run(config(max_steps=3, alpha_only=True, lr=0.5), model=linear(channels=3),
                                             input=x, transforms=[spy, composite], preprocessing=lambda t: t * 2,
                                             **RGBA)
    assert final_inputs.shape == (2, 4, 4, 3)
    # Only the alpha channel is optimised; the colour channels are the starting ones, preprocessed once.
    np.testing.assert_allclose(final_inputs, x[..., :3] * 2, rtol=1e-6)
    # Every step joins the raw colour channels to the optimised alpha.
    assert len(seen) == 6
    for k, joined in enumerate(seen):
        np.testing.assert_array_equal(joined[..., :3], x[k % 2:k % 2 + 1, ..., :3])
    best = logger.final()["post_proc"]
    assert best.shape == (2, 4, 4, 4) and not np.allclose(best[..., 3], x[..., 3])
    np.testing.assert_array_equal(best[..., :3], x[..., :3])


@pytest.mark.parametrize("channel_ix, start_axes", [(3, (1, 2)), (1, (2, 3))])
def test_spatial_outputs(events, channel_ix, start_axes):
    # Four classes on 4x4 maps, so that both reductions give rows of the same length.
    model = spatial(classes=4)
    x = images()
    final_inputs, final_logits, logger = run(config(max_steps=2, channel_ix=channel_ix), model=model, input=x,
                                             target_mask=diagonal_mask(classes=4))
    maps = model(x).numpy()
    args = logger.final()
    np.testing.assert_allclose(args["orig_logits"], maps.max(axis=start_axes), rtol=1e-6)
    # Every step's output is reduced over its spatial axes; the returned logits are the raw maps.
    assert args["logits"].shape == (2, 4)
    assert final_logits.shape == (2, 4, 4, 4)


# ---------------------------------------------------------------- keep tests


class Tracker:
    """A transform that keeps every input it sees (the item's input before the step's update)."""

    def __init__(self):
        self.seen = []

    def __call__(self, x):
        record(self.seen, x)
        return x


@pytest.mark.parametrize("type_, always_update, objective_weight, kept", [
    ("prototype", False, 1.0, "first"),
    ("prototype", True, 1.0, "last"),
    ("prototype", False, -1.0, "last"),
    ("baseline", False, 1.0, "last"),
    ("isolation", False, 1.0, "last"),
    ("sample_isolation", False, 1.0, "last"),
])
def test_keep_tests(events, mode, type_, always_update, objective_weight, kept):
    # The objective lowers the target probability at every step, so only the first step
    # is an improvement; the other cases keep every step.
    tracker = Tracker()
    outputs = []

    def falling(logits, target_mask, **_):
        value = tf.reduce_mean(logits * target_mask, axis=-1)
        record(outputs, value)
        return value

    cfg = config(max_steps=4, always_update=always_update, objective_weight=objective_weight, verbose=2)
    x = images(n=1)
    final_inputs, final_logits, logger = run(cfg, input=x, target_mask=diagonal_mask(n=1), objectives=[falling],
                                             transforms=[tracker], type=type_)
    assert len(tracker.seen) == len(outputs) == 4
    at = 0 if kept == "first" else -1
    # What is kept is the step's own input, logits and losses, not the input as it moved on.
    np.testing.assert_allclose(final_inputs, tracker.seen[at], rtol=1e-6)
    np.testing.assert_allclose(logger.final()["losses"], outputs[at].reshape(1, 1), rtol=1e-6)
    np.testing.assert_allclose(logger.final()["logits"], final_logits, rtol=1e-5)
    probs = [args["probs"][0, 0] for _, _, args in logger.logged()]
    assert probs[0] > probs[-2] if kept == "last" else len(set(probs)) == 1


def test_equal_probabilities_count_as_improvement(events, mode):
    model = linear()
    model.set_weights([np.zeros_like(w) for w in model.get_weights()])  # the output no longer depends on the input
    tracker = Tracker()
    final_inputs, *_ = run(config(max_steps=3), model=model, input=images(n=1), target_mask=diagonal_mask(n=1),
                           transforms=[tracker], objectives=[lambda input, **_: tf.reshape(tf.reduce_sum(input), [1])])
    np.testing.assert_allclose(final_inputs, tracker.seen[-1])
    assert not np.allclose(tracker.seen[0], tracker.seen[-1])


@pytest.mark.parametrize("type_, logit_clamp, clamped", [
    ("prototype", True, False),
    ("baseline", True, True),
    ("isolation", True, True),
    ("sample_isolation", True, True),
    ("isolation", False, False),
])
def test_logit_clamp(events, mode, type_, logit_clamp, clamped):
    seen = []

    def rising(logits, target_mask, **_):
        record(seen, logits)
        return -tf.reduce_sum(logits * target_mask, axis=-1)

    cfg = config(max_steps=5, logit_clamp=logit_clamp, lr=0.5, isolation_lr=0.5)
    *_, logger = run(cfg, objectives=[rising], type=type_)
    args = logger.final()
    orig = args["orig_logits"]
    raised = args["logits"] > orig + 1e-6
    assert raised.any() != clamped
    assert len(seen) == 10
    if clamped:
        # Items take turns within a step, so call k belongs to item k % 2.
        assert all((s <= orig[k % 2] + 1e-6).all() for k, s in enumerate(seen))
        # Probabilities come from the logits before the cap.
        assert not np.allclose(args["probs"], tf.nn.softmax(args["logits"]).numpy())


# ---------------------------------------------------------------- objectives


class Recorder:
    """An objective that keeps the keywords of every Python-level call."""

    def __init__(self, fn):
        self.calls = []
        self.fn = fn

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.fn(**kwargs)


def test_objective_keywords_per_item_and_step(events, eager):
    first, second = Recorder(logit_loss), Recorder(logit_loss)
    alpha_mask = tf.ones((1, 4, 4, 1))
    x = images(n=2, channels=4)
    model = linear(channels=3)
    run(config(max_steps=3), model=model, input=x, objectives=[first, second], transforms=[composite],
        alpha_mask=alpha_mask, **RGBA)
    assert len(first.calls) == len(second.calls) == 6  # two items, three steps
    for k, call in enumerate(first.calls):
        ix = k % 2
        assert list(call) == ["input", "all_inputs", "orig_input", "orig_logits", "all_logits", "logits",
                              "target_mask", "alpha_mask", "alpha"]
        assert call["input"].shape == (1, 4, 4, 4)
        assert call["orig_logits"].shape == call["logits"].shape == call["target_mask"].shape == (1, 3)
        assert call["all_logits"].shape == (2, 3)
        assert call["alpha_mask"].shape == (1, 4, 4, 1)
        np.testing.assert_array_equal(call["alpha_mask"], alpha_mask)
        np.testing.assert_array_equal(call["alpha"], call["input"][..., 3:])
        # Each item's own starting row, after channel selection and preprocessing.
        np.testing.assert_array_equal(call["orig_input"], x[ix:ix + 1, ..., :3])
        np.testing.assert_allclose(call["orig_logits"], model(x[ix:ix + 1, ..., :3]).numpy(), rtol=1e-6)
        np.testing.assert_array_equal(call["target_mask"], np.eye(2, 3)[ix:ix + 1])
        # The item's row of all_logits is this step's (kept) logits.
        np.testing.assert_allclose(call["all_logits"][ix], call["logits"][0], rtol=1e-6)
    # At step 1 every item sees an empty list; from step 2 on, every item's stored input.
    assert [c["all_inputs"] for c in first.calls[:2]] == [[], []]
    for call in first.calls[2:]:
        assert call["all_inputs"].shape == (2, 4, 4, 4)
    # Item 0's input of step 2 is item 0's row of what item 1 sees in step 2.
    np.testing.assert_array_equal(first.calls[3]["all_inputs"][0], first.calls[2]["input"][0])
    # Both objectives of one item-step see the same values.
    for a, b in zip(first.calls, second.calls):
        np.testing.assert_array_equal(a["all_logits"], b["all_logits"])
        np.testing.assert_array_equal(a["input"], b["input"])


def test_objectives_run_once_per_item_and_step_in_the_graph(events):
    counter = tf.Variable(0)

    def counting(logits, target_mask, **_):
        counter.assign_add(1)
        return logit_loss(logits, target_mask)

    run(config(max_steps=5), objectives=[counting, counting])
    assert int(counter.numpy()) == 2 * 2 * 5  # objectives x items x steps


@pytest.mark.parametrize("weights, expected", [(None, [1.0, 1.0, 1.0]), ([2.0, 0.0, -1.0], [2.0, 0.0, -1.0])])
def test_objective_weights_scale_the_losses(events, weights, expected):
    def constant(value):
        return lambda logits, **_: tf.reduce_sum(logits * 0, axis=-1) + value

    objectives = [constant(1.0), constant(2.0), constant(3.0)]
    *_, logger = run(config(max_steps=1, verbose=2), objectives=objectives, objective_weights=weights)
    losses = logger.final()["losses"]
    # One row per objective, one column per item.
    np.testing.assert_allclose(losses, (np.array(expected) * [1.0, 2.0, 3.0])[:, None].repeat(2, axis=1))


def test_minimise_diff_compares_each_item_with_its_own_start(events):
    x = images(n=2, channels=4)
    x[1] += 1.0
    seen = []

    def diff(**kwargs):
        value = synthesis.minimise_diff(**kwargs)
        record(seen, value)
        return value

    *_, logger = run(config(max_steps=2, verbose=2, alpha_only=True), model=linear(channels=3), input=x,
                     objectives=[diff], transforms=[composite], **RGBA)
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
    run(config(max_steps=3, alpha_only=alpha_only, lr=0.5), model=linear(channels=3), input=value,
        transforms=[composite], **RGBA)
    np.testing.assert_array_equal(x, original)
    np.testing.assert_array_equal(np.asarray(value), original)
    assert not np.allclose(events[-1][2]["post_proc"], original)


def test_input_mask_freezes_masked_pixels(events, mode):
    x = images(n=1)
    mask = np.ones((1, 4, 4, 1), np.float32)
    mask[:, :2] = 0
    final_inputs, *_ = run(config(max_steps=4, lr=0.5, always_update=True), input=x, target_mask=diagonal_mask(1),
                           input_mask=mask)
    np.testing.assert_array_equal(final_inputs[:, :2], x[:, :2])
    assert not np.allclose(final_inputs[:, 2:], x[:, 2:])


def test_input_mask_with_alpha_only_masks_the_alpha_channel(events, mode):
    x = images(n=1, channels=4)
    mask = np.ones((1, 4, 4, 4), np.float32)
    mask[:, :, :2] = 0
    mask[..., 3:][:, 3] = 0  # only the alpha part of the mask counts
    *_, logger = run(config(max_steps=4, lr=0.5, alpha_only=True, always_update=True), model=linear(channels=3),
                     input=x, target_mask=diagonal_mask(1), input_mask=mask, transforms=[composite], **RGBA)
    best = logger.final()["post_proc"]
    np.testing.assert_array_equal(best[..., :3], x[..., :3])
    frozen = mask[..., 3] == 0
    np.testing.assert_array_equal(best[..., 3][frozen], x[..., 3][frozen])
    assert not np.allclose(best[..., 3][~frozen], x[..., 3][~frozen])


@pytest.mark.parametrize("shape", [(4, 4, 1), (2, 4, 4, 1), (1, 2, 2, 1)])
def test_misfit_input_mask_is_reported_once_and_ignored(events, shape):
    mask = np.zeros(shape, np.float32)
    with pytest.warns(UserWarning) as caught:
        final_inputs, *_ = run(config(max_steps=3, lr=0.5, always_update=True), input_mask=mask)
    messages = [str(w.message) for w in caught if "input_mask" in str(w.message)]
    assert len(messages) == 1
    assert str(tuple(shape)) in messages[0] and "(1, 4, 4, 1)" in messages[0]
    assert not np.allclose(final_inputs, images())


def test_fitting_input_mask_warns_nothing(events):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(config(max_steps=2), input_mask=tf.ones((1, 4, 4, 1)))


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
    monkeypatch.setattr(synthesis, "LRFinder", lambda *args: RecordingProbe(events, *args))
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
                 find_lr_windows=2, stop_lr_early=True)
    *_, logger = run(cfg, objectives=[logit_loss, logit_loss], type=type_)
    made = [e for e in probes if e[0] == "LRFinder"]
    updates = [e for e in probes if e[0] == "probe_update"]
    first_lrs = logger.logged()[0][2]["lr_values"]
    if not probing:
        assert made == [] and updates == []
        assert first_lrs == [start_lr, start_lr]
        return
    # Seven values: the probe settings and the item's target label.
    assert made == [("LRFinder", (1e-4, 1.0, 2, find_lr_steps, True, "tf", f"target {ix}")) for ix in range(2)]
    # Every step, every item: the 0-based step, the item's current rate and its weighted losses.
    assert [(i, lr) for _, i, lr, _ in updates] == [(s, 1e-4 * 2 ** s) for s in range(4) for _ in range(2)]
    assert {shape for *_, shape in updates} == {(2, 1)}
    assert first_lrs == [2e-4, 2e-4]
    assert logger.final()["lr_values"] == [1e-4 * 2 ** 4] * 2


def test_probe_rate_reaches_the_optimiser_and_the_item_stays(probes, mode):
    rates, items = [], []

    class Optimiser(keras.optimizers.SGD):
        def apply_gradients(self, grads_and_vars):
            grads_and_vars = list(grads_and_vars)
            record(rates, self.learning_rate)
            items.extend(v for _, v in grads_and_vars)
            return super().apply_gradients(grads_and_vars)

    run(config(max_steps=4, find_lr_steps=2, min_lr=0.01, max_lr=1.0), input=images(n=1),
        target_mask=diagonal_mask(1), optim=Optimiser)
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


@pytest.fixture
def blurs(events, monkeypatch):
    """Records every gradient blur with the step it happened in; the gradient becomes zero."""
    monkeypatch.setattr(synthesis, "LRFinder", lambda *args: RecordingProbe([], *args))
    found = []

    def blur(x, ks=3, sigma=1):
        def keep(k, s, g):
            steps = sum(e[0] in ("step_log", "verbose_log") for e in events) + 1
            found.append((steps, k.numpy(), s.numpy(), g.numpy()))
            return []

        tf.py_function(keep, [ks, sigma, x], [])
        return tf.zeros_like(x)

    monkeypatch.setattr(synthesis, "blur", blur)
    return found


@pytest.mark.parametrize("input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks", [
    ((64, 64), 0.25, 0.02, 12, 2, [0, 0, 15, 11, 9, 5, 5, 3, 1, 1, 1, 1]),
    ((100,), 0.3, 0.05, 5, 1, [0, 29, 15, 9, 5]),
    ((100,), 0.3, 0.05, 4, 0, [29, 15, 9, 5]),
    ((64, 32), 2.0, 0.5, 3, 0, [63, 45, 31]),
    ((8, 8), 0.9, 0.05, 3, 0, [7, 1, 1]),
    ((64,), 0.25, 0.02, 2, 0, [15, 1]),
    ((64,), 0.25, 0.02, 3, 2, [0, 0, 0]),
    ((64,), 0.25, 0.02, 4, 4, [0, 0, 0, 0]),
    ((224,), 0.5, 0.01, 10, 2, [0, 0, 111, 63, 35, 19, 11, 5, 3, 1]),
    ((64,), 0.005, 0.02, 4, 0, [-1, -1, -1, 1]),
])
def test_blur_schedule(blurs, mode, input_dim, blur_max, blur_min, max_steps, find_lr_steps, all_ks):
    cfg = config(max_steps=max_steps, find_lr_steps=find_lr_steps, use_blur=True, input_dim=input_dim,
                 blur_max=blur_max, blur_min=blur_min, verbose=1, log_freq=1)
    run(cfg, input=images(n=1), target_mask=diagonal_mask(1))
    blurred = [(step, ks, sigma) for step, ks, sigma, _ in blurs]
    expected = [(step, ks, ks / 6) for step, ks in enumerate(all_ks, start=1) if ks > 1]
    assert [(s, int(k), float(sg)) for s, k, sg in blurred] == expected
    assert all(type(k) is np.int32 for _, k, _ in blurred)


@pytest.mark.parametrize("type_, use_blur", [("isolation", True), ("sample_isolation", True), ("prototype", False)])
def test_no_blur_outside_blurred_runs(blurs, type_, use_blur):
    cfg = config(max_steps=4, use_blur=use_blur, input_dim=(64,), blur_max=0.25, blur_min=0.02)
    run(cfg, type=type_)
    assert blurs == []


def test_blur_acts_on_the_masked_gradient_and_replaces_it(blurs, mode):
    x = images(n=1)
    mask = np.ones((1, 4, 4, 1), np.float32)
    mask[:, 0] = 0
    tracker = Tracker()
    cfg = config(max_steps=2, use_blur=True, input_dim=(64,), blur_max=0.25, blur_min=0.2, always_update=True)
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


# ---------------------------------------------------------------- speed: one trace per run


def test_traces_do_not_grow_with_the_number_of_steps(events):
    def traced_calls(max_steps):
        calls = []

        def counting(x):
            calls.append(1)
            return x

        cfg = config(max_steps=max_steps, use_blur=True, input_dim=(16,), blur_max=0.5, blur_min=0.1,
                     find_lr_steps=2, find_lr_windows=2, verbose=2, log_freq=3)
        run(cfg, input=images(n=3), target_mask=np.eye(3), transforms=[counting])
        return len(calls)

    # Step 1 calls the transform once per item, the one trace of the later steps once more.
    assert traced_calls(3) == traced_calls(12) == 6


# ---------------------------------------------------------------- failures


def test_run_without_steps_fails(events):
    with pytest.raises(ValueError, match="max_steps"):
        run(config(max_steps=0))
    assert not [e for e in events if e[0] in ("step_log", "verbose_log")]


@pytest.mark.parametrize("fail_at", [2, 3])
def test_device_scope_and_tapes_are_left_when_a_step_raises(events, monkeypatch, fail_at):
    """The model fails at its Python call number `fail_at`: the eager step 1, or the trace of step 2."""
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
    assert scopes["tape"][0] >= 1 and scopes["tape"][0] == scopes["tape"][1]


# ---------------------------------------------------------------- with the run recorder


@pytest.mark.slow
def test_end_to_end_with_the_run_recorder(in_tmp_dir, caplog):
    caplog.set_level(logging.INFO)
    tf.random.set_seed(0)
    cfg = config(max_steps=6, log_freq=3, verbose=1, find_lr_steps=4, find_lr_windows=2, min_lr=0.01, max_lr=0.1,
                 use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.25)
    model = linear()
    final_inputs, final_logits, logger = run(cfg, model=model,
                                             objectives=[synthesis.logit_objective, synthesis.minimise_diff])

    folder = in_tmp_dir / "vorn_files"
    pictures = [f"prototype_{step}_{ix}_{label}.png" for step in (1, 3, 6) for ix, label in enumerate(["zero", "one"])]
    assert sorted(p.name for p in folder.iterdir()) == sorted(pictures + ["prototype_prototype_entanglement.json"])
    columns, table = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert table.shape == (6, 6)
    assert list(table[:, 5]) == ["vorn_files/prototype_6_0_zero.png", None, None,
                                 None, "vorn_files/prototype_6_1_one.png", None]
    # Without transforms the kept inputs' probabilities are those of the returned logits.
    probs = tf.nn.softmax(final_logits).numpy()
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
