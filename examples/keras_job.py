"""The Keras digits job: class prototypes and saliency maps of a small Keras classifier.

The main job's work on a Keras model: trains a small CNN on the handwritten digits data set
that scikit-learn ships (nothing is downloaded), then optimises one image per digit until the
model takes it for that digit: the class prototypes. Then, for one held-out digit of every class,
it computes a saliency map by hierarchical perturbation: which parts of the digit the model's
score for its class rests on. Everything is written into vorn_files/ under the working directory:

    prototype_<step>_<item>_<digit>.png     the best image of every digit at the logged steps
    prototype_prototype_entanglement.json   the entanglement table: every digit's prototype
                                            against every output class
    keras_entanglement.png                  that table drawn as the entanglement chart and matrix
    keras_digit_prototypes.png              the final prototypes side by side
    feature_isolation_<step>_0_<digit>.png  a held-out digit with its saliency map as transparency,
                                            at the logged levels
    keras_digit_saliency.png                the held-out digits (top row) and each digit kept only
                                            where its map is high (bottom row)

Run it with `scripts/dev python examples/keras_job.py`, or `python examples/keras_job.py` where
lumvex is installed with TensorFlow.
"""
import os
import sys
from pathlib import Path
from types import SimpleNamespace

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

from lumvex.vision.keras_attribution import hierarchical_perturbation  # noqa: E402
from lumvex.vision.keras_augment import get_transforms  # noqa: E402
from lumvex.vision.keras_synthesis import generator  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the examples' shared pictures
from pictures import print_entanglement, save_entanglement_chart, save_montage  # noqa: E402

DIGITS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
SIZE = 16  # the 8x8 digits are scaled up so that prototypes have room for detail
CHANNELS = np.s_[..., :1]  # one grey channel, last
NO_ALPHA = np.s_[..., 1:]  # and no alpha channel
OUTPUT = Path("vorn_files")


def digit_net():
    return keras.Sequential([
        keras.Input((SIZE, SIZE, 1)),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu"), keras.layers.MaxPooling2D(),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu"), keras.layers.MaxPooling2D(),
        keras.layers.Flatten(), keras.layers.Dense(len(DIGITS)),
    ])


def digit_images():
    """The digits as (N, SIZE, SIZE, 1) images in [0, 1], and their labels."""
    digits = load_digits()
    images = digits.images[..., None].astype(np.float32) / 16
    images = tf.image.resize(images, (SIZE, SIZE), method="bilinear").numpy()
    return images, digits.target


def split_digits(seed=0):
    """The digits, their labels, and the positions of the training and held-out digits."""
    images, labels = digit_images()
    order = np.random.default_rng(seed).permutation(len(images))
    return images, labels, order[300:], order[:300]


def train_digits_model(seed=0, epochs=12, batch_size=64):
    """Trains the digit CNN in a few seconds; returns the model and its accuracy on held-out digits."""
    keras.utils.set_random_seed(seed)
    images, labels, train, test = split_digits(seed)
    model = digit_net()
    model.compile(optimizer=keras.optimizers.Adam(3e-3),
                  loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    model.fit(images[train], labels[train], epochs=epochs, batch_size=batch_size, verbose=0)
    predicted = model.predict(images[test], verbose=0).argmax(axis=1)
    return model, float((predicted == labels[test]).mean())


def make_config(device="/CPU:0", verbose=1):
    """The run configuration of the prototype run (and of the saliency maps)."""
    user_config = SimpleNamespace(
        device=device, verbose=verbose, vorn_logging=False, vorn_api_key=None, vorn_org_slug=None,
        project_name="digits", wandb_api_key=None, wandb_entity=None,
    )
    vision_config = SimpleNamespace(
        channel_ix=3, alpha_only=False, lr=0.05, isolation_lr=0.05,
        find_lr_steps=0, min_lr=1e-3, max_lr=0.5, find_lr_windows=5, stop_lr_early=False, mode="tf",
        use_blur=True, input_dim=(SIZE, SIZE), blur_max=0.5, blur_min=0.05,
        max_steps=100, logit_clamp=False, always_update=False, objective_weight=1.0, log_freq=25, use_alpha=False,
        target_classes=[[d] for d in range(len(DIGITS))], class_list=DIGITS,
        target_class_ix=list(range(len(DIGITS))), project_name="digits",
    )
    return SimpleNamespace(user_config=user_config, vision_config=vision_config, class_list=DIGITS,
                           device=device, max_steps=vision_config.max_steps)


def generate_prototypes(model, config, seed=0):
    """One prototype per digit. Returns (images in [0, 1], logits, logger)."""
    keras.utils.set_random_seed(seed)
    n = len(DIGITS)
    target_mask = np.eye(n)
    # The optimised values pass through a sigmoid before the model sees them, so every
    # prototype is an image in [0, 1]; all start dark, like the digits' background.
    start = np.full((n, SIZE, SIZE, 1), -2.0, dtype=np.float32)
    transforms = get_transforms("s", SIZE, SIZE, CHANNELS, NO_ALPHA)
    return generator(config, model, target_mask, start, transforms=transforms, preprocessing=tf.sigmoid,
                     post_processing=[tf.sigmoid], channel_slice=CHANNELS, alpha_slice=NO_ALPHA)


def explain_held_out_digits(model, config, seed=0):
    """A saliency map for the first held-out digit of every class, by hierarchical perturbation.

    Windows of the digit are blacked out ("fade") at ever finer grids; where the model's score for
    the digit's class drops, the map rises. Returns the digits and the digits blended with black
    through their maps; the run logger writes each digit with its map as transparency.
    """
    images, labels, _, test = split_digits(seed)
    logger = None
    digits, kept = [], []
    for d in range(len(DIGITS)):
        ix = test[labels[test] == d][0]
        blended, _, logger = hierarchical_perturbation(config, model, np.eye(len(DIGITS))[[d]], images[ix : ix + 1],
                                                       substrate="fade", logger=logger)
        digits.append(images[ix])
        kept.append(np.asarray(blended[0]))
    logger.finish()
    return digits, kept


def main():
    model, accuracy = train_digits_model()
    print(f"digit CNN (Keras): {accuracy:.1%} of held-out digits right")

    images, logits, logger = generate_prototypes(model, make_config())
    logger.finish()

    print_entanglement(logger, DIGITS)
    save_montage(images, OUTPUT / "keras_digit_prototypes.png")
    save_entanglement_chart(OUTPUT / "prototype_prototype_entanglement.json", OUTPUT / "keras_entanglement.png")
    print(f"\nprototypes, entanglement table and chart written to {OUTPUT.resolve()}/")

    digits, kept = explain_held_out_digits(model, make_config())
    save_montage(digits + kept, OUTPUT / "keras_digit_saliency.png", columns=len(DIGITS))
    print(f"saliency maps of held-out digits written to {OUTPUT.resolve()}/")


if __name__ == "__main__":
    main()
