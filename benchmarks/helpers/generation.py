"""What the two generator benchmarks (bench_generation.py, PyTorch; bench_keras_generation.py, Keras) share:
the run configuration and the target mask. No framework is imported here."""

from types import SimpleNamespace

import numpy as np

from helpers.configs import user_config

LR = 0.05
BLUR_MAX, BLUR_MIN = 0.5, 0.05


def make_config(size, classes, items, steps, verbose, device, channel_ix, mode, use_blur=False):
    """A prototype run of `items` images of size x size over `classes` classes, `steps` steps logged once
    at the end (and, with verbosity 2, numbers every step), on `device`, the channels on axis `channel_ix`,
    for the framework `mode` ("pt" or "tf"); the blur schedule runs with `use_blur`."""
    user = user_config(device, verbose)
    vision = SimpleNamespace(
        channel_ix=channel_ix,
        alpha_only=False,
        lr=LR,
        isolation_lr=LR,
        find_lr_steps=0,
        min_lr=1e-3,
        max_lr=1.0,
        find_lr_windows=4,
        stop_lr_early=False,
        mode=mode,
        use_blur=use_blur,
        input_dim=(size, size),
        blur_max=BLUR_MAX,
        blur_min=BLUR_MIN,
        max_steps=steps,
        logit_clamp=False,
        always_update=False,
        objective_weight=1.0,
        log_freq=steps,
        use_alpha=False,
        target_classes=[[c] for c in range(items)],
        class_list=[f"class {c}" for c in range(classes)],
        target_class_ix=list(range(items)),
        project_name="bench",
    )
    return SimpleNamespace(
        user_config=user, vision_config=vision, class_list=vision.class_list, device=device, max_steps=steps
    )


def targets(items, classes, dtype=None):
    """One target row per item: item c's target is class c."""
    return np.eye(items, classes, dtype=dtype)
