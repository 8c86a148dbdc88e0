"""The mistakes a caller makes and how both generators answer them: the slips of a new user, refused or
warned of (SLIPS, check_slip: step counts, log_freq, one callable where a list is expected, objects of the
other framework (FRAMEWORKS), models of several outputs, images that are no finite numbers, misspelt run
types), and the mistakes in a call refused naming what to fix (MISTAKES, check_mistake), with the words of
their messages.

The cases take the test module's kit `k` (its `run`, `config`, `images`, `objective`, `model_of_outputs`,
`module` and `mode`, as GeneratorContract has them). No framework is imported here.
"""

import warnings

import numpy as np
import pytest

from support.generator_reads import OnlyIndex, schedule, without_field

# ---------------------------------------------------------------- a new user's slips

STEP_COUNT = "config.vision_config.max_steps must be an integer of 1 or more, the number of optimisation steps; got "
LOG_FREQ = (
    "config.vision_config.log_freq must be an integer other than 0, the number of steps between image reports (a "
    "negative one counts as its absolute value); got "
)


# log_freq values refused, with their error: 0, as an integer, a float or through __index__, and values of no
# whole number (a float of a whole value runs as that integer: SCHEDULE_CASES). A numpy array of a float is no
# float.
BAD_LOG_FREQS = [
    (0, ValueError),
    (0.0, ValueError),
    (OnlyIndex(0), ValueError),
    (2.5, TypeError),
    (np.float32(2.5), TypeError),
    (float("inf"), TypeError),
    (float("nan"), TypeError),
    (np.array(2.0), TypeError),
    ("4", TypeError),
]
ONE_CALLABLE = "must be a list of {}; got one callable, never_called (a list of one, [never_called], runs it alone)"
OPTIMISER_MADE = (
    "optim must be an optimiser class, which the generator instantiates once per item with the item's learning rate "
    "from the run configuration; got an instance of Adam: pass the class itself (Adam, not Adam(...))"
)

# Each framework's generator module, what it works on, and its objectives and transforms modules.
FRAMEWORKS = {
    "pt": ("lumvex.vision.generation", "PyTorch tensors", "lumvex.vision.objectives", "lumvex.vision.transforms"),
    "tf": (
        "lumvex.vision.keras_synthesis",
        "TensorFlow tensors",
        "lumvex.vision.keras_criteria",
        "lumvex.vision.keras_augment",
    ),
}


def other_frameworks(k, kind, qualname, body=None):
    """A callable as the other framework's `kind` module ("objectives" or "transforms") makes it, named as its
    functions and its factories' closures are (test_own_objectives_and_transforms_carry_their_modules_names
    checks the names in each framework's own suite): its module and qualified name. It runs `body`, or fails
    the test when called."""

    def stand_in(*args, **kwargs):
        if body is None:
            raise AssertionError("a refused call reached the other framework's callable")
        return body(*args, **kwargs)

    _, _, objectives, transforms = FRAMEWORKS["tf" if k.mode == "pt" else "pt"]
    stand_in.__module__ = objectives if kind == "objectives" else transforms
    stand_in.__qualname__ = qualname
    return stand_in


def refused_as_the_other_frameworks(where, kind, qualname):
    """The words that refuse the other framework's `kind` object `qualname`, given as `where`, in `k`'s generator."""

    def words(k):
        generator, tensors, objectives, transforms = FRAMEWORKS[k.mode]
        _, its_tensors, its_objectives, its_transforms = FRAMEWORKS["tf" if k.mode == "pt" else "pt"]
        module, use = (its_objectives, objectives) if kind == "objectives" else (its_transforms, transforms)
        return (
            f"{where} is {qualname} from {module}, which works on {its_tensors}: this generator ({generator}) works "
            f"on {tensors}; use the {kind} of {use} instead"
        )

    return words


def optimiser_made(k):
    """The generator's default optimiser class, instantiated by the caller with a learning rate."""
    adam = k.module.generator.__defaults__[5]
    if k.mode == "tf":
        return adam(0.01)
    return adam([k.module.torch.nn.Parameter(k.module.torch.zeros(1))], lr=0.01)


SEVERAL_OUTPUTS = (
    "expected a tensor of logits (a model of several outputs must be wrapped so that it returns the logits alone)"
)
NOT_FINITE = (
    "input holds NaN or infinite values, or values beyond 32-bit floats (item(s) 1): the starting images "
    "must be finite numbers"
)
UNKNOWN_TYPE = (
    'type \'protoype\' is not a run type of the generators, which know "prototype", "baseline", "isolation" '
    'and "sample_isolation" and run any other type as an "isolation" run does'
)
# A misspelt run type runs as an isolation: from isolation_lr, every step kept.
TYPE_SETTINGS = dict(lr=0.05, isolation_lr=0.25, max_steps=3, verbose=1)


