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

SETUP = """
import gc, math, weakref
import numpy as np
import torch
import lumvex.vision.transforms as T
from robustness.hostile import *

x = torch.rand(2, 4, 8, 8)
x3 = x[:, :3]
C, A = np.s_[:, :3], np.s_[:, 3:]


class AppendsOnce:
    \"\"\"A transform that adds three more transforms to the list it runs in, once.\"\"\"

    def __init__(self, transforms):
        self.transforms = transforms

    def __call__(self, x):
        if len(self.transforms) < 4:
            self.transforms.extend([T.sigmoid, T.normalise, T.normalise_each])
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
        return torch.tensor([True, False])

    __hash__ = object.__hash__


class Changes:
    \"\"\"A translate pair that changes its second entry when the first is read.\"\"\"

    def __init__(self):
        self.values = [0.1, 0.1]

    def __getitem__(self, i):
        if i == 0:
            self.values[1] = 'changed'
        return self.values[i]
"""

TEMPLATES = {
    "blur": [
        ("blur x", "T.blur({}, 9, 2.0)", TORCH_TENSORS),
        ("blur x, small kernel", "T.blur({})", TORCH_TENSORS),
        ("blur ks", "T.blur(x, ks={})", NUMBERS),
        ("blur sigma", "T.blur(x, 9, {})", NUMBERS),
    ],
    "scaling": [
        ("sigmoid x", "T.sigmoid({})", TORCH_TENSORS),
        ("p_sigmoid x", "T.p_sigmoid({})", TORCH_TENSORS),
        ("p_sigmoid k", "T.p_sigmoid(x, {})", NUMBERS),
        ("p_sigmoid x0", "T.p_sigmoid(x, 10, {})", NUMBERS),
        ("normalise x", "T.normalise({})", TORCH_TENSORS),
        ("normalise_each x", "T.normalise_each({})", TORCH_TENSORS),
        ("img_normalise mean", "T.img_normalise({})(x3)", NUMBERS),
        ("img_normalise std", "T.img_normalise(std={})(x3)", NUMBERS),
        ("img_normalise x", "T.img_normalise()({})", TORCH_TENSORS),
        ("compose transforms", "T.compose({})(x)", NUMBERS),
        ("compose x", "T.compose([T.sigmoid, T.normalise])({})", TORCH_TENSORS),
        ("get_mask height", "T.get_mask({}, 4)", NUMBERS),
        ("get_mask width", "T.get_mask(4, {})", NUMBERS),
    ],
    "augment": [
        ("random_crop height", "T.random_crop({}, 8)(x)", NUMBERS),
        ("random_crop width", "T.random_crop(8, {})(x)", NUMBERS),
        ("random_crop scale", "T.random_crop(8, 8, {})(x)", NUMBERS),
        ("random_crop x", "T.random_crop(4, 4)({})", TORCH_TENSORS),
        ("roll height", "T.roll({}, 8)(x)", NUMBERS),
        ("roll translate", "T.roll(8, 8, {})(x)", NUMBERS),
        ("roll x", "T.roll(8, 8)({})", TORCH_TENSORS),
        ("random_transform height", "T.random_transform({}, 8, translate=(0.2, 0.2))(x)", NUMBERS),
        ("random_transform degrees", "T.random_transform(8, 8, degrees={})(x)", NUMBERS),
        ("random_transform translate", "T.random_transform(8, 8, translate={})(x)", NUMBERS),
        ("random_transform translate entry", "T.random_transform(8, 8, translate=({}, 0.1))(x)", NUMBERS),
        ("random_transform scale", "T.random_transform(8, 8, scale={})(x)", NUMBERS),
        ("random_transform scale entry", "T.random_transform(8, 8, scale=(0.9, {}))(x)", NUMBERS),
        ("random_transform interpolation", "T.random_transform(8, 8, interpolation={})(x)", NUMBERS),
        ("random_transform x", "T.random_transform(8, 8, 10, (0.1, 0.1), (0.9, 1.1))({})", TORCH_TENSORS),
    ],
    "lists and alpha": [
        ("get_transforms transf", "T.get_transforms({}, 8, 8, C, A)", NUMBERS),
        ("get_transforms roll height", "T.compose(T.get_transforms('roll', {}, 8, C, A))(x)", NUMBERS),
        ("get_transforms crop width", "T.compose(T.get_transforms('random_crop', 8, {}, C, A))(x)", NUMBERS),
        ("get_transforms alpha", "T.get_transforms('s', 8, 8, C, A, alpha={})", FLAGS),
        ("get_transforms channel_slice", "T.compose(T.get_transforms('s', 8, 8, {}, A, alpha=True))(x)", SLICES),
        ("add_alpha channel_slice", "T.add_alpha({}, A)(x)", SLICES),
        ("add_alpha alpha_slice", "T.add_alpha(C, {})(x)", SLICES),
        ("add_alpha sigmoid", "T.add_alpha(C, A, {})(x)", FLAGS),
        ("add_alpha x", "T.add_alpha(C, A)({})", TORCH_TENSORS),
    ],
    "enhancement": [
        ("enhance channel_slice", "T.enhance({}, A, 3)(x)", SLICES),
        ("enhance alpha_slice", "T.enhance(C, {}, 3)(x)", SLICES),
        ("enhance channel", "T.enhance(C, A, {})(x)", NUMBERS),
        ("enhance equalise", "T.enhance(C, A, 3, equalise={})(x)", NUMBERS),
        ("enhance omit_alpha", "T.enhance(C, A, 3, omit_alpha={})(x)", FLAGS),
        ("enhance alpha_only", "T.enhance(C, A, 3, omit_alpha=False, alpha_only={})(x)", FLAGS),
        ("enhance x", "T.enhance(C, A, 3)({})", TORCH_TENSORS),
        ("equalise_channels image_batch", "T.equalise_channels({})", TORCH_TENSORS),
    ],
}

