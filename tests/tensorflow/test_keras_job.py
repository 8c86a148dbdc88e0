"""The Keras digits job: its model, prototypes, saliency maps and pictures, with the example's own settings."""

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

from support.example_jobs import check_prototypes, check_saliency, load_example


@pytest.fixture(scope="module")
def keras_job():
    return load_example("keras_job")


@pytest.fixture(scope="module")
def pictures():
    """The pictures both jobs draw of their runs."""
    return load_example("pictures")


@pytest.fixture(scope="module")
def trained(keras_job):
    return keras_job.train_digits_model()


@pytest.mark.slow
def test_every_prototype_is_classified_as_its_digit(keras_job, pictures, trained, in_tmp_dir):
    model, accuracy = trained
    assert accuracy > 0.9
    images, logits, logger = keras_job.generate_prototypes(model, keras_job.make_config())
    logger.finish()

    assert images.shape == (10, keras_job.SIZE, keras_job.SIZE, 1)
    probs = tf.nn.softmax(model(images)).numpy()
    folder = in_tmp_dir / "vorn_files"
    check_prototypes(keras_job, images, probs, folder)

    # The entanglement table, drawn as a chart, and the prototypes side by side.
    rows = folder / "prototype_prototype_entanglement.json"
    pictures.save_entanglement_chart(rows, folder / "keras_entanglement.png")
    with Image.open(folder / "keras_entanglement.png") as chart:
        assert chart.format == "PNG" and chart.width > 200 and chart.height > 100
    pictures.save_montage(images, folder / "keras_digit_prototypes.png")
    with Image.open(folder / "keras_digit_prototypes.png") as grid:
        assert grid.size == (5 * (keras_job.SIZE * 6 + 2) + 2, 2 * (keras_job.SIZE * 6 + 2) + 2)


@pytest.mark.slow
def test_saliency_map_of_a_held_out_digit_per_class(keras_job, trained, in_tmp_dir):
    model, _ = trained
    digits, kept = keras_job.explain_held_out_digits(model, keras_job.make_config())

    predicted = tf.argmax(model(np.stack(kept)), axis=1).numpy().tolist()
    assert all(part.shape == (keras_job.SIZE, keras_job.SIZE, 1) for part in kept)
    check_saliency(keras_job, digits, kept, predicted, in_tmp_dir / "vorn_files")
