"""lumvex.vision.keras_augment under hostile arguments, in child interpreters that import TensorFlow.

Every public callable and every closure a factory returns is called with values of the wrong
type, objects that lie about themselves or raise when used, odd tensors (0-d, empty, wrong rank,
NaN, integer, string, ragged) and odd index objects. Each call must end in a result or an ordinary
Python exception: never a crash, never SystemError, never a C++ text.
"""

import pytest

from robustness.graph_function_cases import MISTAKEN_THEN_THREAD, REENTERED
from robustness.harness import Case, check_table
from robustness.hostile import PLAIN_TENSORS, flags, numbers, slices, template_cases
from robustness.transform_tables import shared_templates, shared_uses, with_own

SETUP = """
import gc, os, weakref
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import numpy as np
import tensorflow as tf
import lumvex.vision.keras_augment as ka
from robustness.hostile import *

img = tf.random.uniform((2, 8, 8, 4))
img3 = img[..., :3]
C, A = np.s_[..., :3], np.s_[..., 3:]
"""

# Values for tensor parameters (image batches and other tensors).
TENSORS = {
    **PLAIN_TENSORS,
    "0-d": "tf.constant(1.0)",
    "empty batch": "tf.zeros((0, 8, 8, 4))",
    "empty image": "tf.zeros((2, 0, 8, 4))",
    "rank 2": "tf.zeros((8, 8))",
    "rank 5": "tf.zeros((1, 2, 8, 8, 4))",
    "nan batch": "tf.fill([2, 8, 8, 4], NAN)",
    "inf batch": "tf.fill([2, 8, 8, 4], float('inf'))",
    "int batch": "tf.zeros((2, 8, 8, 4), tf.int32)",
    "string tensor": "tf.constant([['a']])",
    "bool batch": "tf.zeros((2, 8, 8, 4), tf.bool)",
    "ragged": "tf.ragged.constant([[1.0], [2.0, 3.0]])",
    "float16 batch": "tf.cast(img, tf.float16)",
    "complex batch": "tf.cast(img, tf.complex64)",
    "variable": "tf.Variable(img)",
    "numpy batch": "img.numpy()",
    "one-pixel batch": "tf.ones((1, 1, 1, 4))",
}
# Values for numeric parameters (sizes, sigma, strengths, slope, axis), flags and channel selections.
SCALARS, FLAGS, SLICES = numbers("tf.constant"), flags("tf.constant"), slices("...")

TEMPLATES = with_own(
    shared_templates("ka", "img", "img3", TENSORS, SCALARS, FLAGS, SLICES),
    {
        "blur": [
            ("gaussian_kernel size", "ka.gaussian_kernel({}, 1.0)", SCALARS),
            ("gaussian_kernel sigma", "ka.gaussian_kernel(3, {})", SCALARS),
            ("blur x", "ka.blur({})", TENSORS),
            ("blur ks", "ka.blur(img, ks={})", SCALARS),
            ("blur sigma", "ka.blur(img, 3, {})", SCALARS),
        ],
        "scaling": [
            ("p_sigmoid c", "ka.p_sigmoid(img, {})", SCALARS),
        ],
        "augment": [
            ("random_crop scale_min", "ka.random_crop(8, 8, {})(img)", SCALARS),
            ("random_crop scale_max", "ka.random_crop(8, 8, 0.5, {})(img)", SCALARS),
            ("random_transform rotation", "ka.random_transform(8, 8, rotation={})(img)", SCALARS),
            ("random_transform translate", "ka.random_transform(8, 8, translate={})(img)", SCALARS),
            ("random_transform scale", "ka.random_transform(8, 8, scale={})(img)", SCALARS),
            ("random_transform x", "ka.random_transform(8, 8, 0.1, 0.1, 0.1)({})", TENSORS),
        ],
    },
)

