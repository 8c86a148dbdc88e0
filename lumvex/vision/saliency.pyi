# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Per-class saliency maps of a PyTorch classifier by hierarchical perturbation."""


from typing import Any, Callable, Sequence

import numpy
import torch as torch
from torchvision.transforms.functional import gaussian_blur as gaussian_blur
from tqdm.std import tqdm as tqdm

from lumvex.common_utils.run_recorder import Logger as Logger
from lumvex.vision.transforms import normalise_each as normalise_each

def hierarchical_perturbation(config: Any, model: torch.nn.Module, target_mask: numpy.ndarray | torch.Tensor, input: numpy.ndarray | torch.Tensor, post_processing: Sequence[Callable[..., Any]] | None = ..., type: str = ..., base_classes: Sequence[int] | None = ..., substrate: str | torch.Tensor = ..., threshold_mode: str = ..., interp_mode: str = ..., max_depth: int = ..., logger: Logger | None = ...) -> tuple[torch.Tensor, torch.Tensor, Logger]:
    """Computes one saliency map per target class of an image by hierarchical perturbation.

    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.
    A window is perturbed (replaced by the substrate) only where, for at least one target class, the
    saliency gathered so far under it reaches that class's threshold for the level; the drop of each
    target output, clamped at zero, is credited to the window's footprint on that class's map. At the
    end of every level the input is blended with the substrate through each class's normalised map and
    the blended images are logged.

    Args:
        config: The run configuration; `device`, `max_steps` and `vision_config.class_list` (the class
            labels, by model output: the run logger names each target by its label) are read from it and
            the whole object is handed to the run logger.
        model (torch.nn.Module): The classifier, mapping (batch, channels, H, W) to logits (batch, K). It
            is moved to the device and switched to inference mode.
        target_mask (np.ndarray or torch.Tensor): One row per target, 1 at the row's target class, 0
            elsewhere.
        input: The image batch holding the one image to explain, (1, channels, H, W).
        post_processing (list, optional): Accepted for interface compatibility; not used.
        type (str, optional): The run type given to the run logger. Defaults to "feature_isolation".
        base_classes (optional): Given to the run logger. Defaults to None.
        substrate (str or torch.Tensor, optional): "blur", "noise", "fade", or an image tensor of
            the input's shape used as the substrate itself. Defaults to "noise".
        threshold_mode (str, optional): "mid-range", "mean" or "var"; any other value gives the
            mid-range threshold, with a warning. Defaults to "mid-range".
        interp_mode (str, optional): Interpolation mode of the window footprints (corner-aligned).
            Defaults to "bilinear".
        max_depth (int, optional): Number of levels, 0 or more; -1, or more than the image allows,
            runs as many levels as the image allows; 0 runs none, with a warning (the maps stay all
            zeros). Defaults to -1.
        logger (Logger, optional): A run logger to reuse; None makes a new one. Defaults to None.

    Returns:
        tuple: The blended images of the last completed level (one per target), the model's logits on
        them, and the run logger. When no level completes, the blend uses all-zero maps (the substrate).
    """

def normalise(x):
    """Scales a tensor to start at 0, dividing by its range (at least 1e-4).

    Args:
        x (torch.Tensor): The tensor, treated as one set of numbers.

    Returns:
        torch.Tensor: (x - min) / max(max - min, 1e-4), same shape.
    """
