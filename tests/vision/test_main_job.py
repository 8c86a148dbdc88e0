"""The main job's digits model and prototypes, with the example's own settings."""

import numpy as np
import pytest
import torch

from support.example_jobs import check_prototypes, check_saliency, load_example


@pytest.fixture(scope="module")
def main_job():
    return load_example("main_job")


@pytest.fixture
def one_thread():
    """As the example runs: tiny models are fastest on one thread."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_every_prototype_is_classified_as_its_digit(main_job, one_thread, in_tmp_dir):
    model, accuracy = main_job.train_digits_model()
    assert accuracy > 0.9
    images, logits, logger = main_job.generate_prototypes(model, main_job.make_config())
    logger.finish()

    assert images.shape == (10, 1, main_job.SIZE, main_job.SIZE)
    with torch.no_grad():
        probs = torch.softmax(model(torch.tensor(images)), dim=-1).numpy()
    folder = in_tmp_dir / "vorn_files"
    check_prototypes(main_job, images, probs, folder)
    assert (folder / "prototype_prototype_entanglement.json").is_file()


def test_saliency_map_of_a_held_out_digit_per_class(main_job, one_thread, in_tmp_dir):
    model, _ = main_job.train_digits_model()
    digits, kept = main_job.explain_held_out_digits(model, main_job.make_config())

    with torch.no_grad():
        predicted = model(torch.tensor(np.stack(kept))).argmax(dim=1).tolist()
    check_saliency(main_job, digits, kept, predicted, in_tmp_dir / "vorn_files")
