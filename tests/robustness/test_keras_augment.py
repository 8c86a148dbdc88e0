"""lumvex.vision.keras_augment under hostile arguments, in child interpreters that import TensorFlow.

Every public callable and every closure a factory returns is called with values of the wrong
type, objects that lie about themselves or raise when used, odd tensors (0-d, empty, wrong rank,
NaN, integer, string, ragged) and odd index objects. Each call must end in a result or an ordinary
Python exception: never a crash, never SystemError, never a C++ text.
"""
import pytest

from robustness.harness import Case, check_table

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
BigEq = big_eq_array()


class AppendsOnce:
    \"\"\"A transform that adds three more transforms to the list it runs in, once.\"\"\"

    def __init__(self, transforms):
        self.transforms = transforms

    def __call__(self, x):
        if len(self.transforms) < 4:
            self.transforms.extend([ka.sigmoid, ka.normalise, ka.normalise_each])
        return x


class Clears:
    \"\"\"A transform that empties the list it runs in.\"\"\"

    def __init__(self, transforms):
        self.transforms = transforms

    def __call__(self, x):
        self.transforms.clear()
        return x


class TensorEq:
    \"\"\"A level name whose == answers a tensor.\"\"\"

    def __eq__(self, other):
        return tf.constant([True, False])

    __hash__ = object.__hash__
