"""What keras_synthesis.generator makes of a caller's call: the signature's defaults, and the mistakes it
refuses naming what to fix."""

from types import SimpleNamespace

import keras
import numpy as np
import pytest
import tensorflow as tf

import lumvex.vision.keras_synthesis as synthesis
from support.generator_contract import check_defaults, make_run, recorded_events
from support.generator_mistakes import MISTAKES, check_mistake
from support.generator_reads import diagonal_mask, generator_config

GREY = dict(channel_slice=np.s_[..., :1], alpha_slice=np.s_[..., 1:])


@pytest.fixture
def events(monkeypatch):
    """Every logger call and info line of a run, in order."""
    events = recorded_events(monkeypatch, synthesis)
    tf.random.set_seed(0)
    return events


def linear(channels=1, classes=3, size=4):
    """A linear classifier of (size, size, channels) images with fixed weights."""
    model = keras.Sequential([keras.Input((size, size, channels)), keras.layers.Flatten(), keras.layers.Dense(classes)])
    rng = np.random.default_rng(1)
    model.set_weights(
        [rng.normal(0, 0.5, (size * size * channels, classes)).astype(np.float32), np.zeros(classes, np.float32)]
    )
    return model


def images(n=2, channels=1, size=4):
    return np.random.default_rng(2).random((n, size, size, channels), dtype=np.float32)


def config(**vision):
    """A run configuration of channels-last (4, 4) images, in the TensorFlow mode."""
    return generator_config(**{"channel_ix": 3, "mode": "tf", "input_dim": (4, 4), **vision})


def softmax(logits):
    return tf.nn.softmax(logits).numpy()


run = make_run(synthesis, linear, images, GREY)


def test_a_call_with_the_defaults_raises_the_target_probability(events):
    # Every parameter after `input` left out: all channels are colour, none is alpha.
    check_defaults(synthesis.generator, config, linear(channels=3), images(n=3, channels=3), softmax)


KIT = SimpleNamespace(run=run, config=config, images=lambda n: images(n=n), mode="tf")

# The Keras generator's own: it converts its alpha mask itself, and keeps the input mask as the caller gave it.
KERAS_MISTAKES = [
    (
        "a list of numbers past 64 bits as the alpha mask",
        lambda k: k.run(k.config(), alpha_mask=[[10**400]]),
        ValueError,
        "alpha_mask could not be converted to a tensor",
        False,
    ),
    (
        "a list as the input mask",
        lambda k: k.run(k.config(), input_mask=[[1.0]]),
        TypeError,
        "input_mask must be an array of the shape of one input item, (1, H, W, C), or None; got list",
        False,
    ),
    (
        "a channel axis past 64 bits",
        lambda k: k.run(k.config(alpha_only=True, channel_ix=2**63), input=images(channels=2)),
        ValueError,
        "config.vision_config.channel_ix does not join the colour and alpha channels",
        False,
    ),
    (
        "a channel selection past 64 bits",
        lambda k: k.run(k.config(), channel_slice=2**63),
        ValueError,
        "channel_slice does not select channels of the batch of shape (2, 4, 4, 1)",
        False,
    ),
]


@pytest.mark.parametrize(
    "label, call, error, words, before_logger", MISTAKES + KERAS_MISTAKES, ids=[m[0] for m in MISTAKES + KERAS_MISTAKES]
)
def test_mistakes_are_refused_naming_what_to_fix(events, label, call, error, words, before_logger):
    check_mistake(events, lambda: call(KIT), error, words(KIT) if callable(words) else words, before_logger)


def test_kernels_larger_than_the_images_are_applied(events, monkeypatch):
    # The blur pads with zeros ("SAME"): a kernel of 39 pixels on images of 8 x 8 applies, its taps beyond the
    # images meeting zeros.
    kernels, real = [], synthesis.blur

    def blur(x, ks=3, sigma=1.0):
        kernels.append(int(ks))
        return real(x, ks=ks, sigma=sigma)

    monkeypatch.setattr(synthesis, "blur", blur)
    x = np.zeros((1, 8, 8, 1), np.float32)
    final_inputs, *_ = run(
        config(max_steps=3, use_blur=True, input_dim=(40,), blur_max=1.0, lr=0.5),
        model=linear(size=8),
        input=x,
        target_mask=diagonal_mask(1),
    )
    assert kernels == [39, 11, 3]
    assert np.isfinite(final_inputs).all() and not np.allclose(final_inputs, x)


def test_kernels_whose_table_passes_its_bound_are_refused(events):
    # A kernel of 8999 pixels would make a Gaussian table of 309 MiB, past the blur's 256 MiB (8192 pixels).
    with pytest.raises(
        ValueError,
        match=r"input_dim \(9000,\) gives blur kernels of up to 8999 pixels, whose 8999 x "
        r"8999 Gaussian table would take 309 MiB: the blur takes kernels of up to "
        r"8192 pixels \(a table of 256 MiB\)",
    ):
        run(
            config(max_steps=3, use_blur=True, input_dim=(9000,), blur_max=1.0),
            input=images(n=1),
            target_mask=diagonal_mask(1),
        )
    assert not [e for e in events if e[0] in ("step_log", "verbose_log")]
