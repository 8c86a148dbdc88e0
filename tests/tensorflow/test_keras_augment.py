"""The TensorFlow image transforms of lumvex.vision.keras_augment."""

import copy
import gc
import inspect
import itertools
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tensorflow as tf

import lumvex.vision.keras_augment as ka
from support.level_checks import (
    COMPOSE_ITERABLES,
    COMPOSE_SLIPS,
    NUMBER_SIZES,
    SIZE_SLIPS,
    UNKNOWN_NAMES,
    check_compose_slip,
    check_size_slip,
    check_unknown_name,
)

GRAPH_FUNCTIONS = ["gaussian_kernel", "blur", "sigmoid", "normalise", "normalise_each", "p_sigmoid"]
FACTORIES = ["random_crop", "roll", "random_transform", "add_alpha", "img_normalise", "enhance"]
PLAIN = ["get_transforms", "get_mask", "compose", "equalise_channels"]

COLOUR, ALPHA = np.s_[..., :3], np.s_[..., 3:]


def native_type():
    return type(ka.compose)


def is_graph_function(f):
    return isinstance(f, tf.types.experimental.PolymorphicFunction)


def rng(seed=0):
    return np.random.default_rng(seed)


def image_batch(shape=(2, 8, 8, 4), seed=0, low=0.1, high=1.0):
    return tf.constant(rng(seed).uniform(low, high, size=shape).astype("float32"))


# ---- module set-up and the graph-function table ----


def test_module_binds_tf_np_and_the_public_names_in_order():
    names = [k for k in vars(ka) if not k.startswith("__")]
    assert names == [
        "tf",
        "np",
        "gaussian_kernel",
        "blur",
        "get_transforms",
        "random_crop",
        "roll",
        "random_transform",
        "sigmoid",
        "add_alpha",
        "get_mask",
        "compose",
        "normalise",
        "normalise_each",
        "p_sigmoid",
        "img_normalise",
        "enhance",
        "equalise_channels",
    ]
    assert ka.tf is tf and ka.np is np
    assert not hasattr(ka, "__all__")


def test_graph_function_table():
    for name in GRAPH_FUNCTIONS:
        f = getattr(ka, name)
        assert is_graph_function(f), name
        native = f.python_function
        assert type(native) is native_type() and native.__name__ == name
        assert native.__module__ == "lumvex.vision.keras_augment"
        assert f.__name__ == name and f.__doc__ == native.__doc__
    for name in FACTORIES + PLAIN:
        assert type(getattr(ka, name)) is native_type(), name

    batch = image_batch()
    closures = {
        "random_crop": ka.random_crop(4, 4),
        "roll": ka.roll(8, 8),
        "random_transform": ka.random_transform(8, 8),
        "add_alpha": ka.add_alpha(COLOUR, ALPHA),
        "img_normalise": ka.img_normalise(),
        "enhance": ka.enhance(COLOUR, ALPHA, 3),
    }
    for factory, inner in closures.items():
        assert is_graph_function(inner), factory
        native = inner.python_function
        assert type(native) is native_type()
        assert native.__qualname__ == factory + ".<locals>.inner"
        assert list(inspect.signature(inner).parameters) == ["x"]
        given = batch[..., :3] if factory == "img_normalise" else batch
        inner(given)
        inner(x=given)
    composed = ka.compose([])
    assert type(composed) is native_type() and composed.__qualname__ == "compose.<locals>.inner"
    # A new graph function, with its own trace cache, on every factory call.
    first, second = ka.roll(8, 8), ka.roll(8, 8)
    assert first is not second
    first(batch)
    assert first.experimental_get_tracing_count() == 1 and second.experimental_get_tracing_count() == 0


@pytest.mark.parametrize("name", GRAPH_FUNCTIONS)
def test_module_level_graph_functions_pickle_and_copy_by_name(name):
    f = getattr(ka, name)
    assert pickle.loads(pickle.dumps(f)) is f
    ka.sigmoid(tf.constant([0.0]))  # a traced one too
    assert pickle.loads(pickle.dumps([ka.sigmoid, f])) == [ka.sigmoid, f]
    assert copy.copy(f) is f and copy.deepcopy(f) is f


@pytest.mark.parametrize(
    "factory, made",
    [
        ("roll", lambda: ka.roll(8, 8)),
        ("random_crop", lambda: ka.random_crop(4, 4)),
        ("img_normalise", lambda: ka.img_normalise()),
        ("random_transform", lambda: ka.get_transforms("s", 8, 8, COLOUR, ALPHA)[0]),
    ],
)
def test_a_factorys_graph_function_refuses_pickling_as_a_local_object(factory, made):
    # As pickling a Python closure does, naming it by its qualified name; copies give the closure itself.
    inner = made()
    with pytest.raises((AttributeError, pickle.PicklingError)) as refused:
        pickle.dumps([inner])
    assert f"Can't pickle local object '{factory}.<locals>.inner'" in str(refused.value)
    assert "GraphFunction" not in str(refused.value)
    assert copy.deepcopy(inner) is inner


@pytest.mark.parametrize(
    "factory, count", [("random_crop", 4), ("roll", 3), ("add_alpha", 3), ("img_normalise", 2), ("enhance", 6)]
)
def test_the_collector_sees_what_a_closure_keeps(factory, count):
    # These closures keep their factory's arguments as they were given; the factories read none of them.
    given = [object() for _ in range(count)]
    inner = getattr(ka, factory)(*given).python_function
    referents = {id(r) for r in gc.get_referents(inner)}
    assert {id(g) for g in given} <= referents