def with_value(images, value, dtype=None):
    """`images` (as `dtype`, when given) with `value` in the first number of item 1."""
    images = images.astype(dtype) if dtype else images
    images[1, 0, 0, 0] = value
    return images


def unmarked_item_stays(k, result):
    """A run whose second mask row marks no class: its objective has nothing to raise, so the item stays as it
    started, while the first moves."""
    start = k.images(2)
    np.testing.assert_array_equal(result[0][1], start[1])
    assert not np.allclose(result[0][0], start[0])


def runs_as_isolation(k, result):
    """A run of a misspelt type gives what an isolation run gives, from isolation_lr."""
    again = k.run(k.config(**TYPE_SETTINGS), type="isolation")
    np.testing.assert_allclose(result[0], again[0], rtol=1e-6)
    np.testing.assert_allclose(result[1], again[1], rtol=1e-6)
    assert result[2].logged()[0][2]["lr_values"] == [0.25, 0.25]


class DescribedBar:
    """A progress bar as tqdm makes it: it notes the steps it was given and each description it is set to."""

    def __init__(self, steps):
        self.steps, self.descriptions = list(steps), []

    def set_description(self, desc):
        self.descriptions.append(desc)

    def __iter__(self):
        return iter(self.steps)


# The slips a new caller makes, both generators alike: (label, the call on the test module's kit, what follows).
# What follows: ("raises", error, words of its message or the function of the kit that gives them, whether it is
# refused before the run recorder is made), after which no step has run; ("warns", words of the one warning, the
# check of the result the run goes on to give); ("describes", the description of the step progress bar, or None
# for a progress bar that is a plain iterable, with which the run goes on as ever). The kit: `run`, `config` and
# `images(n)` as MISTAKES have them, `model_of_outputs(form)`, the test module's linear model returning its logits
# twice ("two") or in a dictionary ("dict"), its `objective`, its generator `module` and its `mode`.
SLIPS = [
    ("max_steps of 0", lambda k: k.run(k.config(max_steps=0)), ("raises", ValueError, STEP_COUNT + "0", False)),
    ("max_steps below 0", lambda k: k.run(k.config(max_steps=-3)), ("raises", ValueError, STEP_COUNT + "-3", False)),
    ("max_steps of 5.0", lambda k: k.run(k.config(max_steps=5.0)), ("raises", TypeError, STEP_COUNT + "5.0", False)),
    (
        "max_steps of 5.0 with the blur schedule",
        lambda k: k.run(k.config(max_steps=5.0, use_blur=True, input_dim=(4, 4))),
        ("raises", TypeError, STEP_COUNT + "5.0", False),
    ),
    ("max_steps as text", lambda k: k.run(k.config(max_steps="5")), ("raises", TypeError, STEP_COUNT + "'5'", False)),
    ("log_freq of 2.5", lambda k: k.run(k.config(log_freq=2.5)), ("raises", TypeError, LOG_FREQ + "2.5", False)),
    (
        "objectives as one callable",
        lambda k: k.run(k.config(), objectives=never_called),
        ("raises", TypeError, "objectives " + ONE_CALLABLE.format("objective functions"), True),
    ),
    (
        "post_processing as one callable",
        lambda k: k.run(k.config(), post_processing=never_called),
        ("raises", TypeError, "post_processing " + ONE_CALLABLE.format("callables applied to the logged images"), True),
    ),
    (
        "objectives of no list",
        lambda k: k.run(k.config(), objectives=3),
        ("raises", TypeError, "objectives must be a list of objective functions; got int", True),
    ),
    (
        "an optimiser made ahead",
        lambda k: k.run(k.config(), optim=optimiser_made(k)),
        ("raises", TypeError, OPTIMISER_MADE, True),
    ),
    (
        "an objective of the other framework",
        lambda k: k.run(k.config(), objectives=[k.objective, other_frameworks(k, "objectives", "logit_objective")]),
        ("raises", TypeError, refused_as_the_other_frameworks("objectives[1]", "objectives", "logit_objective"), True),
    ),
    (
        "a transform of the other framework's factory",
        lambda k: k.run(k.config(), transforms=[other_frameworks(k, "transforms", "random_transform.<locals>.inner")]),
        (
            "raises",
            TypeError,
            refused_as_the_other_frameworks("transforms[0]", "transforms", "random_transform.<locals>.inner"),
            True,
        ),
    ),
    (
        "preprocessing of the other framework",
        lambda k: k.run(k.config(), preprocessing=other_frameworks(k, "transforms", "normalise")),
        ("raises", TypeError, refused_as_the_other_frameworks("preprocessing", "transforms", "normalise"), True),
    ),
    (
        "post-processing of the other framework",
        lambda k: k.run(k.config(), post_processing=[lambda x: x, other_frameworks(k, "transforms", "normalise")]),
        ("raises", TypeError, refused_as_the_other_frameworks("post_processing[1]", "transforms", "normalise"), True),
    ),
    (
        "preprocessing as a list",
        lambda k: k.run(k.config(), preprocessing=[lambda t: t]),
        (
            "raises",
            TypeError,
            "preprocessing must be one callable, applied to every batch before the model; got list "
            "(compose(preprocessing) makes one callable of a list of callables)",
            True,
        ),
    ),
    (
        "a model of two outputs",
        lambda k: k.run(k.config(), model=k.model_of_outputs("two")),
        ("raises", TypeError, "for the input batch, " + SEVERAL_OUTPUTS, False),
    ),
    (
        "a model of a dict output",
        lambda k: k.run(k.config(), model=k.model_of_outputs("dict")),
        ("raises", TypeError, "the model returned dict for the input batch, " + SEVERAL_OUTPUTS, False),
    ),
    (
        "NaN in a start image",
        lambda k: k.run(k.config(), input=with_value(k.images(2), np.nan)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "an infinity in a start image",
        lambda k: k.run(k.config(), input=with_value(k.images(2), -np.inf)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "a start image beyond 32-bit floats",
        lambda k: k.run(k.config(), input=with_value(k.images(2), 1e300, np.float64)),
        ("raises", ValueError, NOT_FINITE, True),
    ),
    (
        "a target-mask row marking no class",
        lambda k: k.run(k.config(), target_mask=np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])),
        ("warns", "target_mask row 1 marks no class (no entry equals 1)", unmarked_item_stays),
    ),
    (
        "a misspelt run type",
        lambda k: k.run(k.config(**TYPE_SETTINGS), type="protoype"),
        ("warns", UNKNOWN_TYPE, runs_as_isolation),
    ),
    ("the steps of a prototype run", lambda k: k.run(k.config(max_steps=3)), ("describes", "prototype steps")),
    (
        "the steps of a baseline run",
        lambda k: k.run(k.config(max_steps=3), type="baseline"),
        ("describes", "baseline steps"),
    ),
    (
        "the steps of an isolation run",
        lambda k: k.run(k.config(max_steps=3), type="isolation"),
        ("describes", "isolation steps"),
    ),
    (
        "the steps of a sample isolation run",
        lambda k: k.run(k.config(max_steps=3), type="sample_isolation"),
        ("describes", "sample isolation steps"),
    ),
    (
        "the steps of a misspelt run type",
        lambda k: k.run(k.config(max_steps=3), type="protoype"),
        ("describes", "isolation steps"),
    ),
    ("a progress bar of plain steps", lambda k: k.run(k.config(max_steps=3)), ("describes", None)),
]


