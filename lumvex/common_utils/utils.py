"""Label lookup, image normalisation, entanglement and device lookup."""

from collections.abc import Sequence

import numpy as np


def get_labels(target_classes: Sequence[Sequence[int]], class_list: Sequence[str], probs: np.ndarray | None = None):
    """One label per target: its classes' labels joined by " & ".

    With `probs` (targets x classes), each label is followed by the probability
    of the target's classes, making an image caption.
    """
    labels = []
    for row, classes in enumerate(target_classes):
        classes = [int(c) for c in np.ravel(np.asarray(classes))]
        label = " & ".join(str(class_list[c]) for c in classes)
        if probs is not None:
            p = float(np.asarray(probs)[row, classes].sum()) if classes else 0.0
            label = f"{label}: {p:.3f}"
        labels.append(label)
    return labels


def normalise(pixels: np.ndarray) -> np.ndarray:
    """Scales an array to the range 0 to 1 (a constant array becomes zeros)."""
    pixels = np.asarray(pixels, dtype=np.float32)
    low, high = float(pixels.min()), float(pixels.max())
    return (pixels - low) / (high - low + 1e-8)


def calc_entanglement(orig_logits: np.ndarray, logits: np.ndarray) -> np.ndarray:
    """How far each output class moved with each target, relative to the row's largest move.

    Entry [t, k] is the change of logit k between the start and the end of target
    t's optimisation, divided by the largest absolute change in that row.
    """
    change = np.asarray(logits, dtype=np.float64) - np.asarray(orig_logits, dtype=np.float64)
    scale = np.abs(change).max(axis=-1, keepdims=True)
    return change / np.where(scale == 0, 1.0, scale)


def get_device() -> str:
    """The best PyTorch device name here: "cuda", "mps" or "cpu"."""
    import torch

    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"
