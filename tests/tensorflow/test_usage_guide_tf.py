"""The usage guide (docs/usage.md): its Keras programs run as a reader runs them and do what the guide
says, and its configuration reference lists what the Keras entry points read."""
import os

import keras
import numpy as np
import pytest
from PIL import Image

from support.configs import make_config
from support.job_server import UPLOAD, ExitHooks, JobServer
from support.usage_guide import (
    LEVELS,
    STEPS,
    FakeWandb,
    ReadCheck,
    check_recorded_everywhere,
    file_names,
    images,
    output_lines,
    programs,
    recorded_nowhere_else,
    run_program,
    traced_config,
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
        "prototype_prototype_entanglement.json"}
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
    return keras.Sequential([keras.Input((8, 8, channels)), keras.layers.Conv2D(4, 3, padding="same",
                                                                                 activation="relu"),
                             keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3)])


@pytest.fixture
def tracked_runs(in_tmp_dir, monkeypatch, job_service):
    """Runs the Keras entry points on configurations that note their reads, along every path that reads
    a field of its own (as the PyTorch twin of this test does)."""
    import lumvex.common_utils.job_reporter as job_reporter
    import lumvex.common_utils.run_recorder as run_recorder
    from lumvex.vision.keras_attribution import hierarchical_perturbation
    from lumvex.vision.keras_augment import add_alpha
    from lumvex.vision.keras_synthesis import generator

    monkeypatch.setenv("vorn_api_url_base", job_service.url)
    monkeypatch.setattr(job_reporter, "atexit", ExitHooks())
    monkeypatch.setenv("full_verbosity_key_marker", "FULL")
    monkeypatch.setattr(run_recorder, "wandb", FakeWandb())
    for name in ("WANDB_API_KEY", "WANDB_SILENT"):
        monkeypatch.setenv(name, os.environ.get(name, ""))
    check = ReadCheck("keras")
    mask = np.eye(3)[[0, 1]]
    start = np.random.default_rng(0).random((2, 8, 8, 3), dtype=np.float32)
    rgba = np.random.default_rng(1).random((2, 8, 8, 4), dtype=np.float32)
    everywhere = dict(verbose=4, vorn_logging=True, vorn_api_key="key-FULL", vorn_org_slug="org",
                      wandb_api_key="offline")
    keras_layout = dict(channel_ix=3, mode="tf")
    runs = [
        (dict(), dict(), {}),
        (dict(verbose=2), dict(use_blur=True, find_lr_steps=4, find_lr_windows=2, max_steps=6), {}),
        (dict(verbose=1), dict(logit_clamp=True), dict(type="isolation", base_classes=[0], base_class_ix=0)),
        (dict(verbose=1), dict(), dict(type="sample_isolation", base_class_ix=7)),
        (dict(verbose=1), dict(), dict(type="baseline")),
        (dict(verbose=1), dict(max_steps=3), dict(objective_weights=[-1.0])),
        (dict(verbose=1), dict(alpha_only=True, use_alpha=True),
         dict(input=rgba, channel_slice=np.s_[..., :3], alpha_slice=np.s_[..., 3:],
              transforms=[add_alpha(np.s_[..., :3], np.s_[..., 3:])])),
        (everywhere, dict(), {}),
    ]
    for user, vision, call in runs:
        config = traced_config(make_config({"device": "CPU", **user}, {**keras_layout, **vision}))
        call = {"input": start, **call}
        logger = generator(config, tiny_net(), mask, call.pop("input"), **call)[2]
        logger.finish()
        check.add("generator", config)
    # The saliency routine reads images channels second, and its images are recorded so (channel_ix 1).
    image = np.transpose(start[:1], (0, 3, 1, 2))
    for user in (dict(verbose=1), everywhere):
        config = traced_config(make_config(user, {"mode": "tf", "use_alpha": True}))
        model = keras.Sequential([keras.Input((3, 8, 8)), keras.layers.Permute((2, 3, 1)), tiny_net()])
        hierarchical_perturbation(config, model, mask, image, substrate="fade")[2].finish()
        check.add("saliency", config)
    return check


@pytest.mark.slow
def test_reference_lists_every_field_the_entry_points_read(tracked_runs):
    assert tracked_runs.undocumented() == []


@pytest.mark.slow
def test_reference_names_no_reader_that_reads_nothing(tracked_runs):
    assert tracked_runs.unread() == []
