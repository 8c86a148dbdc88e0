"""The TensorFlow loss terms of lumvex.vision.keras_criteria: values, names, gradients and traces."""

import copy
import inspect
import math
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest
import tensorflow as tf

import lumvex.vision.keras_augment as keras_augment
import lumvex.vision.keras_criteria as K
from support.criteria_terms import CLASS_SCORE, params

# Every term, in the module's order, with the keywords it reads.
PARAMS = params({"minimise_diff": ["input", "orig_input"]})
TERMS = list(PARAMS)
KEYWORDS = [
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

RNG = np.random.default_rng(7)


# ---- independent reference computations (numpy, float64) ----


def softmax(z):
    e = np.exp(z - z.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def cosine(a, b):
    na, nb = np.linalg.norm(a, axis=-1), np.linalg.norm(b, axis=-1)
    return np.where((na > 0) & (nb > 0), (a * b).sum(-1) / np.maximum(na * nb, 1e-30), 0.0)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def circular_hf(x, axes):
    return np.mean([np.abs(x - np.roll(x, 1, axis=a)).mean(axis=tuple(range(1, x.ndim))) for a in axes], axis=0)


def item(shape, channels=4):
    return RNG.uniform(-1, 1, size=(1, *shape, channels)).astype(np.float32)


def keywords(**given):
    """The generator's nine keywords for one item of 3 classes, with `given` in place."""
    x = item((5, 4))
    kw = dict(
        input=x,
        all_inputs=[],
        orig_input=x[..., :3] + 0.25,
        orig_logits=np.float32([[0.5, 0.0, -0.5]]),
        all_logits=np.float32([[1.0, 2.0, 3.0], [0.0, 3.0, 1.0]]),
        logits=np.float32([[1.0, 2.0, 3.0]]),
        target_mask=np.float32([[0, 0, 1]]),
        alpha_mask=np.float32(RNG.integers(0, 2, size=(1, 5, 4, 1))),
        alpha=x[..., 3:],
    )
    kw.update(given)
    return {k: (tf.constant(v) if isinstance(v, np.ndarray) else v) for k, v in kw.items()}


def np_of(kw):
    return {k: (v.numpy().astype(np.float64) if isinstance(v, tf.Tensor) else v) for k, v in kw.items()}


L = np.float32([[1.0, 2.0, 3.0]])
HF_IMAGE = item((5, 4), 3)
# (label, term, keyword overrides, reference value from the numpy keywords)
VALUE_CASES = [
    ("cs proportional", "cs_objective", dict(logits=[[1.0, 6.0, 1.0]], target_mask=[[0.0, 1.0, 0.0]]), lambda k: -1.0),
    (
        "cs worked row",
        "cs_objective",
        dict(logits=[[3.0, 1.0, 2.0]], target_mask=[[1.0, 0.0, 0.0]]),
        lambda k: -2 / math.sqrt(5),
    ),
    ("cs equal logits", "cs_objective", dict(logits=[[0.5, 0.5, 0.5]]), lambda k: 0.0),
    (
        "cs random",
        "cs_objective",
        dict(logits=RNG.normal(size=(1, 6)), target_mask=[[0, 1, 0, 0, 1, 0]]),
        lambda k: -cosine(k["logits"] - k["logits"].min(-1, keepdims=True), k["target_mask"])[0],
    ),
    ("ce even", "ce_objective", dict(logits=[[0.0, 0.0]], target_mask=[[1.0, 0.0]]), lambda k: math.log(2)),
    (
        "ce two marks take the first",
        "ce_objective",
        dict(target_mask=[[0.0, 1.0, 1.0]]),
        lambda k: -np.log(softmax(k["logits"]))[0, 1],
    ),
    ("logit", "logit_objective", dict(logits=[[2.0, 4.0]], target_mask=[[0.0, 1.0]]), lambda k: -2.0),
    ("logit two marks", "logit_objective", dict(target_mask=[[0.0, 1.0, 1.0]]), lambda k: -5 / 3),
    ("combined logit", "combined_logit_objective", dict(logits=[[2.0, 4.0]], target_mask=[[0.0, 1.0]]), lambda k: -3.0),
    (
        "combined logit random",
        "combined_logit_objective",
        dict(logits=RNG.normal(size=(1, 5)), target_mask=[[1, 0, 0, 1, 0]]),
        lambda k: -(k["logits"] * k["target_mask"]).sum() + (k["logits"] * (1 - k["target_mask"])).mean(),
    ),
    ("prob", "prob_objective", dict(logits=[[0.0, 0.0]], target_mask=[[0.0, 1.0]]), lambda k: -0.5),
    (
        "prob random",
        "prob_objective",
        dict(target_mask=[[1.0, 0.0, 1.0]]),
        lambda k: -(softmax(k["logits"]) * k["target_mask"]).sum(),
    ),
    ("combined", "combined_objective", dict(logits=[[0.0, 0.0]], target_mask=[[1.0, 0.0]]), lambda k: math.log(2)),
    (
        "combined random",
        "combined_objective",
        dict(),
        lambda k: -np.log(softmax(k["logits"]))[0, 2] - (k["logits"] * k["target_mask"]).mean(),
    ),
    (
        "log prob full mask",
        "log_prob_objective",
        dict(logits=[[0.0, 0.0]], target_mask=[[1.0, 1.0]]),
        lambda k: math.log(2),
    ),
    ("log prob one-hot", "log_prob_objective", dict(), lambda k: -np.log(softmax(k["logits"]))[0, 2]),
    (
        "log prob two marks",
        "log_prob_objective",
        dict(target_mask=[[1.0, 0.0, 1.0]]),
        lambda k: -np.log(softmax(k["logits"]))[0, [0, 2]].mean(),
    ),
    ("log prob no mark", "log_prob_objective", dict(target_mask=[[0.0, 0.0, 0.0]]), lambda k: 0.0),
    ("logit variance", "minimise_logit_variance", dict(), lambda k: 2 / 3),
    ("prob variance", "minimise_prob_variance", dict(), lambda k: softmax(L.astype(np.float64)).var()),
    ("prob range", "minimise_prob_range", dict(), lambda k: np.ptp(softmax(L.astype(np.float64)))),
    ("logit range", "minimise_logit_range", dict(), lambda k: 2.0),
    (
        "logit variance random",
        "minimise_logit_variance",
        dict(logits=RNG.normal(size=(1, 9))),
        lambda k: k["logits"].var(),
    ),
    ("prob range equal scores", "minimise_prob_range", dict(logits=[[4.0, 4.0, 4.0]]), lambda k: 0.0),
    ("diff", "minimise_diff", dict(), lambda k: np.abs(k["input"][..., :3] - k["orig_input"]).mean()),
    ("diff of equal images", "minimise_diff", dict(orig_input=HF_IMAGE, input=HF_IMAGE), lambda k: 0.0),
    ("alpha zero", "alpha_objective", dict(alpha=np.zeros((1, 5, 4, 1), np.float32)), lambda k: 0.5),
    ("alpha random", "alpha_objective", dict(), lambda k: sigmoid(k["alpha"]).mean()),
    (
        "masked alpha free everywhere",
        "masked_alpha_objective",
        dict(alpha_mask=np.ones((1, 5, 4, 1), np.float32)),
        lambda k: 0.0,
    ),
    (
        "masked alpha penalised everywhere",
        "masked_alpha_objective",
        dict(alpha_mask=np.zeros((1, 5, 4, 1), np.float32)),
        lambda k: sigmoid(k["alpha"]).mean(),
    ),
    (
        "masked alpha half",
        "masked_alpha_objective",
        dict(alpha=np.zeros((1, 2, 2, 1), np.float32), alpha_mask=np.float32([[[[1], [0]], [[0], [1]]]])),
        lambda k: 0.25,
    ),
    (
        "masked alpha random",
        "masked_alpha_objective",
        dict(),
        lambda k: (sigmoid(k["alpha"]) * (1 - k["alpha_mask"])).mean(),
    ),
    (
        "diversity worked rows",
        "maximise_diversity",
        dict(logits=[[5.0, 1.0, 2.0]], all_logits=[[5.0, 1.0, 2.0], [0.0, 3.0, 1.0]], target_mask=[[1.0, 0.0, 0.0]]),
        lambda k: (1 + 1 / math.sqrt(2)) / 2,
    ),
    ("diversity of one item with itself", "maximise_diversity", dict(all_logits=L), lambda k: 1.0),
    (
        "diversity random",
        "maximise_diversity",
        dict(logits=RNG.normal(size=(1, 5)), all_logits=RNG.normal(size=(3, 5)), target_mask=[[0, 1, 0, 0, 0]]),
        lambda k: np.mean(
            cosine(
                (k["logits"] * (1 - k["target_mask"])) - (k["logits"] * (1 - k["target_mask"])).min(-1, keepdims=True),
                (k["all_logits"] * (1 - k["target_mask"]))
                - (k["all_logits"] * (1 - k["target_mask"])).min(-1, keepdims=True),
            )
        ),
    ),
    ("hf chequer", "minimise_hf", dict(input=np.float32([[[[0], [1]], [[1], [0]]]])), lambda k: 1.0),
    ("hf wrap-around", "minimise_hf", dict(input=np.float32([[[[0], [0], [3]]]])), lambda k: 1.0),
    ("hf constant", "minimise_hf", dict(input=np.full((1, 5, 4, 3), 2.0, np.float32)), lambda k: 0.0),
    ("hf random", "minimise_hf", dict(input=HF_IMAGE), lambda k: circular_hf(k["input"], (1, 2))[0]),
    (
        "hf square with as many channels",
        "minimise_hf",
        dict(input=item((3, 3), 3)),
        lambda k: circular_hf(k["input"], (1, 2))[0],
    ),
    ("alpha hf", "minimise_alpha_hf", dict(), lambda k: circular_hf(k["alpha"], (1, 2))[0]),
    ("var half 0 half 2", "minimise_var", dict(input=np.float32([[[[0], [2]], [[2], [0]]]])), lambda k: 1.0),
    ("var random", "minimise_var", dict(), lambda k: k["input"].var()),
]


@pytest.mark.parametrize("label, name, given, expected", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_values_for_one_item(label, name, given, expected):
    f = getattr(K, name)
    kw = keywords(**{k: np.asarray(v, np.float32) for k, v in given.items()})
    result = f(**kw)
    assert result.shape == (1,) and result.dtype == tf.float32
    np.testing.assert_allclose(result.numpy()[0], expected(np_of(kw)), rtol=1e-5, atol=1e-6)
    # The same from its own parameters alone, by position and by keyword, and with a stray keyword.
    own = [kw[p] for p in PARAMS[name]]
    np.testing.assert_array_equal(f(*own).numpy(), result.numpy())
    np.testing.assert_array_equal(f(**{p: kw[p] for p in PARAMS[name]}, unrelated="ignored").numpy(), result.numpy())


@pytest.mark.parametrize("name", TERMS)
def test_bindings_names_and_signatures(name):
    f = getattr(K, name)
    assert str(inspect.signature(f)) == "(" + ", ".join(PARAMS[name]) + ", **kwargs)"
    # The run recorder names each loss by the second word of str(objective).
    assert str(f).split(" ")[1] == name and repr(f) == str(f)
    assert f.__name__ == name and f.__module__ == "lumvex.vision.keras_criteria"
    assert isinstance(f, tf.types.experimental.PolymorphicFunction)
    assert copy.deepcopy(f) is f and pickle.loads(pickle.dumps(f)) is f


def test_module_bindings():
    public = [k for k in vars(K) if not k.startswith("_")]
    assert public == [
        "tf",
        "normalise_each",
        "np",
        "cosine_similarity",
        *[
            "cs_objective",
            "ce_objective",
            "logit_objective",
            "combined_logit_objective",
            "prob_objective",
            "combined_objective",
            "log_prob_objective",
            "minimise_logit_variance",
            "minimise_prob_variance",
            "minimise_prob_range",
            "minimise_logit_range",
            "minimise_diff",
            "alpha_objective",
            "masked_alpha_objective",
            "maximise_diversity",
            "minimise_hf",
            "minimise_alpha_hf",
            "minimise_var",
        ],
    ]
    assert K.tf is tf and K.np is np and K.normalise_each is keras_augment.normalise_each
    cos = K.cosine_similarity
    assert isinstance(cos, tf.keras.losses.CosineSimilarity)
    np.testing.assert_allclose(
        cos(tf.constant([[1.0, 0.0], [1.0, 1.0]]), tf.constant([[1.0, 0.0], [0.0, 1.0]])),
        [-1.0, -1 / math.sqrt(2)],
        rtol=1e-6,
    )


def test_calls_that_lack_a_parameter_raise_type_error():
    with pytest.raises(TypeError, match="target_mask"):
        K.logit_objective(logits=tf.constant(L))
    with pytest.raises(TypeError):
        K.maximise_diversity(tf.constant(L), target_mask=tf.constant(L))
    with pytest.raises(TypeError):
        K.masked_alpha_objective(**keywords(alpha_mask=None))


# ---- gradients ----


def gradient(f, watched, **kw):
    with tf.GradientTape() as tape:
        tape.watch(watched)
        loss = tf.reduce_sum(f(**kw))
    return tape.gradient(loss, watched)


@pytest.mark.parametrize("name", CLASS_SCORE)
@pytest.mark.parametrize("mask", [(0, 1, 0), (1, 1, 0)])
def test_class_score_gradients_raise_the_target(name, mask):
    logits = tf.constant([[1.0, 2.0, 3.0]])
    grad = gradient(getattr(K, name), logits, logits=logits, target_mask=tf.constant([mask], tf.float32))
    assert np.isfinite(grad.numpy()).all()
    # Gradient descent moves each logit against its gradient: the first target must rise.
    assert grad.numpy()[0, mask.index(1)] < 0


def test_log_prob_objective_is_finite_for_a_one_hot_mask():
    # The probability of class 0 underflows in single precision; log-softmax stays finite.
    logits = tf.constant([[0.0, 200.0, -50.0]])
    loss = K.log_prob_objective(logits, tf.constant([[1.0, 0.0, 0.0]]))
    np.testing.assert_allclose(loss.numpy(), [200.0])
    grad = gradient(K.log_prob_objective, logits, logits=logits, target_mask=tf.constant([[1.0, 0.0, 0.0]]))
    np.testing.assert_allclose(grad.numpy(), [[-1.0, 1.0, 0.0]], atol=1e-6)
    # A row that marks nothing costs nothing and pulls nowhere.
    grad = gradient(K.log_prob_objective, logits, logits=logits, target_mask=tf.zeros((1, 3)))
    np.testing.assert_array_equal(grad.numpy(), np.zeros((1, 3)))


def test_cs_objective_treats_the_row_minimum_as_a_constant():
    logits = tf.constant([[3.0, 1.0, 2.0, 0.5]])
    mask = tf.constant([[1.0, 0.0, 1.0, 0.0]])
    grad = gradient(K.cs_objective, logits, logits=logits, target_mask=mask)
    with tf.GradientTape() as tape:
        tape.watch(logits)
        reference = -tf.reduce_sum(tf.math.l2_normalize(logits - 0.5, -1) * tf.math.l2_normalize(mask, -1))
    np.testing.assert_allclose(grad.numpy(), tape.gradient(reference, logits).numpy(), atol=1e-6)


def test_cs_objective_shifts_each_row_by_its_own_minimum():
    logits = RNG.normal(size=(3, 3)).astype(np.float32)
    mask = np.float32([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    expected = -cosine(logits - logits.min(-1, keepdims=True), mask)
    np.testing.assert_allclose(
        K.cs_objective(logits=tf.constant(logits), target_mask=tf.constant(mask)).numpy(), expected, rtol=1e-5
    )


def test_maximise_diversity_falls_as_the_items_grow_apart():
    mask = tf.constant([[1.0, 0.0, 0.0, 0.0]])
    alike = K.maximise_diversity(
        logits=tf.constant([[9.0, 1.0, 2.0, 3.0]]),
        all_logits=tf.constant([[9.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]]),
        target_mask=mask,
    )
    apart = K.maximise_diversity(
        logits=tf.constant([[9.0, 3.0, 2.0, 1.0]]),
        all_logits=tf.constant([[9.0, 3.0, 2.0, 1.0], [0.0, 1.0, 2.0, 3.0]]),
        target_mask=mask,
    )
    assert alike.numpy()[0] == pytest.approx(1.0) and apart.numpy()[0] < alike.numpy()[0]
    # Descent steps on the item's logits lower the similarity to the other item.
    logits = tf.Variable([[9.0, 1.0, 2.0, 3.5]])
    other = tf.constant([[0.0, 1.0, 2.0, 3.0]])
    values = []
    for _ in range(20):
        with tf.GradientTape() as tape:
            loss = K.maximise_diversity(
                logits=logits, all_logits=tf.concat([tf.identity(logits), other], 0), target_mask=mask
            )
        values.append(float(loss.numpy()[0]))
        logits.assign_sub(5.0 * tape.gradient(loss, logits))
    assert values[-1] < values[0] - 0.05
    assert logits.numpy()[0, 0] == 9.0  # the target column takes no part


def test_maximise_diversity_stops_gradient_at_the_minima_only():
    logits = tf.constant([[5.0, -1.0, -2.0, 0.5]])
    all_logits = tf.constant([[5.0, -1.0, -2.0, 0.5], [1.0, 3.0, 1.0, -1.0], [0.0, 0.0, 2.0, 1.0]])
    mask = tf.constant([[1.0, 0.0, 0.0, 0.0]])
    with tf.GradientTape(persistent=True) as tape:
        tape.watch([logits, all_logits])
        loss = K.maximise_diversity(logits=logits, all_logits=all_logits, target_mask=mask)
        keep = 1 - mask
        own = logits * keep
        rows = all_logits * keep
        own_min = tf.stop_gradient(tf.reduce_min(own, -1, keepdims=True))
        rows_min = tf.stop_gradient(tf.reduce_min(rows, -1, keepdims=True))
        reference = tf.reduce_mean(
            tf.reduce_sum(tf.math.l2_normalize(own - own_min, -1) * tf.math.l2_normalize(rows - rows_min, -1), -1)
        )
    np.testing.assert_allclose(loss.numpy(), [reference.numpy()], rtol=1e-6)
    for watched in (logits, all_logits):
        grad = tape.gradient(loss, watched).numpy()
        np.testing.assert_allclose(grad, tape.gradient(reference, watched).numpy(), atol=1e-6)
        assert np.abs(grad).sum() > 0


# ---- rows and shapes ----


def test_minimise_diff_compares_each_item_with_its_own_start():
    x = RNG.uniform(size=(2, 3, 3, 4)).astype(np.float32)
    start = RNG.uniform(size=(2, 3, 3, 3)).astype(np.float32)
    result = K.minimise_diff(input=tf.constant(x), orig_input=tf.constant(start))
    np.testing.assert_allclose(result.numpy(), np.abs(x[..., :3] - start).mean(axis=(1, 2, 3)), rtol=1e-5)
    # One starting image serves every item.
    result = K.minimise_diff(input=tf.constant(x), orig_input=tf.constant(start[:1]))
    np.testing.assert_allclose(result.numpy(), np.abs(x[..., :3] - start[:1]).mean(axis=(1, 2, 3)), rtol=1e-5)
    # An item cannot be matched to one of several starting images.
    with pytest.raises(ValueError, match="one starting image per item of input"):
        K.minimise_diff(input=tf.constant(x[:1]), orig_input=tf.constant(start))
    with pytest.raises(ValueError, match="channels"):
        K.minimise_diff(input=tf.constant(start), orig_input=tf.constant(x))
    # The gradient reaches the colour channels only.
    v = tf.Variable(x[:1])
    with tf.GradientTape() as tape:
        loss = K.minimise_diff(input=v, orig_input=tf.constant(start[:1]))
    grad = tape.gradient(loss, v).numpy()
    assert (grad[..., 3] == 0).all() and (np.abs(grad[..., :3]) > 0).all()


def test_spread_terms_count_the_items_of_input():
    logits = RNG.normal(size=(3, 5)).astype(np.float32)
    probs = softmax(logits.astype(np.float64))
    two = tf.zeros((2, 4, 4, 3))
    expected = {
        "minimise_logit_variance": logits[:2].var(-1),
        "minimise_prob_variance": probs[:2].var(-1),
        "minimise_prob_range": np.ptp(probs[:2], -1),
        "minimise_logit_range": np.ptp(logits[:2], -1),
    }
    for name, values in expected.items():
        f = getattr(K, name)
        np.testing.assert_allclose(f(input=two, logits=tf.constant(logits)).numpy(), values, rtol=1e-5)
        assert f(input=tf.zeros((0, 4, 4, 3)), logits=tf.constant(logits)).shape == (0,)
        with pytest.raises(ValueError, match="fewer than the 2 items"):
            f(input=two, logits=tf.constant(logits[:1]))


def test_image_terms_reduce_rows_of_any_rank():
    x = RNG.uniform(size=(3, 2, 5)).astype(np.float32)
    np.testing.assert_allclose(K.minimise_var(input=tf.constant(x)).numpy(), x.reshape(3, -1).var(-1), rtol=1e-5)
    np.testing.assert_allclose(K.alpha_objective(alpha=tf.constant(x)).numpy(), sigmoid(x).mean(axis=(1, 2)), rtol=1e-5)
    flat = tf.constant([1.0, -2.0, 3.0])
    np.testing.assert_array_equal(K.minimise_var(input=flat).numpy(), [0.0, 0.0, 0.0])
    np.testing.assert_allclose(K.alpha_objective(alpha=flat).numpy(), sigmoid(flat.numpy()), rtol=1e-6)
    # When the items axis is among the two longest, it is one of the two rolled axes.
    tall = RNG.uniform(size=(8, 4, 2, 1)).astype(np.float32)
    np.testing.assert_allclose(K.minimise_hf(input=tf.constant(tall)).numpy(), circular_hf(tall, (0, 1)), rtol=1e-5)
    with pytest.raises(ValueError, match="two axes"):
        K.minimise_hf(input=flat)


# ---- graph functions ----


def test_terms_trace_once_per_signature():
    # The generator's calls: one variable per item; at step 1 all_inputs is an empty list, later a tensor.
    items = [tf.Variable(item((5, 4))) for _ in range(3)]

    def step(f, first):
        for v in items:
            f(**keywords(input=v, alpha=v[..., 3:], all_inputs=[] if first else tf.concat(items, 0)))

    for name in TERMS:
        f = getattr(K, name)
        step(f, True)
        step(f, False)
        count = f.experimental_get_tracing_count()
        for _ in range(3):
            step(f, False)
        step(f, True)
        assert f.experimental_get_tracing_count() == count, name


def test_maximise_diversity_traces_again_for_another_item_count():
    f = K.maximise_diversity
    kw = keywords(all_logits=tf.zeros((4, 3)))
    f(**kw)
    count = f.experimental_get_tracing_count()
    result = f(**keywords(all_logits=tf.constant(RNG.normal(size=(5, 3)).astype(np.float32))))
    assert f.experimental_get_tracing_count() == count + 1 and result.shape == (1,)


def test_tracing_prints_no_autograph_warning():
    """Tracing every term in a fresh interpreter leaves nothing about AutoGraph on the console."""
    code = (
        "import tensorflow as tf\n"
        "import lumvex.vision.keras_criteria as K\n"
        "import test_keras_criteria as T\n"
        "for name in T.TERMS:\n"
        "    getattr(K, name)(**T.keywords())\n"
        "print('traced')\n"
    )
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="0")
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([here, os.path.dirname(here), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "traced" in proc.stdout
    console = proc.stdout + proc.stderr
    assert "AutoGraph" not in console


def test_terms_run_inside_an_outer_graph_function():
    @tf.function
    def step(kw):
        return tf.stack([getattr(K, name)(**kw) for name in TERMS])

    losses = step(keywords())
    assert losses.shape == (len(TERMS), 1)
    assert np.isfinite(losses.numpy()).all()


# ---------------------------------------------------------------- a mistaken call in one thread

IMAGE = (1, 8, 8, 4)
COLOUR, ALPHA = np.s_[..., :3], np.s_[..., 3:]


@pytest.mark.parametrize(
    "name, make, mistaken, right",
    [
        (
            "a loss term without target_mask",
            lambda: K.logit_objective,
            lambda: {"logits": tf.ones((1, 5))},
            lambda: {"logits": tf.ones((1, 5)), "target_mask": tf.one_hot([1], 5)},
        ),
        ("a loss term without its input", lambda: K.minimise_var, lambda: {}, lambda: {"input": tf.ones((1, 8, 8, 3))}),
        (
            "the blur without its image",
            lambda: keras_augment.blur,
            lambda: {"ks": 3, "sigma": 1.0},
            lambda: {"x": tf.ones((1, 8, 8, 3)), "ks": 3, "sigma": 1.0},
        ),
        *[
            (
                f"{factory}'s closure with an unknown keyword",
                make,
                lambda: {"x": tf.ones(IMAGE), "bogus": 1},
                lambda: {"x": tf.ones(IMAGE)},
            )
            for factory, make in [
                ("random_crop", lambda: keras_augment.random_crop(4, 4)),
                ("roll", lambda: keras_augment.roll(8, 8)),
                ("random_transform", lambda: keras_augment.random_transform(8, 8)),
                ("add_alpha", lambda: keras_augment.add_alpha(COLOUR, ALPHA)),
                ("enhance", lambda: keras_augment.enhance(COLOUR, ALPHA, 3)),
                ("a level's list", lambda: keras_augment.get_transforms("roll", 8, 8, COLOUR, ALPHA)[0]),
            ]
        ],
        (
            "img_normalise's closure without its image",
            lambda: keras_augment.img_normalise(),
            lambda: {},
            lambda: {"x": tf.ones((1, 8, 8, 3))},
        ),
    ],
)
def test_a_mistaken_call_leaves_the_graph_function_free_for_other_threads(name, make, mistaken, right):
    # TensorFlow's graph function raises with its lock held when the arguments do not bind; every later call
    # from another thread used to wait for that lock forever.
    function = make()
    with pytest.raises(TypeError):
        function(**mistaken())
    done = []
    other = threading.Thread(target=lambda: done.append(function(**right())), daemon=True)
    other.start()
    other.join(60)
    assert done, f"{name}: a call from another thread never returned"


@pytest.mark.parametrize(
    "module, outer, callee, inner",
    [
        # blur's trace calls gaussian_kernel, which calls blur again with a size its body refuses.
        (
            keras_augment,
            lambda: keras_augment.blur(tf.ones((1, 5, 3, 1)), 3, 0.75),
            "gaussian_kernel",
            lambda: keras_augment.blur(tf.ones((1, 5, 3, 1)), "no size", 1.0),
        ),
        # combined_objective's trace calls ce_objective, which calls combined_objective again on text.
        (
            K,
            lambda: K.combined_objective(tf.ones((1, 13)), tf.one_hot([1], 13)),
            "ce_objective",
            lambda: K.combined_objective("text", tf.one_hot([1], 13)),
        ),
    ],
)
def test_a_failed_call_inside_a_trace_leaves_the_outer_call_its_lock(monkeypatch, module, outer, callee, inner):
    # While a call traces (with the lock held), the same graph function is called again and fails in its
    # body, having given its own level of the lock back; the level still held is the outer call's, which
    # returns as a plain tf.function's would, and other threads can call the function afterwards. (The
    # signatures are the test's own, so that the outer call traces.)
    original, entered = getattr(module, callee), []

    def reentering(*args):
        if not entered:
            entered.append(True)
            with pytest.raises((TypeError, ValueError)):
                inner()
        return original(*args)

    monkeypatch.setattr(module, callee, reentering)
    assert np.isfinite(outer().numpy()).all()
    assert entered
    monkeypatch.setattr(module, callee, original)
    done = []
    other = threading.Thread(target=lambda: done.append(outer()), daemon=True)
    other.start()
    other.join(60)
    assert done