SPECIAL = shared_uses("ka", "img", "tf.constant") + [
    Case("compose: a transform returning None feeds None on", "ka.compose([lambda x: None, ka.sigmoid])(img)"),
    Case(
        "compose: a chain of 50,000 closures is freed",
        "f = ka.compose([])\nfor _ in range(50_000): f = ka.compose([f])\ndel f",
        returns="ok",
    ),
    Case(
        "pickling: a module-level graph function comes back itself",
        "import pickle\nout = pickle.loads(pickle.dumps(ka.normalise))",
        returns="ok",
        check="assert out is ka.normalise",
    ),
    Case(
        "pickling: a factory's graph function", "import pickle\npickle.dumps(ka.roll(8, 8))", raises=("AttributeError",)
    ),
    Case(
        "pickling: a graph function whose qualified name was replaced",
        "import pickle\nf = ka.roll(8, 8)\nf.__qualname__ = 5\npickle.dumps(f)",
    ),
    Case(
        "pickling: a module-level graph function that is no longer the module's",
        "import pickle\nf = ka.sigmoid\nka.sigmoid = ka.normalise\npickle.dumps(f)",
    ),
    Case(
        "closures: a batch of unknown length",
        "ka.add_alpha(C, A).get_concrete_function(tf.TensorSpec([None, 8, 8, 4], tf.float32))",
    ),
    Case(
        "closures: a batch of unknown rank",
        "ka.enhance(C, A, 3).get_concrete_function(tf.TensorSpec(None, tf.float32))",
    ),
    Case("normalise_each: unknown rank", "ka.normalise_each.get_concrete_function(tf.TensorSpec(None, tf.float32))"),
    Case("blur: unknown sizes", "ka.blur.get_concrete_function(tf.TensorSpec([None] * 4, tf.float32))", returns="ok"),
    Case(
        "equalise_channels: unknown sizes inside a graph",
        "tf.function(ka.equalise_channels).get_concrete_function(tf.TensorSpec([None, 4, 4, 3], tf.float32))",
    ),
    Case(
        "a closure in a cycle with its captured slice is collected",
        "holder = []\nf = ka.add_alpha(holder, A)\nholder.append(f)\nr = weakref.ref(f.python_function)\n"
        "del f, holder\ngc.collect()",
        returns="ok",
        check="assert r() is None",
    ),
    *[
        Case(
            f"{factory}: a closure called with an unknown keyword, then from another thread",
            MISTAKEN_THEN_THREAD % {"make": make, "mistaken": f"f({given}, bogus=1)", "right": f"f({given})"},
            returns="ok",
            timeout=60,
        )
        for factory, make, given in [
            ("random_crop", "ka.random_crop(4, 4)", "img"),
            ("roll", "ka.roll(8, 8)", "img"),
            ("random_transform", "ka.random_transform(8, 8)", "img"),
            ("add_alpha", "ka.add_alpha(C, A)", "img"),
            ("img_normalise", "ka.img_normalise()", "img3"),
            ("enhance", "ka.enhance(C, A, 3)", "img"),
            ("get_transforms", "ka.get_transforms('shift', 8, 8, C, A)[0]", "img"),
        ]
    ],
    Case(
        "blur called again inside its own trace, failing there, then from another thread",
        REENTERED
        % {
            "module": "ka",
            "callee": "gaussian_kernel",
            "inner": "ka.blur(tf.ones((1, 5, 3, 1)), 'no size', 1.0)",
            "outer": "ka.blur(tf.ones((1, 5, 3, 1)), 3, 0.75)",
        },
        returns="ok",
        timeout=60,
    ),
    Case(
        "a traced closure in a cycle with its captured flag is collected",
        "holder = []\ng = ka.add_alpha(C, A, holder)\nholder.append(g)\ng(img)\n"
        "r = weakref.ref(g.python_function)\ndel g, holder\ngc.collect()",
        returns="ok",
        check="assert r() is None",
    ),
]


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, template_cases(TEMPLATES[group]))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
