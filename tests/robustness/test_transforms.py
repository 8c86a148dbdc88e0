"""lumvex.vision.transforms under hostile arguments, in child interpreters.

Every public function and every closure a factory returns is called with values of the wrong type,
objects that lie about themselves or raise when used, odd tensors (0-d, empty, wrong rank, NaN,
integer, half, complex, a dim() or a shape that lies), huge integers, surrogate strings and deep
nesting. Each call must end in a result or an ordinary Python exception: never a crash, never
SystemError, never a C++ text.
"""

import pytest

from robustness.harness import Case, check_table
from robustness.hostile import FLAGS, NUMBERS, SLICES, TORCH_TENSORS, template_cases
from robustness.transform_tables import shared_templates, shared_uses, with_own

SETUP = """
import gc, math, weakref
import numpy as np
import torch
import lumvex.vision.transforms as T
from robustness.hostile import *

x = torch.rand(2, 4, 8, 8)
x3 = x[:, :3]
C, A = np.s_[:, :3], np.s_[:, 3:]


class Changes:
    \"\"\"A translate pair that changes its second entry when the first is read.\"\"\"

    def __init__(self):
        self.values = [0.1, 0.1]

    def __getitem__(self, i):
        if i == 0:
            self.values[1] = 'changed'
        return self.values[i]
"""

TEMPLATES = with_own(
    shared_templates("T", "x", "x3", TORCH_TENSORS, NUMBERS, FLAGS, SLICES),
    {
        "blur": [
            ("blur x", "T.blur({}, 9, 2.0)", TORCH_TENSORS),
            ("blur x, small kernel", "T.blur({})", TORCH_TENSORS),
            ("blur ks", "T.blur(x, ks={})", NUMBERS),
            ("blur sigma", "T.blur(x, 9, {})", NUMBERS),
        ],
        "scaling": [
            ("p_sigmoid k", "T.p_sigmoid(x, {})", NUMBERS),
            ("p_sigmoid x0", "T.p_sigmoid(x, 10, {})", NUMBERS),
        ],
        "augment": [
            ("random_crop width", "T.random_crop(8, {})(x)", NUMBERS),
            ("random_crop scale", "T.random_crop(8, 8, {})(x)", NUMBERS),
            ("random_transform height", "T.random_transform({}, 8, translate=(0.2, 0.2))(x)", NUMBERS),
            ("random_transform degrees", "T.random_transform(8, 8, degrees={})(x)", NUMBERS),
            ("random_transform translate", "T.random_transform(8, 8, translate={})(x)", NUMBERS),
            ("random_transform translate entry", "T.random_transform(8, 8, translate=({}, 0.1))(x)", NUMBERS),
            ("random_transform scale", "T.random_transform(8, 8, scale={})(x)", NUMBERS),
            ("random_transform scale entry", "T.random_transform(8, 8, scale=(0.9, {}))(x)", NUMBERS),
            ("random_transform interpolation", "T.random_transform(8, 8, interpolation={})(x)", NUMBERS),
            ("random_transform x", "T.random_transform(8, 8, 10, (0.1, 0.1), (0.9, 1.1))({})", TORCH_TENSORS),
        ],
    },
)

SPECIAL = shared_uses("T", "x", "torch.tensor") + [
    Case("blur: a kernel wider than the image", "T.blur(x, 10**12 + 1)", raises=("RuntimeError",)),
    Case(
        "blur: a kernel of 2**40 taps on a large image",
        "T.blur(torch.rand(1, 1, 4, 4096), 2**40 + 1)",
        raises=("RuntimeError",),
    ),
    Case("blur: a sigma range drawn from", "T.blur(x, 9, (0.5, 2.0))", returns="ok"),
    Case("blur: a sigma range the wrong way round", "T.blur(x, 9, (2.0, 0.5))", raises=("ValueError",)),
    Case("blur: a one-row image", "T.blur(torch.rand(1, 3, 1, 64), 9)", raises=("RuntimeError",)),
    Case(
        "blur: NaN and infinity in one image",
        "x2 = x.clone()\nx2[0, 0, 0, 0] = NAN\nx2[1, 1, 3, 3] = float('inf')\nout = T.blur(x2, 9)",
        returns="ok",
        check="assert out[0, 0].isnan().any() and not out[0, 1].isnan().any()",
    ),
    Case(
        "blur: a replaced GaussianBlur",
        "T.GaussianBlur = lambda ks, sigma: (lambda img: ('mine', ks))\nout = T.blur(x, 9)",
        returns="ok",
        check="assert out == ('mine', 9)",
    ),
    Case(
        "compose: a transform returning None feeds None on",
        "T.compose([lambda x: None, T.sigmoid])(x)",
        raises=("TypeError",),
    ),
    Case(
        "random_transform: a translate pair that changes as it is read",
        "T.random_transform(8, 8, translate=Changes())(x)",
        raises=("TypeError",),
    ),
    Case(
        "random_transform: every pixel empty after the move",
        "T.random_transform(8, 8, translate=(50.0, 50.0))(x)",
        returns="ok",
    ),
    Case("random_transform: a tensor degrees", "T.random_transform(8, 8, degrees=torch.tensor(5))(x)"),
    Case("roll: a shift past a C integer", "T.roll(HUGE, 8, translate=1.0)(x)", raises=("OverflowError",)),
    Case("random_crop: a size past a C integer", "T.random_crop(2**70, 8)", raises=("OverflowError",)),
    Case(
        "enhance: a batch whose alpha selection raises on its shape", "T.enhance(C, A, 3)(lying_shape_tensor(x, None))"
    ),
    Case(
        "a closure in a cycle with its captured slice is collected",
        "holder = []\nf = T.add_alpha(holder, A)\nholder.append(f)\nr = weakref.ref(f)\ndel f, holder\ngc.collect()",
        returns="ok",
        check="assert r() is None",
    ),
    Case(
        "a closure in a cycle with its captured flag is collected",
        "holder = []\ng = T.enhance(C, A, 3, 0.5, holder)\nholder.append(g)\ng(x)\n"
        "r = weakref.ref(g)\ndel g, holder\ngc.collect()",
        returns="ok",
        check="assert r() is None",
    ),
]


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, template_cases(TEMPLATES[group]))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
