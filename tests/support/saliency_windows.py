"""Helpers of the saliency tests that read which windows a model saw and what they were credited.

Framework-neutral: images and batches are channels-first arrays (numpy arrays, or host tensors numpy can
read); nothing here imports a framework.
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
    image = np.asarray(image)[0]
    levels, current = [], []
    for item in (item for batch in batches for item in np.asarray(batch)):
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


def window_cells(x, y, n):
    """The cells (x1, y1, x2, y2) of the window starting at cell (x, y) of n per side: columns x1 .. x2 - 1,
    rows y1 .. y2 - 1."""
    return max(0, x), max(0, y), min(x + 2, n), min(y + 2, n)


def window_block(x, y, n, height, width):
    """The pixel block (row0, row1, col0, col1) of the window starting at cell (x, y) of n per side."""
    x1, y1, x2, y2 = window_cells(x, y, n)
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


def grid(height, width, max_depth):
    """The grid rule: the base cell count and the number of levels, from the shorter image side (-1, or
    more levels than that side allows, gives as many as it allows)."""
    dim = min(width, height)
    num_cells = int(max(np.ceil(np.log2(dim)), 1) / 2)
    base_max_depth = int(np.log2(dim / num_cells)) - 1
    if max_depth == -1 or max_depth > base_max_depth:
        max_depth = base_max_depth
    return num_cells, max_depth


def blur_window(shape):
    """The blur substrate's window: odd, about the square root of the largest extent of the batch."""
    k_size = int(np.sqrt(max(shape)))
    return k_size + 1 if k_size % 2 == 0 else k_size


# ---- the analytic case: a model whose drops and credits are known in closed form ----


def corner_aligned(cells, length):
    """Linear upsampling of a row of cells to `length` pixels, corners aligned (torch's align_corners)."""
    return np.interp(np.arange(length), np.linspace(0, length - 1, len(cells)), cells)


def half_pixel(cells, length):
    """Linear resize of a row of cells to `length` pixels, half-pixel centres (tf.image.resize)."""
    n = len(cells)
    return np.interp((np.arange(length) + 0.5) * n / length - 0.5, np.arange(n), cells)


def footprint(x, y, n, height, width, upsample):
    """A window's footprint: its cell mask upsampled along each axis by `upsample`, a tent sum per axis."""

    def profile(start, length):
        cells = np.zeros(n)
        cells[max(0, start) : min(start + 2, n)] = 1.0
        return upsample(cells, length)

    return np.outer(profile(y, height), profile(x, width))


def analytic_case():
    """Two logits, each a weighted mean of its own region of a 20 x 20 image, and a third over all of it:
    two levels, of 4 and 8 cells. Returns (size, image, weights)."""
    rng = np.random.default_rng(5)
    size = 20
    image = rng.uniform(0.5, 1.5, (size, size))
    weights = np.zeros((3, size, size))
    weights[0, 2:9, 3:12] = rng.uniform(0.5, 2.0, (7, 9))
    weights[1, 11:19, 12:18] = rng.uniform(0.5, 2.0, (8, 6))
    weights[2] = 1.0
    return size, image, weights


def analytic_levels(weights, image, threshold_mode, upsample, ddof):
    """What the routine must give on the analytic case with a black substrate, computed window by window:
    the level-1 credits (2, size, size), the windows kept at level 2 (in walk order) and the final maps.
    `upsample` is the framework's footprint interpolation, `ddof` its variance's."""
    size = image.shape[0]

    def fp(wx, wy, n):
        return footprint(wx, wy, n, size, size, upsample)

    # Level 1: every window, its drop credited over its footprint.
    credit1 = np.zeros((2, size, size))
    for wx, wy in all_windows(4):
        credit1 += region_drops(weights[:2], image, window_block(wx, wy, 4, size, size))[:, None, None] * fp(wx, wy, 4)
    # Level 2: thresholds from the level-1 saliency, windows scored by their footprints.
    if threshold_mode == "mean":
        threshold = credit1.mean(axis=(1, 2))
    else:
        threshold = credit1.min(axis=(1, 2)) + (credit1.max(axis=(1, 2)) - credit1.min(axis=(1, 2))) / 2
    selected, masks = [], []
    for wx, wy in all_windows(8):
        peaks = (fp(wx, wy, 8) * credit1).max(axis=(1, 2))
        if threshold_mode == "var":
            class_mask = np.repeat(-np.var(peaks, ddof=ddof) >= -np.var(threshold, ddof=ddof), 2)
        else:
            class_mask = np.maximum(peaks, 0) >= threshold
        if class_mask.any():
            selected.append((wx, wy))
            masks.append(class_mask)
    # Only the classes that reached their threshold are credited.
    credit2 = np.zeros((2, size, size))
    for (wx, wy), class_mask in zip(selected, masks, strict=True):
        drops = region_drops(weights[:2], image, window_block(wx, wy, 8, size, size)) * class_mask
        credit2 += drops[:, None, None] * fp(wx, wy, 8)
    final = np.stack([scaled((1 + a) * (1 + b)) for a, b in zip(credit1, credit2, strict=True)])
    return credit1, selected, final