SPECIAL = [
    Case("blur: a kernel wider than the image", "T.blur(x, 10**12 + 1)", raises=("RuntimeError",)),
    Case("blur: a kernel of 2**40 taps on a large image", "T.blur(torch.rand(1, 1, 4, 4096), 2**40 + 1)",
         raises=("RuntimeError",)),
    Case("blur: a sigma range drawn from", "T.blur(x, 9, (0.5, 2.0))", returns="ok"),
    Case("blur: a sigma range the wrong way round", "T.blur(x, 9, (2.0, 0.5))", raises=("ValueError",)),
    Case("blur: a one-row image", "T.blur(torch.rand(1, 3, 1, 64), 9)", raises=("RuntimeError",)),
    Case("blur: NaN and infinity in one image", "x2 = x.clone()\nx2[0, 0, 0, 0] = NAN\nx2[1, 1, 3, 3] = float('inf')\n"
         "out = T.blur(x2, 9)", returns="ok", check="assert out[0, 0].isnan().any() and not out[0, 1].isnan().any()"),
    Case("blur: a replaced GaussianBlur", "T.GaussianBlur = lambda ks, sigma: (lambda img: ('mine', ks))\n"
         "out = T.blur(x, 9)", returns="ok", check="assert out == ('mine', 9)"),
    Case("compose: a transform that extends its own list", "t = []\nt.append(AppendsOnce(t))\nT.compose(t)(x)",
         returns="ok", check="assert len(t) == 4"),
    Case("compose: a transform that empties its own list", "t = []\nt.append(Clears(t))\nt.append(T.sigmoid)\n"
         "out = T.compose(t)(x)", returns="ok", check="assert t == [] and out is x"),
    Case("compose: a transform returning None feeds None on", "T.compose([lambda x: None, T.sigmoid])(x)",
         raises=("TypeError",)),
    Case("compose: a generator is used up by the first call",
         "f = T.compose(g for g in [T.sigmoid])\nf(x)\nout = f(x)", returns="ok", check="assert out is x"),
    Case("compose: a shrinking list", "T.compose(ShrinkingList([T.sigmoid, T.normalise]))(x)", returns="ok"),
    Case("compose: a list whose len lies", "T.compose(LyingLen([T.sigmoid], claimed=10**9))(x)", returns="ok"),
    Case("get_transforms: a name whose == answers a tensor", "T.get_transforms(TensorEq(), 8, 8, C, A)"),
    Case("get_transforms: a name whose == answers a big array",
         "T.get_transforms(np.zeros(3).view(big_eq_array()), 8, 8, C, A)"),
    Case("get_transforms: tensor sizes", "T.compose(T.get_transforms('random_crop', torch.tensor(5), 6, C, A))(x)",
         returns="ok"),
    Case("random_transform: a translate pair that changes as it is read",
         "T.random_transform(8, 8, translate=Changes())(x)", raises=("TypeError",)),
    Case("random_transform: every pixel empty after the move", "T.random_transform(8, 8, translate=(50.0, 50.0))(x)",
         returns="ok"),
    Case("random_transform: a tensor degrees", "T.random_transform(8, 8, degrees=torch.tensor(5))(x)"),
    Case("roll: a shift past a C integer", "T.roll(HUGE, 8, translate=1.0)(x)", raises=("OverflowError",)),
    Case("random_crop: a size past a C integer", "T.random_crop(2**70, 8)", raises=("OverflowError",)),
    Case("closures: a dict batch", "T.roll(8, 8)({'x': x})"),
    Case("equalise_channels: a shape that lies", "class S:\n    shape = LyingLen([1, 2, 2, 1], claimed=4)\n"
         "T.equalise_channels(S())"),
    Case("enhance: a batch whose alpha selection raises on its shape", "T.enhance(C, A, 3)(lying_shape_tensor(x, None))"),
    Case("a closure in a cycle with its captured slice is collected",
         "holder = []\nf = T.add_alpha(holder, A)\nholder.append(f)\nr = weakref.ref(f)\n"
         "del f, holder\ngc.collect()", returns="ok", check="assert r() is None"),
    Case("a closure in a cycle with its captured flag is collected",
         "holder = []\ng = T.enhance(C, A, 3, 0.5, holder)\nholder.append(g)\ng(x)\n"
         "r = weakref.ref(g)\ndel g, holder\ngc.collect()", returns="ok", check="assert r() is None"),
    Case("factory called with too many arguments", "T.roll(8, 8, 0.2, 1)", raises=("TypeError",)),
    Case("closure called with no argument", "T.roll(8, 8)()", raises=("TypeError",)),
    Case("function with an unknown keyword", "T.blur(x, kernel=3)", raises=("TypeError",)),
    Case("function with a surrogate keyword", "T.normalise(**{SURROGATE: x})", raises=("TypeError",)),
    Case("closure with a non-text keyword", "T.compose([])(**{1: x})", raises=("TypeError",)),
]


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, template_cases(TEMPLATES[group]))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