"""

# Values for tensor parameters (image batches and other tensors).
TENSORS = {
    "None": "None",
    "text": "'abc'",
    "surrogate": "SURROGATE",
    "huge int": "HUGE",
    "nan": "NAN",
    "empty list": "[]",
    "deep list": "deep_list(20_000)",
    "lying len": "LyingLen([1.0, 2.0])",
    "raising iter": "RaisingIter([1.0])",
    "object array": "np.array([object()], dtype=object)",
    "big-eq array": "np.zeros((2, 2)).view(BigEq)",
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

# Values for numeric parameters (sizes, sigma, strengths, slope, axis).
SCALARS = {
    "None": "None",
    "text": "'abc'",
    "surrogate": "SURROGATE",
    "huge": "HUGE",
    "minus huge": "-HUGE",
    "2**63": "2**63",
    "negative": "-7",
    "zero": "0",
    "nan": "NAN",
    "inf": "float('inf')",
    "lying index huge": "LyingIndex(HUGE)",
    "lying index raises": "LyingIndex(RuntimeError('index refused'))",
    "lying float nan": "LyingFloat(NAN)",
    "lying float raises": "LyingFloat(ValueError('float refused'))",
    "raising eq": "RaisingEq()",
    "raising bool": "RaisingBool()",
    "0-d tensor": "tf.constant(2.0)",
    "0-d int tensor": "tf.constant(3)",
    "1-d tensor": "tf.constant([1.0, 2.0])",
    "complex": "1j",
    "empty list": "[]",
}

# Values for channel selections.
SLICES = {
    "None": "None",
    "text": "'abc'",
    "huge": "HUGE",
    "tuple of huge": "(Ellipsis, HUGE)",
    "lying index": "(Ellipsis, LyingIndex(RuntimeError('index refused')))",
    "raising eq": "RaisingEq()",
    "zero step": "np.s_[..., ::0]",
    "deep tuple": "deep_list(20_000)",
    "big-eq array": "np.zeros((2, 2)).view(BigEq)",
    "empty": "np.s_[..., 4:]",
    "a function": "len",
}

# Values for flags, whose truth is all that counts.
FLAGS = {
    "raising bool": "RaisingBool()",
    "big-eq array": "np.zeros((2, 2)).view(BigEq)",
    "tensor": "tf.constant([True, False])",
    "nan": "NAN",
}

TEMPLATES = {
    "blur": [
        ("gaussian_kernel size", "ka.gaussian_kernel({}, 1.0)", SCALARS),
        ("gaussian_kernel sigma", "ka.gaussian_kernel(3, {})", SCALARS),
        ("blur x", "ka.blur({})", TENSORS),
        ("blur ks", "ka.blur(img, ks={})", SCALARS),
        ("blur sigma", "ka.blur(img, 3, {})", SCALARS),
    ],
    "scaling": [
        ("sigmoid x", "ka.sigmoid({})", TENSORS),
        ("p_sigmoid x", "ka.p_sigmoid({})", TENSORS),
        ("p_sigmoid c", "ka.p_sigmoid(img, {})", SCALARS),
        ("normalise x", "ka.normalise({})", TENSORS),
        ("normalise_each x", "ka.normalise_each({})", TENSORS),
        ("img_normalise mean", "ka.img_normalise({})(img3)", SCALARS),
        ("img_normalise std", "ka.img_normalise(std={})(img3)", SCALARS),
        ("img_normalise x", "ka.img_normalise()({})", TENSORS),
        ("compose transforms", "ka.compose({})(img)", SCALARS),
        ("compose x", "ka.compose([ka.sigmoid, ka.normalise])({})", TENSORS),
    ],
    "augment": [
        ("random_crop height", "ka.random_crop({}, 8)(img)", SCALARS),
        ("random_crop scale_min", "ka.random_crop(8, 8, {})(img)", SCALARS),
        ("random_crop scale_max", "ka.random_crop(8, 8, 0.5, {})(img)", SCALARS),
        ("random_crop x", "ka.random_crop(4, 4)({})", TENSORS),
        ("roll height", "ka.roll({}, 8)(img)", SCALARS),
        ("roll translate", "ka.roll(8, 8, {})(img)", SCALARS),
        ("roll x", "ka.roll(8, 8)({})", TENSORS),
        ("random_transform rotation", "ka.random_transform(8, 8, rotation={})(img)", SCALARS),
        ("random_transform translate", "ka.random_transform(8, 8, translate={})(img)", SCALARS),
        ("random_transform scale", "ka.random_transform(8, 8, scale={})(img)", SCALARS),
        ("random_transform x", "ka.random_transform(8, 8, 0.1, 0.1, 0.1)({})", TENSORS),
    ],
    "lists and alpha": [
        ("get_transforms transf", "ka.get_transforms({}, 8, 8, C, A)", SCALARS),
        ("get_transforms roll height", "ka.compose(ka.get_transforms('roll', {}, 8, C, A))(img)", SCALARS),
        ("get_transforms crop width", "ka.compose(ka.get_transforms('random_crop', 8, {}, C, A))(img)", SCALARS),
        ("get_transforms alpha", "ka.get_transforms('s', 8, 8, C, A, alpha={})", FLAGS),
        ("get_transforms channel_slice", "ka.compose(ka.get_transforms('s', 8, 8, {}, A, alpha=True))(img)", SLICES),
        ("add_alpha channel_slice", "ka.add_alpha({}, A)(img)", SLICES),
        ("add_alpha alpha_slice", "ka.add_alpha(C, {})(img)", SLICES),
        ("add_alpha sigmoid", "ka.add_alpha(C, A, {})(img)", FLAGS),
        ("add_alpha x", "ka.add_alpha(C, A)({})", TENSORS),
    ],
    "contrast": [
        ("enhance channel_slice", "ka.enhance({}, A, 3)(img)", SLICES),
        ("enhance alpha_slice", "ka.enhance(C, {}, 3)(img)", SLICES),
        ("enhance channel", "ka.enhance(C, A, {})(img)", SCALARS),
        ("enhance equalise", "ka.enhance(C, A, 3, equalise={})(img)", SCALARS),
        ("enhance omit_alpha", "ka.enhance(C, A, 3, omit_alpha={})(img)", FLAGS),
        ("enhance alpha_only", "ka.enhance(C, A, 3, omit_alpha=False, alpha_only={})(img)", FLAGS),
        ("enhance x", "ka.enhance(C, A, 3)({})", TENSORS),
        ("equalise_channels image_batch", "ka.equalise_channels({})", TENSORS),
        ("get_mask height", "ka.get_mask({}, 4)", SCALARS),
        ("get_mask width", "ka.get_mask(4, {})", SCALARS),
    ],
}

SPECIAL = [
    Case("compose: a transform that extends its own list", "t = []\nt.append(AppendsOnce(t))\nka.compose(t)(img)",
         returns="ok", check="assert len(t) == 4"),
    Case("compose: a transform that empties its own list", "t = []\nt.append(Clears(t))\nt.append(ka.sigmoid)\n"
         "out = ka.compose(t)(img)", returns="ok", check="assert t == [] and out is img"),
    Case("compose: a transform returning None feeds None on", "ka.compose([lambda x: None, ka.sigmoid])(img)"),
    Case("compose: a generator is used up by the first call",
         "f = ka.compose(g for g in [ka.sigmoid])\nf(img)\nout = f(img)", returns="ok", check="assert out is img"),
    Case("compose: a shrinking list", "ka.compose(ShrinkingList([ka.sigmoid, ka.normalise]))(img)", returns="ok"),
    Case("compose: a list whose len lies", "ka.compose(LyingLen([ka.sigmoid], claimed=10**9))(img)", returns="ok"),
    Case("compose: a chain of 50,000 closures is freed", "f = ka.compose([])\nfor _ in range(50_000): "
         "f = ka.compose([f])\ndel f", returns="ok"),
    Case("get_transforms: a name whose == answers a tensor", "ka.get_transforms(TensorEq(), 8, 8, C, A)"),
    Case("get_transforms: a name whose == answers a big array", "ka.get_transforms(np.zeros(3).view(BigEq), 8, 8, C, A)"),
    Case("get_transforms: tensor sizes", "ka.compose(ka.get_transforms('random_crop', tf.constant(5), 6, C, A))(img)",
         returns="ok"),
    Case("closures: a dict batch", "ka.roll(8, 8)({'x': img})"),
    Case("closures: a batch of unknown length", "ka.add_alpha(C, A).get_concrete_function("
         "tf.TensorSpec([None, 8, 8, 4], tf.float32))"),
    Case("closures: a batch of unknown rank", "ka.enhance(C, A, 3).get_concrete_function(tf.TensorSpec(None, tf.float32))"),
    Case("normalise_each: unknown rank", "ka.normalise_each.get_concrete_function(tf.TensorSpec(None, tf.float32))"),
    Case("blur: unknown sizes", "ka.blur.get_concrete_function(tf.TensorSpec([None] * 4, tf.float32))", returns="ok"),
    Case("equalise_channels: unknown sizes inside a graph", "tf.function(ka.equalise_channels)"
         ".get_concrete_function(tf.TensorSpec([None, 4, 4, 3], tf.float32))"),
    Case("equalise_channels: a shape that lies", "class S:\n    shape = LyingLen([1, 2, 2, 1], claimed=4)\n"
         "ka.equalise_channels(S())"),
    Case("a closure in a cycle with its captured slice is collected",
         "holder = []\nf = ka.add_alpha(holder, A)\nholder.append(f)\nr = weakref.ref(f.python_function)\n"
         "del f, holder\ngc.collect()", returns="ok", check="assert r() is None"),
    Case("a traced closure in a cycle with its captured flag is collected",
         "holder = []\ng = ka.add_alpha(C, A, holder)\nholder.append(g)\ng(img)\n"
         "r = weakref.ref(g.python_function)\ndel g, holder\ngc.collect()", returns="ok", check="assert r() is None"),
    Case("factory called with too many arguments", "ka.roll(8, 8, 0.2, 1)", raises=("TypeError",)),
    Case("closure called with no argument", "ka.roll(8, 8)()", raises=("TypeError",)),
    Case("graph function with an unknown keyword", "ka.blur(img, kernel=3)", raises=("TypeError",)),
    Case("graph function with a surrogate keyword", "ka.normalise(**{SURROGATE: img})", raises=("TypeError",)),
    Case("closure with a non-text keyword", "ka.compose([])(**{1: img})", raises=("TypeError",)),
]


def table(group):
    cases = []
    for label, template, values in TEMPLATES[group]:
        for name, expr in values.items():
            cases.append(Case("%s: %s" % (label, name), template.format(expr)))
    return cases


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, table(group))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
