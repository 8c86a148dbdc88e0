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
