"""The main job: class prototypes and saliency maps of a small handwritten-digit classifier.

Trains a small CNN on the handwritten digits data set that scikit-learn ships (nothing is
downloaded), then optimises one image per digit until the model takes it for that digit:
the class prototypes. Then, for one held-out digit of every class, it computes a saliency map
by hierarchical perturbation: which parts of the digit the model's score for its class rests on.
Everything is written into vorn_files/ under the working directory:

    prototype_<step>_<item>_<digit>.png     the best image of every digit at the logged steps
    prototype_prototype_entanglement.json   the entanglement table: every digit's prototype
                                            against every output class
    entanglement.png                        that table drawn as the entanglement chart and matrix
    digit_prototypes.png                    the final prototypes side by side
    feature_isolation_<step>_0_<digit>.png  a held-out digit with its saliency map as transparency,
                                            at the logged levels
    digit_saliency.png                      the held-out digits (top row) and each digit kept only
                                            where its map is high (bottom row)

Run it with `scripts/dev example`, or `python examples/main_job.py` where lumvex is installed.
"""

import sys
from pathlib import Path

import numpy as np
import torch
from sklearn.datasets import load_digits

from lumvex.common_utils.utils import get_device
from lumvex.vision.generation import generator
from lumvex.vision.saliency import hierarchical_perturbation
from lumvex.vision.transforms import get_transforms

sys.path.insert(0, str(Path(__file__).resolve().parent))  # what the examples share
from digit_jobs import DIGITS, SIZE, digit_config, digit_prototypes, held_out_saliency, show_prototypes, show_saliency  # noqa: E402

CHANNELS = np.s_[:, :1]  # one grey channel
NO_ALPHA = np.s_[:, 1:]  # and no alpha channel


class DigitNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(1, 16, 3, padding=1),
            torch.nn.ReLU(),
            torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(16, 32, 3, padding=1),
            torch.nn.ReLU(),
            torch.nn.MaxPool2d(2),
        )
        self.classifier = torch.nn.Linear(32 * (SIZE // 4) ** 2, len(DIGITS))

    def forward(self, x):
        return self.classifier(self.features(x).flatten(1))


def digit_images():
    """The digits as (N, 1, SIZE, SIZE) images in [0, 1], and their labels."""
    digits = load_digits()
    images = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16
    images = torch.nn.functional.interpolate(images, size=SIZE, mode="bilinear", align_corners=False)
    return images, torch.tensor(digits.target)


def split_digits(seed=0):
    """The digits, their labels, and the positions of the training and held-out digits."""
    torch.manual_seed(seed)
    images, labels = digit_images()
    order = torch.randperm(len(images))
    return images, labels, order[300:], order[:300]


def train_digits_model(seed=0, epochs=12, batch_size=64):
    """Trains DigitNet in a few seconds; returns the model and its accuracy on held-out digits."""
    images, labels, train, test = split_digits(seed)
    model = DigitNet()
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    for _ in range(epochs):
        for batch in train[torch.randperm(len(train))].split(batch_size):
            optimiser.zero_grad()
            torch.nn.functional.cross_entropy(model(images[batch]), labels[batch]).backward()
            optimiser.step()
    model.eval()
    with torch.no_grad():
        accuracy = (model(images[test]).argmax(dim=1) == labels[test]).float().mean().item()
    return model, accuracy


def make_config(device="cpu", verbose=1):
    """The run configuration of the prototype run."""
    return digit_config(device, verbose, channel_ix=1, mode="pt")


def generate_prototypes(model, config, seed=0):
    """One prototype per digit. Returns (images in [0, 1], logits, logger)."""
    torch.manual_seed(seed)
    np.random.seed(seed)
    return digit_prototypes(
        generator, get_transforms, model, config, (1, SIZE, SIZE), torch.sigmoid, CHANNELS, NO_ALPHA
    )


def explain_held_out_digits(model, config, seed=0):
    """A saliency map for the first held-out digit of every class, by hierarchical perturbation.

    Returns the digits and the digits blended with black through their maps; the run logger writes
    each digit with its map as transparency (digit_jobs.held_out_saliency tells how the maps are made).
    """
    images, labels, _, test = split_digits(seed)
    return held_out_saliency(hierarchical_perturbation, model, config, images, labels, test, lambda t: t.cpu().numpy())


def main():
    # The models here are tiny: one thread runs them fastest.
    torch.set_num_threads(1)
    device = get_device()
    model, accuracy = train_digits_model()
    print(f"DigitNet: {accuracy:.1%} of held-out digits right")

    images, logits, logger = generate_prototypes(model, make_config(device))
    logger.finish()
    show_prototypes(logger, images)

    digits, kept = explain_held_out_digits(model, make_config(device))
    show_saliency(digits, kept)


if __name__ == "__main__":
    main()
