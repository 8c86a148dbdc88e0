"""The Keras digits job: class prototypes and saliency maps of a small Keras classifier.

The main job's work (examples/main_job.py) on a Keras model: trains a small CNN on the handwritten
digits data set that scikit-learn ships (nothing is downloaded), optimises one image per digit until
the model takes it for that digit, and computes a saliency map by hierarchical perturbation for one
held-out digit of every class. It writes the main job's files into vorn_files/ under the working
directory, its own pictures named with a keras_ prefix:

    keras_entanglement.png                  the entanglement table drawn as the chart and matrix
    keras_digit_prototypes.png              the final prototypes side by side
    keras_digit_saliency.png                the held-out digits (top row) and each digit kept only
                                            where its map is high (bottom row)

Run it with `scripts/dev python examples/keras_job.py`, or `python examples/keras_job.py` where
lumvex is installed with TensorFlow.
"""

import copy
import os
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

from lumvex.vision.keras_attribution import hierarchical_perturbation  # noqa: E402
from lumvex.vision.keras_augment import get_transforms  # noqa: E402
from lumvex.vision.keras_synthesis import generator  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))  # what the examples share
from digit_jobs import DIGITS, SIZE, digit_config, digit_prototypes, held_out_saliency, show_prototypes, show_saliency  # noqa: E402

CHANNELS = np.s_[..., :1]  # one grey channel, last
NO_ALPHA = np.s_[..., 1:]  # and no alpha channel


def digit_net():
    return keras.Sequential(
        [
            keras.Input((SIZE, SIZE, 1)),
            keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(),
            keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(),
            keras.layers.Flatten(),
            keras.layers.Dense(len(DIGITS)),
        ]
    )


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
    model.compile(
        optimizer=keras.optimizers.Adam(3e-3), loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True)
    )
    model.fit(images[train], labels[train], epochs=epochs, batch_size=batch_size, verbose=0)
    predicted = model.predict(images[test], verbose=0).argmax(axis=1)
    return model, float((predicted == labels[test]).mean())


def make_config(device="/CPU:0", verbose=1):
    """The run configuration of the prototype run (and of the saliency maps, in a copy with channel_ix 1)."""
    return digit_config(device, verbose, channel_ix=3, mode="tf")


def generate_prototypes(model, config, seed=0):
    """One prototype per digit. Returns (images in [0, 1], logits, logger)."""
    keras.utils.set_random_seed(seed)
    return digit_prototypes(generator, get_transforms, model, config, (SIZE, SIZE, 1), tf.sigmoid, CHANNELS, NO_ALPHA)


def explain_held_out_digits(model, config, seed=0):
    """Saliency maps of the first held-out digit of every class; returns the digits and what their maps keep.

    The saliency routine reads images channels second and hands the model its batches so: the model takes
    them through a Permute layer in front of it, the run records its images channels second (channel_ix 1,
    in a copy of the configuration), and the digits and what their maps keep come back channels last.
    """
    images, labels, _, test = split_digits(seed)
    channels_second = keras.Sequential([keras.Input((1, SIZE, SIZE)), keras.layers.Permute((2, 3, 1)), model])
    config = copy.copy(config)
    config.vision_config = copy.copy(config.vision_config)
    config.vision_config.channel_ix = 1
    digits, kept = held_out_saliency(
        hierarchical_perturbation, channels_second, config, np.transpose(images, (0, 3, 1, 2)), labels, test, np.asarray
    )
    return [np.transpose(d, (1, 2, 0)) for d in digits], [np.transpose(k, (1, 2, 0)) for k in kept]


def main():
    model, accuracy = train_digits_model()
    print(f"digit CNN (Keras): {accuracy:.1%} of held-out digits right")

    images, logits, logger = generate_prototypes(model, make_config())
    logger.finish()
    show_prototypes(logger, images, prefix="keras_")

    digits, kept = explain_held_out_digits(model, make_config())
    show_saliency(digits, kept, prefix="keras_")


if __name__ == "__main__":
    main()
