"""The usage guide (docs/usage.md): its Keras programs run as a reader runs them and do what the guide
says, and its configuration reference lists what the Keras entry points read."""

import keras
import numpy as np
import pytest
from PIL import Image

from support.job_server import UPLOAD, JobServer
from support.tracked_runs import tracked_runs as run_entry_points
from support.usage_guide import (
    LEVELS,
    STEPS,
    check_recorded_everywhere,
    file_names,
    images,
    output_lines,
    programs,
    recorded_nowhere_else,
    run_program,
)

KERAS = programs("keras")


@pytest.fixture
def job_service():
    with JobServer() as server:
        yield server


def check_prototype(folder, result, server):
    shapes, classes = output_lines(result)[-2:]
    assert shapes == "(2, 32, 32, 3) (2, 10)"
    assert len(classes.strip("[]").split()) == 2
    assert file_names(folder / "vorn_files") == images("prototype", STEPS, ["cat", "dog"]) | {
        "prototype_prototype_entanglement.json"
    }
    recorded_nowhere_else(folder, server)


def check_saliency(folder, result, server):
    assert output_lines(result)[-3:] == ["(2, 3, 32, 32) (2, 10)", "(2, 32, 32)", "True"]
    vorn_files = folder / "vorn_files"
    assert file_names(vorn_files) == images("feature_isolation", LEVELS, ["cat", "dog"], ("", "_alpha"))
    # The map is also the alpha channel of the main image; a map of zeros is shown opaque there.
    for name in ("feature_isolation_100_0_cat", "feature_isolation_100_1_dog"):
        main = np.asarray(Image.open(vorn_files / f"{name}.png"))
        alpha = np.asarray(Image.open(vorn_files / f"{name}_alpha.png"))
        assert main.shape == (32, 32, 4) and alpha.shape == (32, 32)
        assert np.array_equal(main[..., 3], alpha if alpha.any() else np.full_like(alpha, 255)), name
    recorded_nowhere_else(folder, server)


def check_recording(folder, result, server):
    check_recorded_everywhere(folder, result, server, ["cat", "dog"], steps=100)
    # The saliency run went into the same job: its images were uploaded too.
    saliency = images("feature_isolation", LEVELS, ["cat"])
    assert saliency <= file_names(folder / "vorn_files")
    assert saliency <= {r.json()["entity_name"] for r in server.requests(path=UPLOAD)}


CHECKS = {
    "prototype": check_prototype,
    "saliency": check_saliency,
    "recording": check_recording,
}


def test_every_keras_program_has_a_check():
    assert set(KERAS) == set(CHECKS), "every Keras program of the guide needs a check of what it promises"


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(KERAS))
def test_program(name, tmp_path, job_service):
    result = run_program(KERAS[name], tmp_path, job_service.url)
    CHECKS[name](tmp_path, result, job_service)


# --- the configuration reference ---


def tiny_net(channels=3):
    """Three classes from (N, 8, 8, channels) images."""
    keras.utils.set_random_seed(0)
    return keras.Sequential(
        [
            keras.Input((8, 8, channels)),
            keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
            keras.layers.GlobalAveragePooling2D(),
            keras.layers.Dense(3),
        ]
    )


@pytest.fixture
def tracked_runs(in_tmp_dir, monkeypatch, job_service):
    """The Keras entry points' reads (support/tracked_runs.py)."""
    from lumvex.vision.keras_attribution import hierarchical_perturbation
    from lumvex.vision.keras_augment import add_alpha
    from lumvex.vision.keras_synthesis import generator

    def saliency_net():
        return keras.Sequential([keras.Input((3, 8, 8)), keras.layers.Permute((2, 3, 1)), tiny_net()])

    return run_entry_points(
        "keras", monkeypatch, job_service, generator, hierarchical_perturbation, add_alpha, tiny_net, saliency_net
    )


@pytest.mark.slow
def test_reference_lists_every_field_the_entry_points_read(tracked_runs):
    assert tracked_runs.undocumented() == []


@pytest.mark.slow
def test_reference_names_no_reader_that_reads_nothing(tracked_runs):
    assert tracked_runs.unread() == []