def check_slip(k, monkeypatch, events, call, outcome):
    """A SLIPS case on the test module's kit `k`, with the stand-in recorder's `events`."""
    kind, *what = outcome
    if kind == "raises":
        error, words, before_logger = what
        words = words(k) if callable(words) else words
        check_mistake(events, lambda: call(k), error, words, before_logger)
        assert not [e for e in events if e[0] in ("step_log", "verbose_log")]
        return
    if kind == "describes":
        (words,) = what
        bars = []

        def tqdm(steps):
            bars.append(steps if words is None else DescribedBar(steps))
            return bars[-1]

        monkeypatch.setattr(k.module, "tqdm", tqdm)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            *_, logger = call(k)
        assert schedule(logger)[-1] == "F3"
        if words is not None:
            # The bar is made over the steps alone, then told what it counts.
            assert [(b.steps, b.descriptions) for b in bars] == [([1, 2, 3], [words])]
        return
    words, fallback = what
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(k)
    said = [w for w in caught if words in str(w.message)]
    # Once, as a UserWarning shown at the line that called the generator.
    assert len(said) == 1, [str(w.message) for w in caught]
    assert said[0].category is UserWarning and said[0].filename == k.run.__code__.co_filename
    fallback(k, result)


# ---------------------------------------------------------------- mistakes in a call

# What the interpreter, numpy or a framework says when a mistake reaches it unchecked: texts that tell a
# caller nothing about what to fix.
UNHELPFUL_TEXTS = (
    "Calling nonzero on 0d arrays",
    "object is not iterable",
    "not enough values to unpack",
    "string indices must be integers",
    "list index out of range",
    "frame #",
    "c10::",
    "std::",
)


