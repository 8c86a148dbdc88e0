# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Per-class saliency maps of a Keras classifier by hierarchical perturbation."""


from typing import Any, Callable, Sequence

import keras
import numpy
import tensorflow
from tqdm.std import tqdm as tqdm

from lumvex.common_utils.run_recorder import Logger as Logger
from lumvex.vision.keras_augment import blur as blur
from lumvex.vision.keras_augment import normalise_each as normalise_each

def normalise(x):
    """Scales a tensor to start at 0, dividing by its range (at least 1e-4).

    Args:
        x (tf.Tensor): The tensor, treated as one set of numbers.

    Returns:
        tf.Tensor: (x - min) / max(max - min, 1e-4), same shape.
    """

def hierarchical_perturbation(config: Any, model: keras.Model, target_mask: numpy.ndarray | tensorflow.Tensor | tensorflow.Variable | Sequence[Sequence[float]], input: numpy.ndarray | tensorflow.Tensor, post_processing: Sequence[Callable[..., Any]] | None = ..., type: str = ..., base_classes: Sequence[int] | None = ..., substrate: str | numpy.ndarray | tensorflow.Tensor | tensorflow.Variable | Sequence[Sequence[Sequence[Sequence[float]]]] = ..., threshold_mode: str = ..., interp_mode: str = ..., max_depth: int = ..., logger: Logger | None = ...) -> tuple[numpy.ndarray, numpy.ndarray, Logger]:
    """Computes one saliency map per target class of an image by hierarchical perturbation.

    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.
    A window is perturbed (replaced by the substrate) only where, for at least one target class, the
    saliency gathered so far under it reaches that class's threshold for the level; the drop of each
    target output, clamped at zero, is credited to the window's footprint on that class's map. At the
    end of every level the input is blended with the substrate through each class's normalised map and
    the blended images are logged.

    Args:
        config: The run configuration; `max_steps` and `vision_config.class_list` (the class labels,
            by model output: the run logger names each target by its label) are read from it and the
            whole object is handed to the run logger.
        model (keras.Model): The classifier, mapping a batch of images to logits (batch, K). It is
            marked not trainable. A Keras model is called through a graph function traced once per
            image shape and kept for later calls while the model lives; any other callable is called
            as it is. It gets the images channels second, as they are given: put
            keras.layers.Permute((2, 3, 1)) in front of a model that takes channels-last images.
            The scores of a model built under a mixed-precision policy (16-bit floats) are taken
            as float32.
        target_mask (np.ndarray, tf.Tensor, tf.Variable or nested lists): One row per target, 1 at
            the row's target class, 0 elsewhere.
        input: The image batch holding the one image to explain, channels second:
            (1, channels, H, W), whatever `channel_ix` says.
        post_processing (list, optional): Accepted for interface compatibility; not used.
        type (str, optional): The run type given to the run logger. Defaults to "feature_isolation".
        base_classes (optional): Given to the run logger. Defaults to None.
        substrate (str, np.ndarray, tf.Tensor, tf.Variable or nested lists, optional): "blur",
            "noise", "fade", or an image of the input's shape used as the substrate itself.
            Defaults to "noise".
        threshold_mode (str, optional): "mid-range", "mean" or "var"; any other value gives the
            mid-range threshold, with a warning. Defaults to "mid-range".
        interp_mode (str, optional): The `tf.image.resize` method of the window footprints.
            Defaults to "bilinear".
        max_depth (int, optional): Number of levels, 0 or more; -1, or more than the image allows,
            runs as many levels as the image allows; 0 runs none, with a warning (the maps stay all
            zeros). Defaults to -1.
        logger (Logger, optional): A run logger to reuse; None makes a new one. Defaults to None.

    Returns:
        tuple: The blended images of the last completed level (one per target, channels second), the
        model's logits on them, both as numpy arrays, and the run logger. When no level completes, the
        blend uses all-zero maps (the substrate).
    """