@pytest.mark.parametrize(
    "name, params",
    [
        ("gaussian_kernel", [("kernel_size", None), ("sigma", None)]),
        ("blur", [("x", None), ("ks", 3), ("sigma", 1.0)]),
        (
            "get_transforms",
            [
                ("transf", None),
                ("height", None),
                ("width", None),
                ("channel_slice", None),
                ("alpha_slice", None),
                ("alpha", False),
            ],
        ),
        ("random_crop", [("height", None), ("width", None), ("scale_min", 0.6), ("scale_max", 0.8)]),
        ("roll", [("height", None), ("width", None), ("translate", 0.2)]),
        (
            "random_transform",
            [("height", None), ("width", None), ("rotation", 0), ("translate", 0), ("scale", 0), ("channel_dim", 3)],
        ),
        ("sigmoid", [("x", None)]),
        ("add_alpha", [("channel_slice", None), ("alpha_slice", None), ("sigmoid", False)]),
        ("get_mask", [("height", None), ("width", None)]),
        ("compose", [("transforms", None)]),
        ("normalise", [("x", None)]),
        ("normalise_each", [("x", None)]),
        ("p_sigmoid", [("x", None), ("c", 4)]),
        ("img_normalise", [("mean", (0.485, 0.456, 0.406)), ("std", (0.229, 0.224, 0.225))]),
        (
            "enhance",
            [
                ("channel_slice", None),
                ("alpha_slice", None),
                ("channel", None),
                ("equalise", 0.5),
                ("omit_alpha", True),
                ("alpha_only", False),
            ],
        ),
        ("equalise_channels", [("image_batch", None)]),
    ],
)
def test_signatures(name, params):
    f = getattr(ka, name)
    native = f.python_function if is_graph_function(f) else f
    sig = inspect.signature(native)
    assert native.__signature__ == sig
    got = [(p.name, None if p.default is inspect.Parameter.empty else p.default) for p in sig.parameters.values()]
    assert got == params
    for (_, want), p in zip(params, sig.parameters.values(), strict=True):
        if want is not None:
            assert type(p.default) is type(want)
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize(
    "call",
    [
        lambda: ka.gaussian_kernel(3),
        lambda: ka.blur(),
        lambda: ka.blur(image_batch(), 3, 1.0, 4),
        lambda: ka.blur(image_batch(), kernel=3),
        lambda: ka.sigmoid(),
        lambda: ka.p_sigmoid(1.0, k=2),
        lambda: ka.normalise_each(),
        lambda: ka.get_transforms("s", 8, 8, COLOUR),
        lambda: ka.random_crop(8),
        lambda: ka.roll(8, 8, 0.2, 1),
        lambda: ka.random_transform(8, 8, degrees=3),
        lambda: ka.add_alpha(COLOUR),
        lambda: ka.get_mask(4),
        lambda: ka.compose(),
        lambda: ka.img_normalise((0.5,), (0.5,), 1),
        lambda: ka.enhance(COLOUR, ALPHA),
        lambda: ka.equalise_channels(),
        lambda: ka.roll(8, 8)(),
        lambda: ka.add_alpha(COLOUR, ALPHA)(image_batch(), image_batch()),
        lambda: ka.img_normalise()(y=image_batch()),
        lambda: ka.compose([])(1, 2),
    ],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_loading_draws_no_random_number():
    code = textwrap.dedent("""
        import random
        import numpy as np, tensorflow as tf
        np.random.seed(1); random.seed(1); tf.random.set_seed(1)
        before = (np.random.get_state()[1].copy(), random.getstate(), tf.random.uniform([3]).numpy())
        tf.random.set_seed(1)
        import lumvex.vision.keras_augment
        after = (np.random.get_state()[1], random.getstate(), tf.random.uniform([3]).numpy())
        assert (before[0] == after[0]).all() and before[1] == after[1] and (before[2] == after[2]).all()
    """)
    subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)


# ---- tracing: graph functions, Python values, no AutoGraph warning ----


def test_equal_signatures_reuse_one_trace():
    blur = tf.function(ka.blur.python_function)
    x = image_batch()
    blur(x, ks=5, sigma=1.0)
    blur(x + 1, ks=5, sigma=1.0)
    blur(x * 2, 5, 1.0)
    assert blur.experimental_get_tracing_count() == 1
    np.testing.assert_allclose(blur(x, ks=7, sigma=1.0), reference_blur(x, 7, 1.0), atol=1e-5)
    assert blur.experimental_get_tracing_count() == 2  # a new Python value traces again

    closure = ka.add_alpha(COLOUR, ALPHA)
    for seed in range(3):
        closure(image_batch(seed=seed))
    assert closure.experimental_get_tracing_count() == 1
    closure(image_batch((1, 8, 8, 4)))
    assert closure.experimental_get_tracing_count() == 2


