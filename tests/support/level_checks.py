"""The slips of get_transforms and compose that both transform modules refuse or warn about alike.
Framework-neutral."""

import warnings

import numpy as np
import pytest

# Image sizes that are no numbers: (transf, height, width, words of the TypeError).
SIZE_SLIPS = [
    ("s", "16", "16", ["get_transforms: height must be the image's height in pixels", "got str '16'"]),
    ("m", 16, None, ["get_transforms: width must be the image's width in pixels", "got NoneType None"]),
    ("roll", [16], 16, ["height", "got list [16]"]),
    ("random_crop", 16, b"16", ["width", "got bytes b'16'"]),
    ("unknown", "16", 16, ["height", "got str '16'"]),  # refused whatever the level
]

# Sizes that are numbers of another type than int, taken as they are.
NUMBER_SIZES = [(16.0, 16.0), (np.int64(16), np.int32(16)), (np.float32(16), 16)]

# Level names outside the table: the list holds no augmentation, and one warning names the level names.
UNKNOWN_NAMES = ["small", "", "S", "ROLL", "shift ", 3]
LEVEL_NAMES = '"s", "m", "l", "xl", "shift", "shift_scale", "roll", "random_crop"'


def check_size_slip(get_transforms, transf, height, width, words):
    """The call is refused with TypeError naming the size, before any closure is made."""
    with pytest.raises(TypeError) as refused:
        get_transforms(transf, height, width, None, None, alpha=True)
    for word in words:
        assert word in str(refused.value)


def check_unknown_name(get_transforms, transf, alpha):
    """An unknown level name gives the list without augmentation (the alpha closure alone, or nothing), with
    one warning attributed to the caller's line; None asks for no level and is not warned about."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = get_transforms(transf, 8, 8, np.s_[:, :3], np.s_[:, 3:], alpha=alpha)
    assert len(made) == (1 if alpha else 0)
    ours = [w for w in caught if "get_transforms" in str(w.message)]
    if transf is None:
        assert ours == []
        return made
    (warning,) = ours
    assert warning.category is UserWarning and warning.filename == __file__
    assert str(warning.message) == (
        f"get_transforms: transf {transf!r} is no level name ({LEVEL_NAMES}): the list holds no augmentation"
    )
    return made


# What compose may be given in place of a list of transforms, and what its refusal must say: (label, the value
# from the framework's sigmoid, words of the TypeError).
COMPOSE_SLIPS = [
    (
        "one transform alone",
        lambda sigmoid: sigmoid,
        ["compose: transforms must be a list of transforms", "or None", "give one transform as a list of one"],
    ),
    ("a number", lambda sigmoid: 5, ["compose: transforms must be a list of transforms", "got 5 (int)"]),
    ("a class of transforms", lambda sigmoid: type(sigmoid), ["transforms must be a list", "[transform]"]),
]


class Indexed:
    """A sequence by __getitem__ alone, as the iteration protocol takes it."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, k):
        return self.items[k]


# Iterables of transforms other than lists, taken as they are: (label, the iterable from two transforms).
COMPOSE_ITERABLES = [
    ("a tuple", lambda f, g: (f, g)),
    ("a generator", lambda f, g: (t for t in (f, g))),
    ("a sequence by __getitem__", lambda f, g: Indexed(f, g)),
]


def check_compose_slip(compose, transforms, words):
    """compose(transforms) is refused at once with TypeError in every word of `words`, not with the
    interpreter's "object is not iterable" at the closure's first call."""
    with pytest.raises(TypeError) as refused:
        compose(transforms)
    message = str(refused.value)
    for word in words:
        assert word in message
    assert "is not iterable" not in message
