"""What the tests of the two digit jobs (examples/main_job.py for PyTorch, examples/keras_job.py for Keras)
share: loading an example as a module, and the checks of what a job's prototypes and saliency maps show
and of the files its runs write. No framework is imported here."""

import importlib.util
from pathlib import Path

import numpy as np

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load_example(name):
    """examples/<name>.py as a module."""
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_prototypes(job, images, probs, folder):
    """The prototypes `images` of a job's finished run are images in [0, 1], each taken for its own digit
    (`probs`: the model's probabilities for them) with a probability over 0.9, and the run wrote every
    digit's last prototype into `folder`."""
    assert images.min() >= 0 and images.max() <= 1
    assert list(probs.argmax(axis=1)) == list(range(10))
    assert (np.diag(probs) > 0.9).all(), np.diag(probs)

    # The run's files: the prototypes of every digit and the entanglement table.
    last = job.make_config().vision_config.max_steps
    for ix, digit in enumerate(job.DIGITS):
        assert (folder / f"prototype_{last}_{ix}_{digit}.png").is_file()


def check_saliency(job, digits, kept, predicted, folder):
    """What each map keeps of its held-out digit (`kept`, of `digits`) is what the model's score for that
    digit rests on: the model takes most of them for their digit (`predicted`, its classes for `kept`);
    each is a part of its digit, scaled to [0, 1]; and the runs wrote every digit's logged levels into
    `folder`."""
    assert sum(p == d for d, p in enumerate(predicted)) >= 7, predicted
    for digit, part in zip(digits, kept, strict=True):
        scaled = (digit - digit.min()) / (digit.max() - digit.min())
        assert part.shape == digit.shape and (part <= scaled + 1e-6).all() and part.max() > 0.5

    last = job.make_config().max_steps
    for digit in job.DIGITS:
        for step in (last // 2, last):
            assert (folder / f"feature_isolation_{step}_0_{digit}.png").is_file()
