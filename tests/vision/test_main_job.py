"""The main job's digits model and prototypes, with the example's own settings."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest
import torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "main_job.py"


@pytest.fixture(scope="module")
def main_job():
    spec = importlib.util.spec_from_file_location("main_job", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
    assert images.min() >= 0 and images.max() <= 1
    with torch.no_grad():
        probs = torch.softmax(model(torch.tensor(images)), dim=-1).numpy()
    assert list(probs.argmax(axis=1)) == list(range(10))
    assert (np.diag(probs) > 0.9).all(), np.diag(probs)

    # The run's files: the prototypes of every digit and the entanglement table.
    folder = in_tmp_dir / "vorn_files"
    last = main_job.make_config().vision_config.max_steps
    for ix, digit in enumerate(main_job.DIGITS):
        assert (folder / f"prototype_{last}_{ix}_{digit}.png").is_file()
    assert (folder / "prototype_prototype_entanglement.json").is_file()


def test_saliency_map_of_a_held_out_digit_per_class(main_job, one_thread, in_tmp_dir):
    model, _ = main_job.train_digits_model()
    digits, kept = main_job.explain_held_out_digits(model, main_job.make_config())

    # What each map keeps of its digit is what the model's score for that digit rests on.
    with torch.no_grad():
        predicted = model(torch.tensor(np.stack(kept))).argmax(dim=1).tolist()
    assert sum(p == d for d, p in enumerate(predicted)) >= 7, predicted
    for digit, part in zip(digits, kept):
        scaled = (digit - digit.min()) / (digit.max() - digit.min())
        assert part.shape == digit.shape and (part <= scaled + 1e-6).all() and part.max() > 0.5

    folder = in_tmp_dir / "vorn_files"
    last = main_job.make_config().max_steps
    for digit in main_job.DIGITS:
        for step in (last // 2, last):
            assert (folder / f"feature_isolation_{step}_0_{digit}.png").is_file()
