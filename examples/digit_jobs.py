"""What both digit jobs share: the digits and their size, the run configuration, the saliency maps of
held-out digits, and the pictures each job writes of its results. No framework is imported here: each job
passes in its framework's routines."""

from pathlib import Path
from types import SimpleNamespace

import numpy as np
from pictures import print_entanglement, save_entanglement_chart, save_montage

DIGITS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
SIZE = 16  # the 8x8 digits are scaled up so that prototypes have room for detail
OUTPUT = Path("vorn_files")


def digit_config(device, verbose, channel_ix, mode):
    """The run configuration of the prototype run (and of the saliency maps): images of SIZE x SIZE with
    their channels on axis `channel_ix`, for the framework `mode` ("pt" or "tf")."""
    user_config = SimpleNamespace(
        device=device,
        verbose=verbose,
        vorn_logging=False,
        vorn_api_key=None,
        vorn_org_slug=None,
        project_name="digits",
        wandb_api_key=None,
        wandb_entity=None,
    )
    vision_config = SimpleNamespace(
        channel_ix=channel_ix,
        alpha_only=False,
        lr=0.05,
        isolation_lr=0.05,
        find_lr_steps=0,
        min_lr=1e-3,
        max_lr=0.5,
        find_lr_windows=5,
        stop_lr_early=False,
        mode=mode,
        use_blur=True,
        input_dim=(SIZE, SIZE),
        blur_max=0.5,
        blur_min=0.05,
        max_steps=100,
        logit_clamp=False,
        always_update=False,
        objective_weight=1.0,
        log_freq=25,
        use_alpha=False,
        target_classes=[[d] for d in range(len(DIGITS))],
        class_list=DIGITS,
        target_class_ix=list(range(len(DIGITS))),
        project_name="digits",
    )
    return SimpleNamespace(
        user_config=user_config,
        vision_config=vision_config,
        class_list=DIGITS,
        device=device,
        max_steps=vision_config.max_steps,
    )


def digit_prototypes(generator, get_transforms, model, config, item_shape, sigmoid, channels, no_alpha):
    """One prototype per digit, by the framework's `generator` and `get_transforms`, from items of
    `item_shape` whose colour channels `channels` select. Returns (images in [0, 1], logits, logger)."""
    n = len(DIGITS)
    target_mask = np.eye(n)
    # The optimised values pass through the framework's sigmoid before the model sees them, so every
    # prototype is an image in [0, 1]; all start dark, like the digits' background.
    start = np.full((n, *item_shape), -2.0, dtype=np.float32)
    transforms = get_transforms("s", SIZE, SIZE, channels, no_alpha)
    return generator(
        config,
        model,
        target_mask,
        start,
        transforms=transforms,
        preprocessing=sigmoid,
        post_processing=[sigmoid],
        channel_slice=channels,
        alpha_slice=no_alpha,
    )


def held_out_saliency(hierarchical_perturbation, model, config, images, labels, test, to_numpy):
    """A saliency map for the first held-out digit (of the positions `test`) of every class, by the
    framework's `hierarchical_perturbation`; `to_numpy` turns an image of the framework into a numpy array.

    Windows of the digit are blacked out ("fade") at ever finer grids; where the model's score for
    the digit's class drops, the map rises. Returns the digits and the digits blended with black
    through their maps; the run logger writes each digit with its map as transparency.
    """
    logger = None
    digits, kept = [], []
    for d in range(len(DIGITS)):
        ix = test[labels[test] == d][0]
        blended, _, logger = hierarchical_perturbation(
            config, model, np.eye(len(DIGITS))[[d]], images[ix : ix + 1], substrate="fade", logger=logger
        )
        digits.append(to_numpy(images[ix]))
        kept.append(to_numpy(blended[0]))
    logger.finish()
    return digits, kept


def show_prototypes(logger, images, prefix=""):
    """Prints the entanglement of a finished prototype run (`logger`) and writes the prototypes `images`
    side by side and its entanglement chart into OUTPUT, under names starting with `prefix`."""
    print_entanglement(logger, DIGITS)
    save_montage(images, OUTPUT / f"{prefix}digit_prototypes.png")
    save_entanglement_chart(OUTPUT / "prototype_prototype_entanglement.json", OUTPUT / f"{prefix}entanglement.png")
    print(f"\nprototypes, entanglement table and chart written to {OUTPUT.resolve()}/")


def show_saliency(digits, kept, prefix=""):
    """Writes the held-out digits (top row) and what their maps keep of them (bottom row) into OUTPUT, under
    a name starting with `prefix`."""
    save_montage(digits + kept, OUTPUT / f"{prefix}digit_saliency.png", columns=len(DIGITS))
    print(f"saliency maps of held-out digits written to {OUTPUT.resolve()}/")
