"""The usage guide (docs/usage.md): its PyTorch programs run as a reader runs them and do what the guide
says, and its configuration reference lists what the PyTorch entry points read."""

import json

import numpy as np
import pytest
import torch
from PIL import Image

from support.configs import make_config
from support.job_server import JobServer
from support.tracked_runs import tracked_runs as run_entry_points
from support.usage_guide import (
    LEVELS,
    PROGRESS_BAR,
    STEPS,
    blocks,
    check_recorded_everywhere,
    file_names,
    images,
    output_lines,
    programs,
    recorded_nowhere_else,
    reference,
    run_program,
    traced_config,
)

TORCH = programs("torch")


@pytest.fixture
def job_service():
    with JobServer() as server:
        yield server


def check_quickstart(folder, result, server):
    assert output_lines(result)[-1] == "(1, 3, 32, 32) torch.Size([1, 3, 32, 32])"
    written = file_names(folder / "vorn_files")
    assert images("prototype", STEPS, ["cat"]) | images("feature_isolation", LEVELS, ["cat"]) <= written
    # The progress bars show unless silenced.
    assert PROGRESS_BAR.search(result.stderr)
    recorded_nowhere_else(folder, server)


def check_prototype(folder, result, server):
    shapes, classes, columns = output_lines(result)[-3:]
    assert shapes == "(2, 3, 32, 32) (2, 10)"
    assert len(classes.strip("[]").split()) == 2
    assert columns == "['output_class', 'target_class', 'logits', 'probs', 'entanglement', 'input']"
    vorn_files = folder / "vorn_files"
    assert file_names(vorn_files) == images("prototype", STEPS, ["cat", "dog"]) | {
        "prototype_prototype_entanglement.json"
    }
    rows = json.loads((vorn_files / "prototype_prototype_entanglement.json").read_text())
    assert len(rows) == 2 * 10
    assert list(rows[0]) == [
        "output_class",
        "target_class",
        "logits",
        "probs",
        "entanglement",
        "orig_logits",
        "output_ix",
        "target_ix",
    ]
    assert {(r["target_class"], r["target_ix"]) for r in rows} == {("cat", 3), ("dog", 5)}
    recorded_nowhere_else(folder, server)


def check_saliency(folder, result, server):
    assert output_lines(result)[-3:] == [
        "torch.Size([2, 3, 32, 32]) torch.Size([2, 10])",
        "torch.Size([2, 32, 32])",
        "True",
    ]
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


def check_quiet(folder, result, server):
    assert not PROGRESS_BAR.search(result.stderr)
    assert "prototype_20_0_yes.png" in file_names(folder / "vorn_files")
    recorded_nowhere_else(folder, server)


CHECKS = {
    "quickstart": check_quickstart,
    "prototype": check_prototype,
    "saliency": check_saliency,
    "recording": check_recording,
    "quiet": check_quiet,
}


def test_every_python_block_of_the_guide_runs_in_a_test():
    found = blocks()
    unmarked = [b.line for b in found if b.kind not in ("file", "torch", "keras")]
    assert not unmarked, f"docs/usage.md: Python blocks without a test marker at lines {unmarked}"
    assert {b.name for b in found if b.kind == "file"} == {"run_config.py"}
    assert set(TORCH) == set(CHECKS), "every PyTorch program of the guide needs a check of what it promises"
    assert set(programs("keras")) == {"prototype", "saliency", "recording"}


def test_a_broken_program_fails_its_test(tmp_path, job_service):
    broken = blocks(
        "<!-- test: torch broken -->\n```python\nimport lumvex.vision.generation\nraise SystemExit(3)\n```\n"
    )[0]
    with pytest.raises(AssertionError, match="torch broken .* failed with status 3"):
        run_program(broken, tmp_path, job_service.url)


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(TORCH))
def test_program(name, tmp_path, job_service):
    result = run_program(TORCH[name], tmp_path, job_service.url)
    CHECKS[name](tmp_path, result, job_service)


@pytest.mark.slow
def test_progress_bars_silenced_by_the_setting(tmp_path, job_service):
    result = run_program(TORCH["quickstart"], tmp_path, job_service.url, extra_env={"TQDM_DISABLE": "1"})
    assert not PROGRESS_BAR.search(result.stderr)


# --- the configuration reference ---


def test_reference_tables_cover_the_records():
    tables = reference()
    assert set(tables) == {"config", "config.user_config", "config.vision_config"}
    # Every field of the configurations the tests and the examples build is in the guide.
    config = make_config()
    assert set(vars(config)) <= set(tables["config"])
    assert set(vars(config.user_config)) == set(tables["config.user_config"])
    assert set(vars(config.vision_config)) == set(tables["config.vision_config"])
    # and the guide's helper builds them all.
    namespace = {}
    exec(next(b.code for b in blocks() if b.name == "run_config.py"), namespace)
    helper = namespace["make_config"](["a", "b"], [1], (8, 8))
    for record, fields in tables.items():
        target = helper if record == "config" else getattr(helper, record.split(".")[1])
        assert set(fields) <= set(vars(target)), record


class TinyNet(torch.nn.Module):
    """Three classes from (N, 3, 8, 8) images."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.head = torch.nn.Linear(4, 3)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean(dim=(2, 3)))


@pytest.fixture
def tracked_runs(in_tmp_dir, monkeypatch, job_service):
    """The PyTorch entry points' reads (support/tracked_runs.py), and a Logger's of its own."""
    import lumvex.common_utils.run_recorder as run_recorder
    from lumvex.vision.generation import generator
    from lumvex.vision.saliency import hierarchical_perturbation
    from lumvex.vision.transforms import add_alpha

    check = run_entry_points(
        "torch", monkeypatch, job_service, generator, hierarchical_perturbation, add_alpha, TinyNet
    )
    mask = np.eye(3)[[0, 1]]
    start = np.random.default_rng(0).random((2, 3, 8, 8), dtype=np.float32)
    config = traced_config(make_config(dict(verbose=1)))
    logger = run_recorder.Logger(config, mask, [], [], None, None, "prototype")
    logits = np.zeros((2, 3), np.float32)
    logger.verbose_log(1, logits, logits, None, [0.1, 0.1], start, start, start, logits, final=True)
    check.add("Logger", config)
    return check


@pytest.mark.slow
def test_reference_lists_every_field_the_entry_points_read(tracked_runs):
    assert tracked_runs.undocumented() == []


@pytest.mark.slow
def test_reference_names_no_reader_that_reads_nothing(tracked_runs):
    assert tracked_runs.unread() == []
