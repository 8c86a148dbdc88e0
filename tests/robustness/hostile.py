"""Hostile values: objects that disagree with themselves, lie about their size, or fail when used.

Imported by the child interpreters of the robustness suite (and usable from tests).
"""

from __future__ import annotations

import math


class LyingLen(list):
    """A list whose len() says `claimed` while it iterates over what it holds."""

    def __init__(self, items=(), claimed=1000):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


class RaisingLen(list):
    def __len__(self):
        raise RuntimeError("len refused")


class RaisingIter(list):
    def __iter__(self):
        raise RuntimeError("iteration refused")


class ShrinkingList(list):
    """A list that empties itself the first time an item is read."""

    def __getitem__(self, i):
        value = super().__getitem__(i)
        self.clear()
        return value


class LyingIndex:
    """An integer-like whose __index__ answers `value` (huge, negative, or a raise)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __int__(self):
        return self.__index__()


class LyingFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("== refused")

    __hash__ = object.__hash__


class RaisingBool:
    def __bool__(self):
        raise RuntimeError("truth refused")


HUGE = 10**30
NAN = math.nan
SURROGATE = "\udc80"


def deep_list(depth=100_000):
    """A list nested `depth` levels deep."""
    x = []
    for _ in range(depth):
        x = [x]
    return x


def big_eq_array():
    """An ndarray subclass whose == answers an array larger than either side."""
    import numpy as np

    class BigEq(np.ndarray):
        def __eq__(self, other):
            return np.ones((64, 64), dtype=bool)

        __hash__ = None

    return BigEq


def lying_dim_tensor(t, dim=7):
    """A torch tensor subclass instance whose dim() and ndim lie."""
    import torch

    class LyingDim(torch.Tensor):
        def dim(self):
            return dim

        @property
        def ndim(self):
            return dim

    return t.as_subclass(LyingDim)


class RaisingStr:
    """An object whose str() raises (its __index__ answers 1, so integer conversions pass)."""

    def __index__(self):
        return 1

    def __str__(self):
        raise RuntimeError("str refused")


class RaisingFormat:
    """An object whose format() raises."""

    def __format__(self, spec):
        raise RuntimeError("format refused")


class Anything:
    """A stand-in for a module or object that takes any attribute and any call (answering None)."""

    def __getattr__(self, name):
        return Anything()

    def __call__(self, *args, **kwargs):
        return None


def lying_shape_tensor(t, shape):
    """A torch tensor subclass instance whose .shape (and size()) answer `shape`, whatever it holds."""
    import torch

    class LyingShape(torch.Tensor):
        @property
        def shape(self):
            return shape

        def size(self, dim=None):
            return shape if dim is None else shape[dim]

    return t.as_subclass(LyingShape)


# Hostile values as source text, for the tables of cases that run in a child interpreter after
# `import numpy as np`, the framework (`import torch`, or `import tensorflow as tf`) and
# `from robustness.hostile import *`. A table both frameworks use is built by one function from the
# framework's own spelling; the PyTorch forms are bound under the plain names.

# For tensor parameters: the values that are no tensor of either framework.
PLAIN_TENSORS = {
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
    "big-eq array": "np.zeros((2, 2)).view(big_eq_array())",
}

# For tensor parameters of PyTorch modules (image batches, logits, masks).
TORCH_TENSORS = {
    **PLAIN_TENSORS,
    "0-d": "torch.tensor(1.0)",
    "empty batch": "torch.zeros(0, 4, 8, 8)",
    "empty image": "torch.zeros(2, 4, 0, 8)",
    "rank 1": "torch.zeros(8)",
    "rank 2": "torch.zeros(8, 8)",
    "rank 5": "torch.zeros(1, 2, 4, 8, 8)",
    "nan batch": "torch.full((2, 4, 8, 8), NAN)",
    "inf batch": "torch.full((2, 4, 8, 8), float('inf'))",
    "int batch": "torch.zeros(2, 4, 8, 8, dtype=torch.int64)",
    "bool batch": "torch.zeros(2, 4, 8, 8, dtype=torch.bool)",
    "half batch": "torch.rand(2, 4, 8, 8).half()",
    "complex batch": "torch.rand(2, 4, 8, 8, dtype=torch.complex64)",
    "channels-last batch": "torch.rand(2, 4, 8, 8).contiguous(memory_format=torch.channels_last)",
    "transposed batch": "torch.rand(2, 4, 8, 8).transpose(2, 3)",
    "batch with grad": "torch.rand(2, 4, 8, 8, requires_grad=True)",
    "dim() says 2": "lying_dim_tensor(torch.rand(2, 4, 8, 8), dim=2)",
    "dim() says 100": "lying_dim_tensor(torch.rand(2, 4, 8, 8), dim=100)",
    "dim() huge": "lying_dim_tensor(torch.rand(2, 4, 8, 8), dim=HUGE)",
    "dim() negative": "lying_dim_tensor(torch.rand(2, 4, 8, 8), dim=-1)",
    "dim() not a number": "lying_dim_tensor(torch.rand(2, 4, 8, 8), dim='four')",
    "shape says 64 items": "lying_shape_tensor(torch.rand(2, 4, 8, 8), (64, 4, 8, 8))",
    "shape says huge": "lying_shape_tensor(torch.rand(2, 4, 8, 8), (HUGE, 4, 8, 8))",
    "shape of three": "lying_shape_tensor(torch.rand(2, 4, 8, 8), (2, 4, 8))",
    "numpy batch": "np.random.rand(2, 4, 8, 8)",
    "one-pixel batch": "torch.ones(1, 4, 1, 1)",
}


def numbers(tensor):
    """For numeric parameters (sizes, fractions, weights, counts); `tensor` is the framework's tensor
    constructor ("torch.tensor", "tf.constant")."""
    return {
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
        "0-d tensor": "%s(2.0)" % tensor,
        "0-d int tensor": "%s(3)" % tensor,
        "1-d tensor": "%s([1.0, 2.0])" % tensor,
        "complex": "1j",
        "empty list": "[]",
    }


def flags(tensor):
    """For flags, whose truth is all that counts."""
    return {
        "raising bool": "RaisingBool()",
        "big-eq array": "np.zeros((2, 2)).view(big_eq_array())",
        "tensor of two": "%s([True, False])" % tensor,
        "nan": "NAN",
    }


def slices(lead):
    """For index values applied to a batch with the subscript operator (channel selections); `lead` is
    what comes before the channel axis: ":" (channels first) or "..." (channels last)."""
    every = "slice(None)" if lead == ":" else "Ellipsis"
    return {
        "None": "None",
        "text": "'abc'",
        "huge": "HUGE",
        "tuple of huge": "(%s, HUGE)" % every,
        "lying index": "(%s, LyingIndex(RuntimeError('index refused')))" % every,
        "lying index huge": "(%s, slice(LyingIndex(HUGE), None))" % every,
        "raising eq": "RaisingEq()",
        "zero step": "np.s_[%s, ::0]" % lead,
        "deep tuple": "deep_list(20_000)",
        "big-eq array": "np.zeros((2, 2)).view(big_eq_array())",
        "empty": "np.s_[%s, 4:]" % lead,
        "a function": "len",
    }


NUMBERS = numbers("torch.tensor")
FLAGS = flags("torch.tensor")
SLICES = slices(":")


def template_cases(rows, before=""):
    """Cases from rows (label, template, values): one case per value, its source text put in the
    template's {} after `before` (a set-up line of the table, say)."""
    from robustness.harness import Case

    return [
        Case("%s: %s" % (label, name), before + template.format(expr))
        for label, template, values in rows
        for name, expr in values.items()
    ]