def test_tracing_writes_no_autograph_warning():
    # Every graph function and closure traced in a fresh interpreter: nothing from
    # AutoGraph on the console or in the tensorflow logger. The control, a Python
    # function whose source cannot be read, shows that a warning would be seen.
    code = textwrap.dedent("""
        import logging, os, sys
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
        import numpy as np, tensorflow as tf
        import lumvex.vision.keras_augment as ka
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("tensorflow").addHandler(Keep())
        x = tf.random.uniform((2, 8, 8, 4))
        C, A = np.s_[..., :3], np.s_[..., 3:]
        ka.gaussian_kernel(3, 1.0); ka.blur(x); ka.sigmoid(x); ka.normalise(x); ka.normalise_each(x)
        ka.p_sigmoid(x); ka.img_normalise()(x[..., :3])
        for inner in [ka.random_crop(4, 4), ka.roll(8, 8), ka.random_transform(8, 8, 0.1, 0.1, 0.1),
                      ka.add_alpha(C, A), ka.enhance(C, A, 3)]:
            inner(x)
        ka.compose(ka.get_transforms("xl", 8, 8, C, A, alpha=True))(x)
        ka.get_mask(5, 7); ka.equalise_channels(x)
        if sys.argv[1] == "control":
            ns = {}
            exec(compile("def f(x):\\n    return x\\n", "/nonexistent/f.py", "exec"), ns)
            tf.function(ns["f"])(x)
        print("AutoGraph" if any("AutoGraph" in r for r in records) else "quiet")
    """)
    for run in ("plain", "control"):
        out = subprocess.run([sys.executable, "-c", code, run], capture_output=True, text=True, check=True)
        warned = "AutoGraph" in out.stderr or "AutoGraph" in out.stdout
        assert warned == (run == "control"), out.stderr[-3000:]


# ---- gaussian_kernel and blur ----


