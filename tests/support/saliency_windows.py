"""Helpers of the saliency tests that read which windows a model saw and what they were credited.

Framework-neutral: images and batches are channels-first numpy arrays.
"""
import numpy as np


class RecordingLogger:
    """Records how a saliency routine builds, rebinds and feeds its run logger."""

    def __init__(self, *args, **kwargs):
        self.made = (args, kwargs)
        self.updates = []
        self.logs = []

    def update(self, *args, **kwargs):
        self.updates.append((args, kwargs))

    def verbose_log(self, *args, **kwargs):
        self.logs.append((args, kwargs))

    @property
    def steps(self):
        return [(args[0], kwargs["final"]) for args, kwargs in self.logs]


def one_hot(rows, classes):
    return np.eye(classes)[rows]


def windows_seen(batches, image, fill=0.0):
    """Splits the model's inputs into levels: the replaced blocks (row0, row1, col0, col1) of each level, in order.

    A perturbed copy equals the input but for one block holding `fill` (a constant substrate, 0 for
    "fade"); every other image the model sees (the input itself, the blended images) ends a level's sequence.
    """
    image = image[0]
    levels, current = [], []
    for item in (item for batch in batches for item in batch):
        diff = (item != image).any(axis=0)
        rows, cols = np.nonzero(diff.any(axis=1))[0], np.nonzero(diff.any(axis=0))[0]
        if len(rows):
            r0, r1, c0, c1 = int(rows[0]), int(rows[-1]) + 1, int(cols[0]), int(cols[-1]) + 1
            outside = item.copy()
            outside[:, r0:r1, c0:c1] = image[:, r0:r1, c0:c1]
            if (item[:, r0:r1, c0:c1] == fill).all() and np.array_equal(outside, image):
                current.append((r0, r1, c0, c1))
                continue
        if current:
            levels.append(current)
            current = []
    if current:
        levels.append(current)
    return levels


def window_block(x, y, n, height, width):
    """The pixel block (row0, row1, col0, col1) of the window starting at cell (x, y) of n per side."""
    x1, y1, x2, y2 = max(0, x), max(0, y), min(x + 2, n), min(y + 2, n)
    return (y1 * (height // n), y2 * (height // n), x1 * (width // n), x2 * (width // n))


def all_windows(n):
    """Window positions in walk order: x outer, y inner."""
    return [(x, y) for x in range(-1, n) for y in range(-1, n)]


def region_drops(weights, image, block):
    """Drop of each weighted-mean logit when the block is zeroed."""
    r0, r1, c0, c1 = block
    w = weights / weights.sum(axis=(1, 2), keepdims=True)
    return (w[:, r0:r1, c0:c1] * image[r0:r1, c0:c1]).sum(axis=(1, 2))


def scaled(v):
    return (v - v.min()) / (v.max() - v.min() + 1e-8)