class AppendsOnce:
    """A transform that adds `more` to the list it runs in, once (while the list holds less than itself
    and `more`)."""

    def __init__(self, transforms, more):
        self.transforms = transforms
        self.more = list(more)

    def __call__(self, x):
        if len(self.transforms) < 1 + len(self.more):
            self.transforms.extend(self.more)
        return x


class Clears:
    """A transform that empties the list it runs in."""

    def __init__(self, transforms):
        self.transforms = transforms

    def __call__(self, x):
        self.transforms.clear()
        return x


class EqAnswers:
    """An object whose == answers `answer` (a tensor of two truths, say), whatever it is compared with."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer

    __hash__ = object.__hash__


def lying_pil_image(size=None, bands=None):
    """A PIL image whose `size` and `getbands()` answer `size` and `bands` (a value, or an exception they
    raise) instead of its own; PIL is imported only here."""
    from PIL import Image

    def answer(value, own):
        if isinstance(value, BaseException):
            raise value
        return own if value is None else value

    class Lying(Image.Image):
        @property
        def size(self):
            return answer(size, (8, 8))

        def getbands(self):
            return answer(bands, ("R", "G", "B"))

    return Lying()


# PIL images, refused by every routine that takes an image batch (ValueError), what they say of themselves
# wrong or not at all. Each is the source of an expression, for tables whose set-up imports this module.
PIL_IMAGES = {
    "a PIL image": "__import__('PIL.Image').Image.new('RGB', (8, 8))",
    "a grey PIL image": "__import__('PIL.Image').Image.new('L', (8, 8))",
    "an RGBA PIL image": "__import__('PIL.Image').Image.new('RGBA', (8, 8))",
    "an empty PIL image": "__import__('PIL.Image').Image.new('RGB', (0, 0))",
    "a PIL image whose size is huge and negative": "lying_pil_image(size=(HUGE, -1))",
    "a PIL image whose size is no pair": "lying_pil_image(size=5)",
    "a PIL image whose size raises": "lying_pil_image(size=RuntimeError('size refused'))",
    "a PIL image whose bands raise": "lying_pil_image(bands=RuntimeError('bands refused'))",
    "a PIL image of no bands": "lying_pil_image(bands=())",
}
