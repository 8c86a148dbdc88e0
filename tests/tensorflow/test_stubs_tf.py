"""The Keras modules' committed type stubs agree with the live modules."""

import keras
import numpy as np
import pytest
import tensorflow as tf

from support.configs import make_config
from support.stubs import (
    REGENERATE,
    check_typed_as_it_runs,
    check_up_to_date,
    extension_modules,
    stub_mismatches,
    undocumented,
)

MODULES = [m for m in extension_modules() if m.rpartition(".")[2].startswith("keras_")]


@pytest.mark.parametrize("module", MODULES)
def test_the_module_and_its_public_callables_have_docstrings(module):
    assert undocumented(module) == []


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_live_module(module):
    assert stub_mismatches(module) == [], REGENERATE


@pytest.mark.parametrize("module", MODULES)
def test_stub_is_up_to_date(module):
    check_up_to_date(module)


# What the Keras generator runs with, and what it refuses: (label, parameter, value, runs). It converts the target
# mask, and the input mask at every step, as TensorFlow converts arrays; an input mask must have a shape.
GENERATOR_FORMS = [
    ("mask as an array", "target_mask", np.eye(3)[[1]], True),
    ("mask as a tensor", "target_mask", tf.eye(3)[1:2], True),
    ("mask as a variable", "target_mask", tf.Variable(tf.eye(3)[1:2]), True),
    ("mask as nested lists", "target_mask", [[0, 1, 0]], True),
    ("mask as a class id", "target_mask", 1, False),
    ("input mask as an array", "input_mask", np.zeros((1, 8, 8, 3), np.float32), True),
    ("input mask as a tensor", "input_mask", tf.zeros((1, 8, 8, 3)), True),
    ("input mask as a variable", "input_mask", tf.Variable(tf.zeros((1, 8, 8, 3))), True),
    ("no input mask", "input_mask", None, True),
    ("input mask as nested lists", "input_mask", np.zeros((1, 8, 8, 3)).tolist(), False),
]


@pytest.mark.parametrize("label, parameter, value, runs", GENERATOR_FORMS, ids=[f[0] for f in GENERATOR_FORMS])
def test_the_generator_stub_types_what_the_generator_runs_with(label, parameter, value, runs, in_tmp_dir):
    from lumvex.vision.keras_synthesis import generator

    keras.utils.set_random_seed(0)
    model = keras.Sequential(
        [
            keras.Input((8, 8, 3)),
            keras.layers.Conv2D(4, 3),
            keras.layers.GlobalAveragePooling2D(),
            keras.layers.Dense(3),
        ]
    )
    vision = {
        "class_list": ["a", "b", "c"],
        "max_steps": 2,
        "target_classes": [[1]],
        "target_class_ix": [1],
        "channel_ix": 3,
        "mode": "tf",
    }
    config = make_config(user={"verbose": 1}, vision=vision)
    start = np.random.default_rng(0).random((1, 8, 8, 3), dtype=np.float32)

    def call(value):
        images, logits, _ = generator(config, model, input=start, **{"target_mask": np.eye(3)[[1]], parameter: value})
        assert images.shape == (1, 8, 8, 3) and logits.shape == (1, 3)
        # An input mask of zeros that the run takes holds the image where it started (the blur is off).
        assert np.array_equal(images, start) == (parameter == "input_mask" and value is not None)

    check_typed_as_it_runs("lumvex.vision.keras_synthesis", "generator", parameter, value, runs, call)
