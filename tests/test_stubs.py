"""Every extension module ships a type stub that agrees with the live module, on every install route.

The stubs are committed (lumvex/<subpackage>/<module>.pyi) and installed as they are, since
a build without the frameworks cannot import the modules to read them off. The Keras
modules' stubs are checked in tests/tensorflow/test_stubs_tf.py.
"""

import os
import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest
import torch

import lumvex
from support.configs import make_config
from support.stubs import (
    REGENERATE,
    ROOT,
    check_typed_as_it_runs,
    check_up_to_date,
    committed_stub,
    extension_modules,
    stub_mismatches,
    undocumented,
)

ALL_MODULES = extension_modules()
MODULES = [m for m in ALL_MODULES if not m.rpartition(".")[2].startswith("keras_")]


def test_the_package_is_marked_as_typed():
    assert (pathlib.Path(lumvex.__file__).parent / "py.typed").exists()


def test_every_module_has_a_committed_stub():
    # The modules CMakeLists.txt builds are the ones the package holds.
    root = pathlib.Path(lumvex.__file__).parent
    files = [*root.rglob("*.so"), *root.rglob("*.pyd")]
    built = {".".join(p.relative_to(root.parent).with_name(p.name.split(".")[0]).parts) for p in files}
    assert set(ALL_MODULES) == built
    missing = [m for m in ALL_MODULES if not committed_stub(m).exists()]
    assert not missing, f"no stub for {missing}: {REGENERATE}"


@pytest.mark.parametrize("module", MODULES)
def test_the_module_and_its_public_callables_have_docstrings(module):
    assert undocumented(module) == []


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_live_module(module):
    assert stub_mismatches(module) == [], REGENERATE


@pytest.mark.parametrize("module", MODULES)
def test_stub_is_up_to_date(module):
    check_up_to_date(module)


# What the PyTorch saliency routine runs with, and what it refuses: (label, parameter, value, runs).
SALIENCY_FORMS = [
    ("mask as an array", "target_mask", np.eye(3)[[1]], True),
    ("mask as a tensor", "target_mask", torch.eye(3)[[1]], True),
    ("mask as nested lists", "target_mask", [[0, 1, 0]], False),
    ("substrate named", "substrate", "fade", True),
    ("substrate as a tensor", "substrate", torch.rand(1, 3, 16, 16), True),
    ("substrate as an array", "substrate", np.random.default_rng(0).random((1, 3, 16, 16)), False),
]


@pytest.mark.parametrize("label, parameter, value, runs", SALIENCY_FORMS, ids=[f[0] for f in SALIENCY_FORMS])
def test_the_saliency_stub_types_what_the_routine_runs_with(label, parameter, value, runs, in_tmp_dir):
    from lumvex.vision.saliency import hierarchical_perturbation

    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(4, 3)
    )
    config = make_config(user={"verbose": 1}, vision={"class_list": ["a", "b", "c"]}, max_steps=4)
    arguments = {"target_mask": np.eye(3)[[1]], "substrate": "fade"}

    def call(value):
        blended, logits, _ = hierarchical_perturbation(
            config, model, input=torch.rand(1, 3, 16, 16), **{**arguments, parameter: value}
        )
        assert blended.shape == (1, 3, 16, 16) and logits.shape == (1, 3)

    check_typed_as_it_runs("lumvex.vision.saliency", "hierarchical_perturbation", parameter, value, runs, call)


# What the PyTorch generator runs with, and what it refuses: (label, parameter, value, runs). It moves the input
# and alpha masks to the run's device as they are given, so those must be tensors; the target mask it converts.
GENERATOR_FORMS = [
    ("mask as an array", "target_mask", np.eye(3)[[1]], True),
    ("mask as a tensor", "target_mask", torch.eye(3)[[1]], True),
    ("mask as nested lists", "target_mask", [[0, 1, 0]], True),
    ("mask as a class id", "target_mask", 1, False),
    ("input mask as a tensor", "input_mask", torch.zeros(1, 3, 8, 8), True),
    ("no input mask", "input_mask", None, True),
    ("input mask as an array", "input_mask", np.zeros((1, 3, 8, 8), np.float32), False),
    ("input mask as nested lists", "input_mask", np.zeros((1, 3, 8, 8)).tolist(), False),
    ("alpha mask as a tensor", "alpha_mask", torch.ones(1, 1, 8, 8), True),
    ("alpha mask as an array", "alpha_mask", np.ones((1, 1, 8, 8), np.float32), False),
]


@pytest.mark.parametrize("label, parameter, value, runs", GENERATOR_FORMS, ids=[f[0] for f in GENERATOR_FORMS])
def test_the_generator_stub_types_what_the_generator_runs_with(label, parameter, value, runs, in_tmp_dir):
    from lumvex.vision.generation import generator

    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(4, 3)
    )
    vision = {"class_list": ["a", "b", "c"], "max_steps": 2, "target_classes": [[1]], "target_class_ix": [1]}
    config = make_config(user={"verbose": 1}, vision=vision)
    start = np.random.default_rng(0).random((1, 3, 8, 8), dtype=np.float32)

    def call(value):
        images, logits, _ = generator(config, model, input=start, **{"target_mask": np.eye(3)[[1]], parameter: value})
        assert images.shape == (1, 3, 8, 8) and logits.shape == (1, 3)
        # An input mask of zeros that the run takes holds the image where it started (the blur is off).
        assert np.array_equal(images, start) == (parameter == "input_mask" and value is not None)

    check_typed_as_it_runs("lumvex.vision.generation", "generator", parameter, value, runs, call)


@pytest.mark.slow
def test_a_wheel_built_in_isolation_holds_every_stub(tmp_path):
    # pip fetches the build requirements into a fresh environment without the frameworks,
    # as `pip install ".[with-torch]"` does; the build folder is a new one.
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            str(ROOT),
            "--no-deps",
            "-q",
            "-w",
            str(tmp_path / "dist"),
            f"--config-settings=build-dir={tmp_path / 'build'}",
        ],
        check=True,
        capture_output=True,
        text=True,
        env={**os.environ, "PIP_NO_INPUT": "1"},
    )
    (wheel,) = (tmp_path / "dist").glob("lumvex-*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        for module in ALL_MODULES:
            path = module.replace(".", "/") + ".pyi"
            assert path in names, f"the wheel has no stub for {module}"
            assert z.read(path) == committed_stub(module).read_bytes()
            assert any(n.startswith(module.replace(".", "/") + ".") and n.endswith((".so", ".pyd")) for n in names)