def never_called(**_):
    """An objective of a call refused before any step."""
    raise AssertionError("a refused call reached its objectives")


class Interrupted:
    """A value whose `shape` raises `kind` (KeyboardInterrupt, SystemExit): what is not an Exception is the
    caller's to see, wherever the generator reads the shape."""

    def __init__(self, kind):
        self.kind = kind

    @property
    def shape(self):
        raise self.kind("shape interrupted")


def with_huge_number(images):
    """The images as nested lists, their first number an integer past 64 bits."""
    nested = images.tolist()
    nested[0][0][0][0] = 10**400
    return nested


def pil_image(mode):
    """A 4 x 4 image of `mode` ("L", "RGB") as Image.open(...) gives a photo: channels last, no batch axis."""
    from PIL import Image

    return Image.new(mode, (4, 4), "white")


# A PIL image is one image with its channels last: each generator says how to make of it a batch of its
# layout. The shape of a 4 x 4 image of each mode as an array, and the hint by (generator, mode).
PIL_SHAPES = {"L": "(4, 4)", "RGB": "(4, 4, 3)"}
PIL_HINTS = {
    ("pt", "L"): "convert it to an array and add the batch axis and its channel axis, np.asarray(image)[None, None]",
    ("pt", "RGB"): "convert it to an array, move its channels first and add the batch axis, "
    "np.asarray(image).transpose(2, 0, 1)[None]",
    ("tf", "L"): "convert it to an array and add the batch axis and its channel axis, "
    "np.asarray(image)[None, :, :, None]",
    ("tf", "RGB"): "convert it to an array and add the batch axis, np.asarray(image)[None]",
}
BATCH_FORMS = {"pt": "(N, C, H, W)", "tf": "(N, H, W, C)"}


def pil_refusal(mode):
    """The words that refuse a PIL image of `mode` in the generator of a kit `k` (by its `mode`)."""
    return lambda k: (
        f"input must be a batch of images of shape {BATCH_FORMS[k.mode]}, one image per row of target_mask; got a "
        f"PIL image, one image with its channels last and no batch axis (an array of shape {PIL_SHAPES[mode]}): "
        + PIL_HINTS[k.mode, mode]
    )