def reference_kernel(k, sigma):
    r = np.arange((-k) // 2 + 1, k // 2 + 1, dtype=np.float64)
    g = np.exp(-(r[None, :] ** 2 + r[:, None] ** 2) / (2.0 * sigma**2))
    return g / g.sum()


def reference_blur(x, ks, sigma):
    """The single 2-D depthwise convolution with the whole table."""
    kernel = tf.cast(tf.reshape(ka.gaussian_kernel(ks, sigma), [ks, ks, 1, 1]), x.dtype)
    kernel = tf.tile(kernel, [1, 1, tf.shape(x)[-1], 1])
    return tf.nn.depthwise_conv2d(x, kernel, strides=[1, 1, 1, 1], padding="SAME")


def test_gaussian_kernel_values():
    g = ka.gaussian_kernel(3, 1.0).numpy()
    assert g.dtype == np.float32 and g.shape == (3, 3)
    np.testing.assert_allclose(g[1, 1], 0.20418, atol=1e-5)
    np.testing.assert_allclose([g[0, 1], g[1, 0], g[1, 2], g[2, 1]], 0.12384, atol=1e-5)
    np.testing.assert_allclose([g[0, 0], g[0, 2], g[2, 0], g[2, 2]], 0.07511, atol=1e-5)
    g4 = ka.gaussian_kernel(4, 1.0).numpy()
    np.testing.assert_allclose(g4[1], [0.10998, 0.18132, 0.10998, 0.02454], atol=1e-5)
    np.testing.assert_array_equal(g4, g4.T)
    np.testing.assert_array_equal(ka.gaussian_kernel(1, 0.3).numpy(), [[1.0]])


@pytest.mark.parametrize(
    "k, offsets", [(1, [0]), (2, [0, 1]), (3, [-1, 0, 1]), (4, [-1, 0, 1, 2]), (5, [-2, -1, 0, 1, 2])]
)
def test_gaussian_kernel_offsets_for_even_and_odd_sizes(k, offsets):
    g = ka.gaussian_kernel(k, 1.5).numpy()
    r = np.array(offsets, dtype=np.float64)
    want = np.exp(-(r[None, :] ** 2 + r[:, None] ** 2) / (2 * 1.5**2))
    np.testing.assert_allclose(g, want / want.sum(), rtol=1e-5)
    np.testing.assert_allclose(ka.gaussian_kernel(tf.constant(k), tf.constant(1.5)), g, rtol=1e-6)
    assert g.sum() == pytest.approx(1.0, abs=1e-6)


def test_blur_of_a_constant_image():
    v = 3.0
    out = ka.blur(tf.fill([1, 6, 7, 2], v)).numpy()
    assert out.shape == (1, 6, 7, 2) and out.dtype == np.float32
    np.testing.assert_allclose(out[0, 1:-1, 1:-1], v, rtol=1e-6)
    np.testing.assert_allclose(out[0, [0, 0, -1, -1], [0, -1, 0, -1]], 0.52698 * v, rtol=1e-4)
    np.testing.assert_allclose(out[0, 0, 3], 0.72593 * v, rtol=1e-4)
    np.testing.assert_allclose(out[0, 3, 0], 0.72593 * v, rtol=1e-4)


@pytest.mark.parametrize("ks, sigma", [(1, 1.0), (2, 0.5), (3, 1.0), (4, 1.0), (5, 0.8), (11, 11 / 6), (35, 35 / 6)])
def test_blur_equals_the_whole_table_convolution(ks, sigma):
    x = image_batch((2, 40, 33, 3), seed=ks)
    got = ka.blur(x, ks=ks, sigma=sigma)
    np.testing.assert_allclose(got, reference_blur(x, ks, sigma), atol=1e-5)
    if ks == 1:
        np.testing.assert_allclose(got, x, rtol=1e-6)


def test_blur_of_an_even_size_reaches_down_and_right():
    x = np.zeros((1, 9, 9, 1), np.float32)
    x[0, 4, 4, 0] = 1.0
    out = ka.blur(tf.constant(x), ks=4).numpy()[0, :, :, 0]
    g = reference_kernel(4, 1.0)
    # Output (i, j) sums input (i + dy, j + dx) g(dy, dx): the impulse at (4, 4) lands at (4 - dy, 4 - dx).
    rows, cols = np.nonzero(out > 1e-7)
    assert sorted(set(rows)) == [2, 3, 4, 5] and sorted(set(cols)) == [2, 3, 4, 5]
    np.testing.assert_allclose(out[2:6, 2:6], g[::-1, ::-1], atol=1e-6)


@pytest.mark.parametrize("channels", [1, 3, 4])
def test_blur_keeps_channels_apart(channels):
    x = image_batch((2, 10, 12, channels), seed=channels)
    out = ka.blur(x, 5, 1.3)
    assert out.shape == x.shape
    for k in range(channels):
        np.testing.assert_allclose(out[..., k : k + 1], ka.blur(x[..., k : k + 1], 5, 1.3), atol=1e-6)


def test_blur_result_follows_the_batch_dtype():
    x = tf.cast(image_batch((1, 9, 9, 2)), tf.float64)
    out = ka.blur(x, ks=5, sigma=1.0)
    assert out.dtype == tf.float64
    np.testing.assert_allclose(out, reference_blur(x, 5, 1.0), atol=1e-6)


def test_blur_failures_come_from_the_library():
    with pytest.raises((TypeError, ValueError, tf.errors.InvalidArgumentError)):
        ka.blur(image_batch(), ks=2.5)
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        ka.blur(tf.ones((8, 8, 3)))
    with pytest.raises((TypeError, ValueError, tf.errors.InvalidArgumentError)):
        ka.blur(tf.ones((1, 8, 8, 3), tf.int32))


# ---- sigmoids, normalisation, composition ----


def test_sigmoids():
    assert float(ka.sigmoid(0.0)) == 0.5 and float(ka.p_sigmoid(0.0)) == 0.5
    np.testing.assert_allclose(ka.p_sigmoid(tf.constant([1.0, -1.0])), [0.98201, 0.01799], atol=1e-5)
    np.testing.assert_allclose(ka.p_sigmoid(tf.constant([-3.0, 0.0, 7.0]), c=0), 0.5)
    np.testing.assert_allclose(ka.p_sigmoid(tf.constant([0.0]), c=9), 0.5)
    x = tf.constant([[-2.0, 0.5]])
    np.testing.assert_allclose(ka.sigmoid(x), 1 / (1 + np.exp(-x.numpy())), rtol=1e-6)
    np.testing.assert_allclose(ka.p_sigmoid(x, c=2), 1 / (1 + np.exp(-2 * x.numpy())), rtol=1e-6)


@pytest.mark.parametrize("value", [5.0, 0.3, -12.0, 0.0])
def test_normalise_of_a_constant_is_zeros_inside_a_graph(value):
    x = tf.fill([2, 3, 3, 2], value)

    @tf.function
    def around(x):
        return ka.normalise(x), ka.normalise_each(x), ka.normalise(x * 1.0 + 0.0)

    for out in [ka.normalise(x), ka.normalise_each(x), *around(x)]:
        np.testing.assert_array_equal(out, np.zeros(x.shape, np.float32))


def test_normalise_values_and_gradient():
    np.testing.assert_array_equal(ka.normalise(tf.constant([2.0, 4.0, 6.0])), [0.0, 0.5, 1.0])
    np.testing.assert_allclose(ka.normalise(tf.constant([0.0, 1e-8])), [0.0, 0.5], rtol=1e-6)
    x = tf.Variable([[1.0, 3.0], [2.0, 5.0]])
    with tf.GradientTape() as tape:
        y = tf.reduce_sum(ka.normalise(x) * tf.constant([[1.0, 2.0], [3.0, 4.0]]))
    # The bounds carry no gradient: each element's own weight over the range.
    np.testing.assert_allclose(tape.gradient(y, x), np.array([[1, 2], [3, 4]]) / (4 + 1e-8), rtol=1e-6)
    c = tf.Variable(tf.fill([3], 5.0))
    with tf.GradientTape() as tape:
        y = tf.reduce_sum(ka.normalise(c))
    np.testing.assert_allclose(tape.gradient(y, c), [1e8] * 3, rtol=1e-5)
    with pytest.raises((TypeError, ValueError, tf.errors.InvalidArgumentError)):
        ka.normalise(tf.constant([1, 2, 3]))


def test_normalise_each():
    x = tf.constant([[0.0, 1.0], [5.0, 5.0]])
    np.testing.assert_array_equal(ka.normalise_each(x), [[0.0, 1.0], [0.0, 0.0]])
    one = image_batch((1, 4, 4, 3))
    np.testing.assert_allclose(ka.normalise_each(one)[0], ka.normalise(one[0]), rtol=1e-6)
    batch = image_batch((3, 4, 5, 2), seed=4)
    out = ka.normalise_each(batch).numpy()
    assert out.shape == batch.shape and out.dtype == np.float32
    for i in range(3):
        assert out[i].min() == 0.0 and out[i].max() == pytest.approx(1.0)


def test_img_normalise():
    f = ka.img_normalise()
    np.testing.assert_allclose(f(tf.zeros((1, 2, 2, 3)))[0, 0, 0], [-2.11790, -2.03571, -1.80444], atol=1e-5)
    np.testing.assert_allclose(f(tf.ones((1, 2, 2, 3)))[0, 0, 0], [2.24891, 2.42857, 2.64], atol=1e-5)
    assert f(tf.zeros((2, 3, 3, 1))).shape == (2, 3, 3, 3)
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        f(tf.zeros((1, 2, 2, 4)))
    g = ka.img_normalise(mean=[1.0, 2.0], std=np.array([2.0, 4.0]))
    np.testing.assert_allclose(g(tf.fill([1, 1, 1, 2], 3.0))[0, 0, 0], [1.0, 0.25])


def test_compose():
    x = tf.constant([1.0])
    assert ka.compose(None)(x) is x and ka.compose([])(x) is x
    f, g = (lambda v: v + 1), (lambda v: v * 10)
    np.testing.assert_array_equal(ka.compose([f, g])(x), [20.0])
    transforms = [f]
    composed = ka.compose(transforms)
    transforms.append(g)
    np.testing.assert_array_equal(composed(x), [20.0])
    # Graph functions and plain callables chain alike.
    np.testing.assert_allclose(ka.compose([ka.sigmoid, ka.normalise])(tf.constant([0.0, 2.0])), [0.0, 1.0])
    called = []

    def fail(v):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        ka.compose([fail, called.append])(x)
    assert called == []


@pytest.mark.parametrize("sigmoid", [tf.sigmoid, ka.sigmoid], ids=["tf.sigmoid", "ka.sigmoid"])
@pytest.mark.parametrize("label, made, words", COMPOSE_SLIPS, ids=[c[0] for c in COMPOSE_SLIPS])
def test_compose_refuses_what_is_no_list_of_transforms(label, made, words, sigmoid):
    check_compose_slip(ka.compose, made(sigmoid), words)


@pytest.mark.parametrize("label, made", COMPOSE_ITERABLES, ids=[c[0] for c in COMPOSE_ITERABLES])
def test_compose_takes_any_iterable_of_transforms(label, made):
    x = tf.constant([0.0, 2.0])
    np.testing.assert_allclose(ka.compose(made(ka.sigmoid, ka.normalise))(x), ka.normalise(ka.sigmoid(x)))


# ---- random augmentations ----


def resized_windows(x, size, out_hw):
    """Every window of side `size` of x (same for the whole batch), resized as random_crop does."""
    h, w = x.shape[1:3]
    for top, left in itertools.product(range(h - size[0] + 1), range(w - size[1] + 1)):
        crop = x[:, top : top + size[0], left : left + size[1], :]
        yield (top, left), tf.image.resize(crop, out_hw, method="bilinear", antialias=True).numpy()


@pytest.mark.parametrize("scale_min, scale_max", [(0.5, 0.5), (0.6, 0.8)])
def test_random_crop_is_one_resized_window_shared_by_the_batch(scale_min, scale_max):
    x = image_batch((3, 10, 10, 2), seed=7)
    crop = ka.random_crop(5, 7, scale_min=scale_min, scale_max=scale_max)
    sizes = sorted({int(10 * s) for s in np.linspace(scale_min, scale_max, 50, endpoint=False)})
    found = set()
    for _ in range(6):
        out = crop(x).numpy()
        assert out.shape == (3, 5, 7, 2)
        matches = [
            (side, where)
            for side in sizes
            for where, y in resized_windows(x, (side, side), (5, 7))
            if np.allclose(out, y, atol=1e-5)
        ]
        assert matches, "the result is no resized window of the input"
        found.add(matches[0])
    assert len(found) > 1  # a new window on every call
    if scale_min == scale_max:
        assert {side for side, _ in found} == {5}
    assert crop.experimental_get_tracing_count() == 1


def test_random_crop_output_size_and_bad_scale():
    for shape in [(1, 30, 20, 3), (2, 224, 224, 4)]:
        assert ka.random_crop(16, 9)(tf.zeros(shape)).shape == (shape[0], 16, 9, shape[3])
    with pytest.raises(tf.errors.InvalidArgumentError):
        ka.random_crop(8, 8, scale_min=1.5, scale_max=1.6)(tf.zeros((1, 10, 10, 1)))


def roll_shift(x, y):
    """The (dy, dx) by which y is x rolled along height and width (the same for every image), or None."""
    h, w = x.shape[1:3]
    for dy, dx in itertools.product(range(-h + 1, h), range(-w + 1, w)):
        if np.array_equal(np.roll(x, (dy, dx), axis=(1, 2)), y):
            return dy, dx
    return None


def test_roll_is_an_exact_cyclic_shift_within_its_bounds_drawn_on_every_call():
    x = np.arange(2 * 11 * 13 * 2, dtype=np.float32).reshape(2, 11, 13, 2)
    roll = ka.roll(20, 30, translate=0.2)
    shifts = []
    for _ in range(8):
        y = roll(tf.constant(x)).numpy()
        shift = roll_shift(x, y)
        assert shift is not None
        dy, dx = shift
        # Shifts are normalised modulo the image side; the drawn ones are within 4 and 6.
        dy = dy if abs(dy) <= 4 else dy - np.sign(dy) * 11
        dx = dx if abs(dx) <= 6 else dx - np.sign(dx) * 13
        assert abs(dy) <= 4 and abs(dx) <= 6
        shifts.append((dy, dx))
    assert len(set(shifts)) > 1  # two calls of one closure shift differently
    assert roll.experimental_get_tracing_count() == 1
    np.testing.assert_array_equal(ka.roll(20, 30, translate=0)(tf.constant(x)), x)


def test_roll_shift_truncates_toward_zero_within_the_bound():
    # height 224, translate 0.2: every height shift lies in [-44, 44].
    x = np.zeros((1, 224, 1, 1), np.float32)
    x[0, 0, 0, 0] = 1.0
    roll = ka.roll(224, 1, translate=0.2)
    rows = []
    for _ in range(40):
        (row,) = np.nonzero(roll(tf.constant(x)).numpy()[0, :, 0, 0])[0]
        rows.append(row if row <= 112 else row - 224)
    assert all(-44 <= r <= 44 for r in rows) and len(set(rows)) > 5


def keras_spies(monkeypatch):
    calls = []
    layers = tf.keras.layers
    for name in ["RandomZoom", "RandomTranslation", "RandomRotation"]:
        real = getattr(layers, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(layers, name, spy)
    return calls


def test_random_transform_builds_three_keras_layers(monkeypatch):
    calls = keras_spies(monkeypatch)
    ka.random_transform(8, 8, rotation=0.1, translate=0.05, scale=0.2)
    common = {"fill_mode": "constant", "interpolation": "bilinear"}
    assert calls == [
        ("RandomZoom", (), {"height_factor": 0.2, "width_factor": 0.2, **common}),
        ("RandomTranslation", (), {"height_factor": 0.05, "width_factor": 0.05, **common}),
        ("RandomRotation", (), {"factor": 0.1, **common}),
    ]


def test_random_transform_with_no_movement_fills_black_pixels_from_a_shuffled_copy():
    x = image_batch((2, 6, 6, 3), seed=3).numpy()
    x[1] = x[0]  # two equal images get equal fills: one permutation per batch
    x[:, 2, 3, :] = 0.0
    x[:, 4, 1, :] = [1.0, -1.0, 0.0]  # channels that average 0 count as empty too
    move = ka.random_transform(99, 1, channel_dim=7)
    out = move(tf.constant(x)).numpy()
    keep = np.ones((6, 6), bool)
    keep[2, 3] = keep[4, 1] = False
    np.testing.assert_allclose(out[:, keep], x[:, keep], atol=1e-6)
    np.testing.assert_array_equal(out[0], out[1])
    for pixel in [(2, 3), (4, 1)]:
        assert all(np.isin(out[0][pixel], x[0].ravel()))
    # A batch summing to exactly 0 is returned as moved, black pixels and all; the same trace decides.
    balanced = np.zeros((2, 6, 6, 3), np.float32)
    balanced[0, 0, 0, 0], balanced[1, 5, 5, 2] = 2.0, -2.0
    np.testing.assert_array_equal(move(tf.constant(balanced)), balanced)
    np.testing.assert_array_equal(move(tf.zeros((2, 6, 6, 3))), np.zeros((2, 6, 6, 3)))
    assert move.experimental_get_tracing_count() == 1


def test_random_transform_moves_and_fills():
    x = image_batch((2, 16, 16, 3), seed=5)
    move = ka.random_transform(16, 16, rotation=0.2, translate=0.2, scale=0.2)
    outs = [move(x).numpy() for _ in range(3)]
    assert all(o.shape == (2, 16, 16, 3) for o in outs)
    assert not np.allclose(outs[0], outs[1])  # the layers draw on every call
    for o in outs:
        # Every pixel left empty was filled: none averages exactly 0.
        assert (o.mean(axis=-1) != 0).all()


def test_random_transform_needs_a_known_batch_length():
    move = ka.random_transform(8, 8)
    with pytest.raises((TypeError, ValueError)):
        move.get_concrete_function(tf.TensorSpec([None, 8, 8, 3], tf.float32))


# ---- transform lists ----


@pytest.fixture
def factories(monkeypatch):
    """The factories that get_transforms calls, replaced by recorders (they are looked up on the module)."""
    calls = []
    for name in ["random_transform", "roll", "random_crop", "add_alpha"]:

        def record(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return object()

        monkeypatch.setattr(ka, name, record)
    return calls


@pytest.mark.parametrize(
    "transf, row",
    [
        ("s", ("random_transform", {"rotation": 0.05, "translate": 0.05, "scale": 0.05})),
        ("m", ("random_transform", {"rotation": 0.1, "translate": 0.05, "scale": 0.1})),
        ("l", ("random_transform", {"rotation": 0.2, "translate": 0.1, "scale": 0.2})),
        ("xl", ("random_transform", {"rotation": 0.2, "translate": 0.2, "scale": 0.2})),
        ("shift", ("random_transform", {"translate": 0.2})),
        ("shift_scale", ("random_transform", {"translate": 0.2, "scale": 0.2})),
        ("roll", ("roll", {"translate": 0.2})),
        ("random_crop", ("random_crop", {})),
    ],
)
def test_get_transforms_rows(factories, transf, row):
    out = ka.get_transforms(transf, 32, 48, COLOUR, ALPHA)
    assert type(out) is list and len(out) == 1
    assert factories == [(row[0], (32, 48), row[1])]
    factories.clear()
    out = ka.get_transforms(transf, 32, 48, COLOUR, ALPHA, alpha=True)
    assert factories == [("add_alpha", (COLOUR, ALPHA), {}), (row[0], (32, 48), row[1])]
    assert len(out) == 2


@pytest.mark.parametrize("transf", ["unknown", None, *UNKNOWN_NAMES])
def test_get_transforms_unknown_names(factories, transf):
    assert check_unknown_name(ka.get_transforms, transf, alpha=False) == []
    assert len(check_unknown_name(ka.get_transforms, transf, alpha=1)) == 1
    assert [c[0] for c in factories] == ["add_alpha"]


@pytest.mark.parametrize("transf, height, width, words", SIZE_SLIPS)
def test_get_transforms_refuses_sizes_that_are_no_numbers(factories, transf, height, width, words):
    check_size_slip(ka.get_transforms, transf, height, width, words)
    assert factories == []  # refused before anything was made


@pytest.mark.parametrize("height, width", NUMBER_SIZES)
def test_get_transforms_takes_sizes_of_any_number_type(height, width):
    (move,) = ka.get_transforms("roll", height, width, COLOUR, ALPHA)
    assert move(image_batch((1, 16, 16, 3))).shape == (1, 16, 16, 3)


def test_get_transforms_builds_new_closures():
    first = ka.get_transforms("m", 8, 8, COLOUR, ALPHA, alpha=True)
    second = ka.get_transforms("m", 8, 8, COLOUR, ALPHA, alpha=True)
    assert all(is_graph_function(f) for f in first + second)
    assert first[0].python_function.__qualname__ == "add_alpha.<locals>.inner"
    assert first[1].python_function.__qualname__ == "random_transform.<locals>.inner"
    assert not {id(f) for f in first} & {id(f) for f in second}
    out = ka.compose(first)(image_batch((2, 8, 8, 4)))
    assert out.shape == (2, 8, 8, 3)


# ---- alpha compositing ----


def test_add_alpha_over_a_blank_batch_uses_fresh_noise():
    composite = ka.add_alpha(COLOUR, ALPHA)
    x = np.zeros((2, 5, 5, 4), np.float32)
    x[..., :3] = 0.25
    a, b = composite(x).numpy(), composite(x).numpy()
    assert a.shape == (2, 5, 5, 3)
    assert (a >= 0).all() and (a < 1).all() and len(np.unique(a)) > 50
    assert not np.array_equal(a, b)
    x[..., 3] = 0.5  # half colour, half noise
    c = composite(x).numpy()
    assert ((c >= 0.125) & (c < 0.625)).all()
    assert composite.experimental_get_tracing_count() == 1


def test_add_alpha_background_is_one_permutation_per_batch():
    composite = ka.add_alpha(COLOUR, ALPHA)
    colour = rng(2).permutation(4 * 4 * 3).reshape(4, 4, 3).astype(np.float32) + 1
    x = np.zeros((3, 4, 4, 4), np.float32)  # alpha 0: the result is the background
    x[0, ..., :3], x[1, ..., :3], x[2, ..., :3] = colour, colour * 10, colour
    bgd = composite(x).numpy()
    for i in range(3):
        np.testing.assert_array_equal(np.sort(bgd[i].ravel()), np.sort(x[i, ..., :3].ravel()))
    np.testing.assert_array_equal(bgd[1], bgd[0] * 10)  # the same positions moved in every image
    np.testing.assert_array_equal(bgd[2], bgd[0])
    assert not np.array_equal(bgd[0], colour)
    assert not np.array_equal(composite(x).numpy(), bgd)  # a new permutation on every call
    # An image that is flat on its own, in a batch that is not, is laid over itself.
    x[1, ..., :3] = 0.7
    np.testing.assert_allclose(composite(x).numpy()[1], 0.7)
    # The same trace takes the noise branch for a batch that is blank as a whole.
    noise = composite(np.zeros_like(x)).numpy()
    assert (noise >= 0).all() and (noise < 1).all() and len(np.unique(noise)) > 100
    assert composite.experimental_get_tracing_count() == 1


def test_add_alpha_blending():
    x = image_batch((2, 4, 4, 4), seed=9).numpy()
    colour = x[..., :3]
    x[..., 3] = 1.0
    np.testing.assert_allclose(ka.add_alpha(COLOUR, ALPHA)(x), colour, rtol=1e-6)
    x[..., 3] = 7.0  # clipped to 1
    np.testing.assert_allclose(ka.add_alpha(COLOUR, ALPHA)(x), colour, rtol=1e-6)
    x[..., 3] = -3.0  # clipped to 0: the background alone, the colour values moved around
    out = ka.add_alpha(COLOUR, ALPHA)(x).numpy()
    np.testing.assert_allclose(np.sort(out[0].ravel()), np.sort(colour[0].ravel()), rtol=1e-6)
    x[..., 3] = 0.0  # through a sigmoid: half colour, half background
    out = ka.add_alpha(COLOUR, ALPHA, sigmoid=True)(x).numpy()
    np.testing.assert_allclose(np.sort((2 * out - colour)[0].ravel()), np.sort(colour[0].ravel()), rtol=1e-5)


def test_add_alpha_gradient_skips_the_background():
    x = tf.Variable(image_batch((2, 4, 4, 4), seed=1, low=0.2, high=0.8))
    with tf.GradientTape() as tape:
        out = ka.add_alpha(COLOUR, ALPHA)(x)
        total = tf.reduce_sum(out)
    grad = tape.gradient(total, x).numpy()
    # Colour weighs by alpha only; alpha by colour minus background.
    np.testing.assert_allclose(grad[..., :3], np.repeat(x.numpy()[..., 3:], 3, axis=-1), rtol=1e-6)
    assert np.abs(grad[..., 3]).sum() > 0


def test_add_alpha_failures():
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        ka.add_alpha(COLOUR, np.s_[..., 4:])(tf.zeros((1, 4, 4, 3)) + tf.range(3, dtype=tf.float32))
    with pytest.raises((TypeError, ValueError)):
        ka.add_alpha(COLOUR, ALPHA)(tf.cast(image_batch(), tf.float64))


# ---- enhancement, rank equalisation, centre mask ----


def ranks_of(a):
    """Rank map of a (B, H, W, C) batch per image and channel, divisor H * W."""
    b, h, w, c = a.shape
    out = np.empty_like(a, dtype=np.float32)
    for i, k in itertools.product(range(b), range(c)):
        flat = a[i, :, :, k].ravel()
        out[i, :, :, k] = (np.argsort(np.argsort(flat, kind="stable"), kind="stable") / (h * w)).reshape(h, w)
    return out


def minmax_each(a):
    return np.stack([(v - v.min()) / (v.max() - v.min() + 1e-8) for v in a])


def distinct_batch(shape, seed=0):
    return tf.constant(rng(seed).permutation(int(np.prod(shape))).reshape(shape).astype(np.float32) / 10)


def test_enhance_with_defaults_treats_the_colour_part():
    x = distinct_batch((2, 4, 5, 4))
    out = ka.enhance(COLOUR, ALPHA, 3)(x).numpy()
    assert out.shape == (2, 4, 5, 4)
    colour = x.numpy()[..., :3]
    np.testing.assert_allclose(out[..., :3], 0.5 * ranks_of(colour) + 0.5 * minmax_each(colour), atol=1e-6)
    np.testing.assert_array_equal(out[..., 3:], x.numpy()[..., 3:])


@pytest.mark.parametrize(
    "omit_alpha, alpha_only, treated",
    [
        (False, True, "alpha"),
        (False, False, "whole"),
        (True, True, "colour"),
    ],
)
def test_enhance_parts(omit_alpha, alpha_only, treated):
    x = distinct_batch((2, 3, 3, 4), seed=1).numpy()
    out = ka.enhance(COLOUR, ALPHA, -1, equalise=1, omit_alpha=omit_alpha, alpha_only=alpha_only)(x).numpy()
    if treated == "alpha":
        np.testing.assert_array_equal(out[..., :3], x[..., :3])
        np.testing.assert_allclose(out[..., 3:], ranks_of(x[..., 3:]), atol=1e-6)
    elif treated == "whole":
        np.testing.assert_allclose(out, ranks_of(x), atol=1e-6)
    else:
        np.testing.assert_allclose(out[..., :3], ranks_of(x[..., :3]), atol=1e-6)
        np.testing.assert_array_equal(out[..., 3:], x[..., 3:])


def test_enhance_without_alpha_treats_the_whole_batch():
    x = distinct_batch((1, 3, 4, 3), seed=2).numpy()
    out = ka.enhance(COLOUR, np.s_[..., 3:], 3, equalise=0.25)(x).numpy()
    np.testing.assert_allclose(out, 0.25 * ranks_of(x) + 0.75 * minmax_each(x), atol=1e-6)


def test_enhance_equalise_zero_and_gradients():
    x = tf.Variable(image_batch((1, 3, 3, 4)))
    with tf.GradientTape(persistent=True) as tape:
        same = ka.enhance(COLOUR, ALPHA, 3, equalise=0)(x * 2.0)
        changed = ka.enhance(COLOUR, ALPHA, 3)(x * 2.0)
        same_total, changed_total = tf.reduce_sum(same), tf.reduce_sum(changed)
    np.testing.assert_array_equal(same, x.numpy() * 2)
    np.testing.assert_array_equal(tape.gradient(same_total, x), np.full(x.shape, 2.0))
    assert tape.gradient(changed_total, x) is None


def test_enhance_of_a_constant_batch_stays_finite():
    out = ka.enhance(COLOUR, ALPHA, 3)(tf.fill([2, 3, 3, 4], 5.0)).numpy()
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out[..., :3], 0.5 * ranks_of(np.full((2, 3, 3, 3), 5.0, np.float32)), atol=1e-6)


def test_equalise_channels():
    x = tf.constant([[[[4.0], [1.0]], [[3.0], [2.0]]]])
    np.testing.assert_array_equal(ka.equalise_channels(x)[0, :, :, 0], [[0.75, 0.0], [0.5, 0.25]])
    batch = np.stack([rng(3).uniform(lo, hi, size=(2, 4, 4)) for lo, hi in [(0, 1), (10, 50), (-9, -8)]], -1)
    out = ka.equalise_channels(batch.astype(np.float32)).numpy()
    assert out.dtype == np.float32 and out.shape == batch.shape
    for i, k in itertools.product(range(2), range(3)):
        np.testing.assert_allclose(np.sort(out[i, ..., k].ravel()), np.arange(16) / 16)
    changed = batch.copy()
    changed[..., 1] = rng(4).uniform(size=(2, 4, 4))
    new = ka.equalise_channels(changed.astype(np.float32)).numpy()
    np.testing.assert_array_equal(new[..., [0, 2]], out[..., [0, 2]])
    ties = ka.equalise_channels(tf.fill([1, 2, 3, 1], 2.0)).numpy()
    np.testing.assert_allclose(np.sort(ties.ravel()), np.arange(6) / 6)
    v = tf.Variable(batch.astype(np.float32))
    with tf.GradientTape() as tape:
        y = tf.reduce_sum(ka.equalise_channels(v))
    assert tape.gradient(y, v) is None
    with pytest.raises(ValueError, match="expected 4"):
        ka.equalise_channels(tf.zeros((4, 4, 3)))


@pytest.mark.parametrize(
    "size, want",
    [
        (
            (5, 5),
            [[0, 0, 0, 0, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0, 0, 0, 0]],
        ),
        ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
        ((1, 1), [[0]]),
        ((2, 2), [[0, 0], [0, 0]]),
        ((2, 4), [[0, 1, 1, 0], [0, 1, 1, 0]]),
        ((4, 2), [[0, 0], [1, 1], [1, 1], [0, 0]]),
    ],
)
def test_get_mask(size, want):
    mask = ka.get_mask(*size).numpy()
    assert mask.dtype == np.float32 and mask.shape == size
    np.testing.assert_allclose(mask, want, atol=1e-6)
    np.testing.assert_array_equal(ka.get_mask(height=size[0], width=size[1]), mask)
