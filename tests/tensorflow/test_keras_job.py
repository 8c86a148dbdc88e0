"""The Keras digits job: its model, prototypes, saliency maps and pictures, with the example's own settings."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def keras_job():
    spec = importlib.util.spec_from_file_location("keras_job", EXAMPLES / "keras_job.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def trained(keras_job):
    return keras_job.train_digits_model()


@pytest.mark.slow
def test_every_prototype_is_classified_as_its_digit(keras_job, trained, in_tmp_dir):
    model, accuracy = trained
    assert accuracy > 0.9
    images, logits, logger = keras_job.generate_prototypes(model, keras_job.make_config())
    logger.finish()

    assert images.shape == (10, keras_job.SIZE, keras_job.SIZE, 1)
    assert images.min() >= 0 and images.max() <= 1
    probs = tf.nn.softmax(model(images)).numpy()
    assert list(probs.argmax(axis=1)) == list(range(10))
    assert (np.diag(probs) > 0.9).all(), np.diag(probs)

    # The run's files: the prototypes of every digit and the entanglement table, drawn as a chart.
    folder = in_tmp_dir / "vorn_files"
    last = keras_job.make_config().vision_config.max_steps
    for ix, digit in enumerate(keras_job.DIGITS):
        assert (folder / f"prototype_{last}_{ix}_{digit}.png").is_file()
    rows = folder / "prototype_prototype_entanglement.json"
    keras_job.save_entanglement_chart(rows, folder / "keras_entanglement.png")
    with Image.open(folder / "keras_entanglement.png") as chart:
        assert chart.format == "PNG" and chart.width > 200 and chart.height > 100
    keras_job.save_montage(images, folder / "keras_digit_prototypes.png")
    with Image.open(folder / "keras_digit_prototypes.png") as grid:
        assert grid.size == (5 * (keras_job.SIZE * 6 + 2) + 2, 2 * (keras_job.SIZE * 6 + 2) + 2)


@pytest.mark.slow
def test_saliency_map_of_a_held_out_digit_per_class(keras_job, trained, in_tmp_dir):
    model, _ = trained
    digits, kept = keras_job.explain_held_out_digits(model, keras_job.make_config())

    # What each map keeps of its digit is what the model's score for that digit rests on.
    predicted = tf.argmax(model(np.stack(kept)), axis=1).numpy().tolist()
    assert sum(p == d for d, p in enumerate(predicted)) >= 7, predicted
    for digit, part in zip(digits, kept):
        scaled = (digit - digit.min()) / (digit.max() - digit.min())
        assert part.shape == digit.shape == (keras_job.SIZE, keras_job.SIZE, 1)
        assert (part <= scaled + 1e-6).all() and part.max() > 0.5

    folder = in_tmp_dir / "vorn_files"
    last = keras_job.make_config().max_steps
    for digit in keras_job.DIGITS:
        for step in (last // 2, last):
            assert (folder / f"feature_isolation_{step}_0_{digit}.png").is_file()