# Mistakes both generators refuse alike: (label, the call, the error class or classes, words of its message
# or the function of the kit that gives them, whether it is refused before the run recorder is made). A call
# gets a kit of the test module's own makers: `run` and `config`, as its tests call the generator (a linear
# model of 4x4 one-channel images and three classes, two images, a diagonal target mask), `images(n)` in its
# layout, and its `mode` ("pt" or "tf").
MISTAKES = [
    (
        "class ids as the target mask",
        lambda k: k.run(k.config(), target_mask=[0, 1]),
        ValueError,
        "target_mask must be a 2-D array with one row per image of input",
        True,
    ),
    (
        "one class id as the target mask",
        lambda k: k.run(k.config(), target_mask=1),
        ValueError,
        "np.eye(classes)[ids]",
        True,
    ),
    (
        "one one-hot row as the target mask",
        lambda k: k.run(k.config(), input=k.images(1), target_mask=[0, 1, 0]),
        ValueError,
        "shape (1, classes); got a list of shape (3,)",
        True,
    ),
    (
        "more mask rows than images",
        lambda k: k.run(k.config(), target_mask=np.eye(3)),
        ValueError,
        "shape (2, classes); got shape (3, 3)",
        True,
    ),
    (
        "an image without its batch axis",
        lambda k: k.run(k.config(), input=k.images(1)[0], target_mask=np.eye(1, 3)),
        ValueError,
        "without its batch axis",
        True,
    ),
    (
        "a grey PIL image as the input",
        lambda k: k.run(k.config(), input=pil_image("L"), target_mask=np.eye(1, 3)),
        ValueError,
        pil_refusal("L"),
        True,
    ),
    (
        "a colour PIL image as the input",
        lambda k: k.run(k.config(), input=pil_image("RGB"), target_mask=np.eye(1, 3)),
        ValueError,
        pil_refusal("RGB"),
        True,
    ),
    (
        "images of rank 5",
        lambda k: k.run(k.config(), input=k.images(2)[None]),
        ValueError,
        "input must be a batch of images of shape",
        True,
    ),
    (
        "a number past 64 bits as the input",
        lambda k: k.run(k.config(), input=2**63),
        ValueError,
        "input must be a batch of images",
        True,
    ),
    (
        "an alpha selection that cuts the batch axis",
        lambda k: k.run(
            k.config(alpha_only=True), input=k.images(1), target_mask=np.eye(1, 3), alpha_slice=slice(1, 2)
        ),
        ValueError,
        "alpha_slice must keep every item of input (select along the channel axis): it kept 0 of 1 items",
        False,
    ),
    (
        "a mask with fewer columns than the model's classes",
        lambda k: k.run(k.config(class_list=["zero", "one"]), target_mask=np.eye(2)),
        ValueError,
        "target_mask has 2 columns but the model gives 3 class scores",
        False,
    ),
    (
        "three weights for one objective",
        lambda k: k.run(k.config(), objective_weights=[1.0, 2.0, 3.0]),
        ValueError,
        "objective_weights holds 3 weight(s) for 1 objective(s): one weight per objective, or one weight for all of "
        "them, is expected",
        True,
    ),
    (
        "two weights for three objectives",
        lambda k: k.run(k.config(), objectives=[never_called] * 3, objective_weights=[2.0, 1.0]),
        ValueError,
        "objective_weights holds 2 weight(s) for 3 objective(s)",
        True,
    ),
    (
        "one weight and no objective",
        lambda k: k.run(k.config(), objectives=[], objective_weights=[2.0]),
        ValueError,
        "objective_weights holds 1 weight(s) for 0 objective(s)",
        True,
    ),
    (
        "an input whose shape is interrupted",
        lambda k: k.run(k.config(), input=Interrupted(KeyboardInterrupt)),
        KeyboardInterrupt,
        "shape interrupted",
        True,
    ),
    (
        "a target mask whose shape exits",
        lambda k: k.run(k.config(), target_mask=Interrupted(SystemExit)),
        SystemExit,
        "shape interrupted",
        True,
    ),
    (
        "weights whose shape is interrupted",
        lambda k: k.run(k.config(), objective_weights=Interrupted(KeyboardInterrupt)),
        KeyboardInterrupt,
        "shape interrupted",
        True,
    ),
    (
        "no vision record",
        lambda k: k.run(without_field(k.config(), "config", "vision_config")),
        AttributeError,
        "config has no field 'vision_config'",
        False,
    ),
    (
        "no device",
        lambda k: k.run(without_field(k.config(), "user_config", "device")),
        AttributeError,
        "config.user_config has no field 'device'",
        False,
    ),
    (
        "no learning rate",
        lambda k: k.run(without_field(k.config(), "vision_config", "lr")),
        AttributeError,
        "config.vision_config has no field 'lr'",
        False,
    ),
    (
        "no input_dim with the blur on",
        lambda k: k.run(without_field(k.config(use_blur=True), "vision_config", "input_dim")),
        AttributeError,
        "config.vision_config has no field 'input_dim'",
        False,
    ),
    (
        "input_dim past 32 bits",
        lambda k: k.run(k.config(use_blur=True, input_dim=(10**30,))),
        ValueError,
        f"input_dim ({10**30},) holds the size {10**30}",
        False,
    ),
    (
        "input_dim whose products pass a double",
        lambda k: k.run(k.config(use_blur=True, input_dim=(64.0,), blur_min=10**400)),
        ValueError,
        "input_dim (64.0,), blur_max 0.5 and blur_min 1000",
        False,
    ),
    (
        "weights past 64 bits",
        lambda k: k.run(k.config(), objective_weights=[10**400]),
        (OverflowError, ValueError),
        "objective_weights could not be converted to a tensor",
        False,
    ),
    (
        "mask numbers past 64 bits",
        lambda k: k.run(k.config(), target_mask=[[10**400, 0, 0], [0, 1, 0]]),
        (OverflowError, ValueError),
        "target_mask could not be converted to a tensor",
        False,
    ),
    (
        "image numbers past 64 bits",
        lambda k: k.run(k.config(), input=with_huge_number(k.images(2))),
        (OverflowError, ValueError),
        "input could not be converted to a tensor",
        False,
    ),
]


def check_mistake(events, call, error, words, before_logger):
    """A MISTAKES case: its error, naming what to fix in the caller's terms, with no framework's or
    interpreter's unhelpful text anywhere in its chain; and, when `before_logger`, raised before the run
    recorder was made."""
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value), str(caught.value)
    chain, e = [], caught.value
    while e is not None:
        chain.append(str(e))
        e = e.__cause__ or e.__context__
    for text in UNHELPFUL_TEXTS:
        assert text not in chain[0], chain[0]
        assert not any(text in link for link in chain if text in ("frame #", "c10::", "std::")), chain
    if before_logger:
        assert not [e for e in events if e[0] in ("Logger", "update")]
