"""lumvex.vision.saliency under hostile arguments, in child interpreters.

hierarchical_perturbation is run on an 8 x 8 image (two levels) with each hostile value in each
of its parameters, with models whose outputs disagree with what they were given, with run loggers
and progress bars that misbehave; normalise with every hostile tensor. Each call must end in a
result or an ordinary Python exception: never a crash, never SystemError, never a C++ text.
"""

import pytest

from robustness.harness import Case, check_table
from robustness.hostile import FLAGS, NUMBERS, PIL_IMAGES, TORCH_TENSORS, template_cases

SETUP = """
import itertools
from types import SimpleNamespace
import numpy as np
import torch
from lumvex.vision import saliency
from robustness.hostile import *
from support.configs import make_config
from support.saliency_resizing import Kept, Resizing, Through


class QuietLogger:
    \"\"\"Stands in for the run recorder: takes every call, writes nothing.\"\"\"

    def __init__(self, *args, **kwargs):
        self.logged = []

    def update(self, *args, **kwargs):
        pass

    def verbose_log(self, *args, **kwargs):
        self.logged.append((args[0], kwargs.get("final")))


NAMES = {name: getattr(saliency, name) for name in ("normalise_each", "gaussian_blur")}


def reset():
    \"\"\"Puts the module's globals back as the set-up made them (a case may have replaced one).\"\"\"
    saliency.Logger = QuietLogger
    saliency.tqdm = lambda items: items
    for name, value in NAMES.items():
        setattr(saliency, name, value)
    torch.set_default_dtype(torch.float32)


reset()
torch.manual_seed(0)


class Net(torch.nn.Module):
    \"\"\"Five logits from a 4-channel image; `rows` rows of output for every batch given.\"\"\"

    def __init__(self, out=None):
        super().__init__()
        self.conv = torch.nn.Conv2d(4, 6, 3, padding=1)
        self.head = torch.nn.Linear(6, 5)
        self.out = out

    def forward(self, x):
        logits = self.head(self.conv(x).mean(dim=(2, 3)))
        return logits if self.out is None else self.out(logits)


config = make_config(max_steps=10, vision={"class_list": list("abcde")})
image = torch.rand(1, 4, 8, 8)
mask = np.eye(5)[[1, 3]]


def run(**changed):
    args = dict(config=config, model=Net(), target_mask=mask, input=image)
    args.update(changed)
    return saliency.hierarchical_perturbation(**args)


def error_of(**changed):
    \"\"\"The error run(**changed) raises, as "Kind: message", or None.\"\"\"
    try:
        run(**changed)
    except Exception as e:
        return type(e).__name__ + ": " + str(e)


def bar(make):
    \"\"\"Puts `make(items)` in place of the progress bar.\"\"\"
    saliency.tqdm = make


def resized_run(**changed):
    \"\"\"run(**changed) with the module's torch keeping what its factory functions (zeros, ones, empty, eye,
    from_numpy) give back or are handed, and the model resizing all of it in place before each of its calls;
    also the same call run plainly.\"\"\"
    kept = Kept()
    saliency.torch = Through(torch, kept, ["zeros", "ones", "empty", "eye", "from_numpy"])
    net = changed.pop("model", Net())
    model = Resizing(net, kept)
    try:
        out = run(model=model, **changed)
    finally:
        saliency.torch = torch
    return out, run(model=net, **changed), model.grown


def resizing_normalise_each():
    \"\"\"Puts in place of normalise_each one that resizes, in place, what it was handed before.\"\"\"
    kept, real = Kept(), NAMES["normalise_each"]
    saliency.normalise_each = lambda x: real(kept.keep(x)) if kept.resize_all() >= 0 else None
"""

MODELS = {
    "returns None": "Net(lambda l: None)",
    "returns a list": "Net(lambda l: l.tolist())",
    "returns fewer rows": "Net(lambda l: l[:1])",
    "returns more rows": "Net(lambda l: torch.cat([l, l]))",
    "returns no rows": "Net(lambda l: l[:0])",
    "returns two classes": "Net(lambda l: l[:, :2])",
    "returns 0-d": "Net(lambda l: l.sum())",
    "returns rank 3": "Net(lambda l: l[:, :, None])",
    "returns NaN": "Net(lambda l: l * NAN)",
    "returns integers": "Net(lambda l: (l * 100).long())",
    "returns complex": "Net(lambda l: l.to(torch.complex64))",
    "returns with grad": "Net(lambda l: l.detach().requires_grad_(True) * 2)",
    "returns numpy": "Net(lambda l: l.numpy())",
    "returns a dim()-lying tensor": "Net(lambda l: lying_dim_tensor(l, 7))",
    "returns a shape-lying tensor": "Net(lambda l: lying_shape_tensor(l, (HUGE, 5)))",
    "returns an object holding its logits": "Net(lambda l: SimpleNamespace(logits=l))",
    "returns an object whose logits raise": "Net(lambda l: type('O', (), {'logits': property(lambda s: 1 / 0)})())",
    "raises": "Net(lambda l: 1 / 0)",
    "depends on the batch": "Net(lambda l: l + l.mean(0, keepdim=True))",
    "not a module": "lambda x: x",
    "None": "None",
}

MASKS = {
    **TORCH_TENSORS,
    "row without a 1": "np.zeros((2, 5))",
    "rows of two 1s": "np.eye(5)[[1, 3]] + np.eye(5)[[2, 4]]",
    "rows of different counts": "np.array([[1, 0, 0, 0, 0], [1, 1, 0, 0, 0]])",
    "no rows": "np.zeros((0, 5))",
    "a column past the logits": "np.eye(9)[[8]]",
    "rows whose == answers a big array": "[np.zeros(5).view(big_eq_array())]",
    "a list of lists": "[[0, 1, 0, 0, 0]]",
    "a row list whose len lies": "LyingLen([np.eye(5)[1]], claimed=10**9)",
}

TEXTS = {
    **NUMBERS,
    "empty": "''",
    "blur": "'blur'",
    "nearest": "'nearest'",
    "bicubic": "'bicubic'",
    "var": "'var'",
    "text with a NUL": "'mean\\0'",
    "str subclass": "type('S', (str,), {})('mean')",
}

CONFIGS = {
    "None": "None",
    "no vision record": "SimpleNamespace(device='cpu', max_steps=10)",
    "no device": "SimpleNamespace(max_steps=10, vision_config=config.vision_config, user_config=config.user_config)",
    "device None": "make_config(vision={'class_list': list('abcde')}, device=None)",
    "device meta": "make_config(vision={'class_list': list('abcde')}, device='meta')",
    "device surrogate": "make_config(vision={'class_list': list('abcde')}, device=SURROGATE)",
    "no max_steps": "SimpleNamespace(device='cpu', vision_config=config.vision_config)",
    "class list None": "make_config(vision={'class_list': None})",
    "class list of numbers": "make_config(vision={'class_list': list(range(5))})",
    "class list lying about its length": "make_config(vision={'class_list': LyingLen(list('ab'), claimed=10**9)})",
    **{
        "max_steps " + k: "make_config(vision={'class_list': list('abcde')}, max_steps=%s)" % v
        for k, v in NUMBERS.items()
    },
}

LOGGERS = {
    "update raises": "type('L', (QuietLogger,), {'update': lambda self, *a: 1 / 0})()",
    "verbose_log raises": "type('L', (QuietLogger,), {'verbose_log': lambda self, *a, **k: 1 / 0})()",
    "no update": "object()",
    "a number": "HUGE",
}

BARS = {
    "yields nothing": "lambda items: []",
    "yields one item": "lambda items: [0]",
    "yields huge numbers": "lambda items: [HUGE] * 10**4",
    "yields text": "lambda items: ['x'] * 3",
    "never ends": "lambda items: itertools.count(10**18)",
    "raises midway": "lambda items: (1 / (3 - i) for i in range(10))",
    "is not iterable": "lambda items: 5",
    "raises when made": "lambda items: 1 / 0",
}

TEMPLATES = {
    "input": [("input", "run(input={})", TORCH_TENSORS)],
    "model and mask": [("model", "run(model={})", MODELS), ("target_mask", "run(target_mask={})", MASKS)],
    "substrate": [("substrate", "run(substrate={})", {**TORCH_TENSORS, **TEXTS})],
    "modes": [
        ("threshold_mode", "run(threshold_mode={})", TEXTS),
        ("interp_mode", "run(interp_mode={})", TEXTS),
        ("max_depth", "run(max_depth={})", NUMBERS),
        ("post_processing", "run(post_processing={})", FLAGS),
    ],
    "run": [
        ("config", "run(config={})", CONFIGS),
        ("logger", "run(logger={})", LOGGERS),
        ("progress bar", "bar({})\nrun()", BARS),
        ("type", "run(type={})", NUMBERS),
        ("base_classes", "run(base_classes={})", NUMBERS),
    ],
    "normalise": [("normalise x", "saliency.normalise({})", TORCH_TENSORS)],
}

# A RuntimeError in torch's own words, not the routine's naming of a model's precision.
TORCHS_OWN = "assert said.startswith('RuntimeError: ') and 'the model holds' not in said"

SPECIAL = [
    Case(
        "a model returning an object that holds its logits",
        "reset()\nrun(model=Net(lambda l: SimpleNamespace(logits=l)))",
        raises=("TypeError",),
    ),
    # A model of another precision than the images, named at its first call; one whose parameters cannot be
    # read, or that fails for another cause, fails in torch's own words.
    Case(
        "a double-precision model",
        "reset()\nsaid = error_of(model=Net().double())",
        returns="ok",
        check="assert said.startswith('RuntimeError: the model holds torch.float64 parameters')",
    ),
    Case(
        "a half-precision model",
        "reset()\nsaid = error_of(model=Net().half())",
        returns="ok",
        check="assert said.startswith('RuntimeError: the model holds torch.float16 parameters')",
    ),
    Case(
        "a double-precision model whose parameters raise",
        "reset()\nnet = Net().double()\nnet.parameters = lambda: 1 / 0\nsaid = error_of(model=net)",
        returns="ok",
        check=TORCHS_OWN,
    ),
    Case(
        "a double-precision model whose parameters are no tensors",
        "reset()\nnet = Net().double()\nnet.parameters = lambda: iter([None, object(), HUGE])\n"
        "net.buffers = lambda: LyingLen([Anything()], claimed=-1)\nsaid = error_of(model=net)",
        returns="ok",
        check=TORCHS_OWN,
    ),
    Case(
        "a double-precision model whose parameters' dtype raises",
        "reset()\nnet = Net().double()\n"
        "P = type('P', (), {'is_floating_point': lambda s: True, 'dtype': property(lambda s: 1 / 0)})\n"
        "net.parameters = lambda: iter([P()])\nsaid = error_of(model=net)",
        returns="ok",
        check=TORCHS_OWN,
    ),
    Case(
        "a double-precision model that casts its input, then fails on shapes",
        "reset()\nnet = Net(lambda l: l @ torch.ones(2, 2, dtype=torch.float64)).double()\n"
        "net.forward = lambda x, f=net.forward: f(x.double())\nsaid = error_of(model=net)",
        returns="ok",
        check=TORCHS_OWN + " and 'shapes' in said",
    ),
    Case("max_depth far below -1", "reset()\nrun(max_depth=-10**30)", raises=("ValueError",)),
    Case("max_depth just below -1", "reset()\nrun(max_depth=-2)", raises=("ValueError",)),
    Case(
        "max_depth far above the grid",
        "reset()\nout = run(max_depth=10**30)",
        returns="ok",
        check="assert out[2].logged == [(5, False), (10, True)]",
    ),
    Case("max_depth as an index-like", "reset()\nout = run(max_depth=LyingIndex(1))"),
    Case(
        "a model with fewer rows than the batch it is given",
        "reset()\nrun(model=Net(lambda l: l[:1]))",
        raises=("ValueError",),
    ),
    Case(
        "a progress bar that yields huge numbers",
        "reset()\nbar(lambda items: [HUGE] * 10**4)\nout = run()",
        returns="ok",
        check="assert out[2].logged == [(5, False), (10, True)]",
    ),
    Case(
        "a progress bar that never ends",
        "reset()\nbar(lambda items: itertools.count())\nout = run()",
        returns="ok",
        check="assert out[2].logged == [(5, False), (10, True)]",
    ),
    Case(
        "a progress bar that yields nothing still does the work",
        "bar(lambda items: [])\nrun_a = run()\nbar(lambda items: items)\ntorch.manual_seed(0)\n"
        "net = Net()\nbar(lambda items: [])\ntorch.manual_seed(1)\na = run(model=net, substrate='fade')\n"
        "bar(lambda items: items)\ntorch.manual_seed(1)\nb = run(model=net, substrate='fade')",
        returns="ok",
        check="assert torch.equal(a[0], b[0])",
    ),
    Case(
        "an image whose shape claims a huge length",
        "run(input=lying_shape_tensor(image, (1, 4, HUGE, 8)))",
        raises=("OverflowError",),
    ),
    Case("a substrate of the wrong shape", "reset()\nrun(substrate=torch.rand(1, 4, 4, 4))", raises=("ValueError",)),
    Case("a substrate as a numpy array", "reset()\nrun(substrate=np.zeros((1, 4, 8, 8)))", raises=("TypeError",)),
    Case(
        "a substrate whose shape claims a huge length",
        "reset()\nrun(substrate=lying_shape_tensor(image, (1, 4, HUGE, 8)))",
        raises=("ValueError",),
    ),
    Case(
        "a class list without a target's label",
        "reset()\nrun(config=make_config(max_steps=10, vision={'class_list': list('ab')}))",
        raises=("ValueError",),
    ),
    Case(
        "a class list with the targets' labels alone",
        "reset()\nout = run(config=make_config(max_steps=10, vision={'class_list': list('abcd')}))",
        returns="ok",
    ),
    Case(
        "max_depth 0 with warnings as errors",
        "reset()\nimport warnings\nwith warnings.catch_warnings():\n    warnings.simplefilter('error')\n"
        "    run(max_depth=0)",
        raises=("UserWarning",),
    ),
    Case("a substrate with grad", "reset()\nrun(substrate=torch.rand(1, 4, 8, 8, requires_grad=True))"),
    Case(
        "a double-precision run",
        "reset()\ntorch.set_default_dtype(torch.float64)\nout = run(model=Net().double())",
        returns="ok",
    ),
    Case(
        "a replaced normalise_each returning a list",
        "reset()\nsaliency.normalise_each = lambda x: [0]\nrun()",
        raises=("AttributeError",),
    ),
    Case(
        "a replaced gaussian_blur returning a list",
        "reset()\nsaliency.gaussian_blur = lambda x, k: [0]\nrun(substrate='blur')",
    ),
    Case(
        "tensors resized while the model runs",
        "reset()\nout, clean, grown = resized_run(substrate='fade')",
        returns="ok",
        check="assert grown > 0 and torch.equal(out[0], clean[0]) and torch.equal(out[1], clean[1])",
    ),
    Case(
        "tensors resized while the model runs, var mode, double precision",
        "reset()\ntorch.set_default_dtype(torch.float64)\n"
        "out, clean, grown = resized_run(substrate='fade', threshold_mode='var', model=Net().double())",
        returns="ok",
        check="assert grown > 0 and torch.equal(out[0], clean[0]) and torch.equal(out[1], clean[1])",
    ),
    Case("normalise_each resizing what it was handed before", "reset()\nresizing_normalise_each()\nrun()"),
    Case(
        "too many positional arguments",
        "reset()\nsaliency.hierarchical_perturbation(*range(13))",
        raises=("TypeError",),
    ),
    Case("a surrogate keyword", "reset()\nsaliency.hierarchical_perturbation(**{SURROGATE: 1})", raises=("TypeError",)),
] + [
    Case("a PIL input: " + label, "reset()\nrun(input=%s)" % code, raises=("ValueError",))
    for label, code in PIL_IMAGES.items()
]


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, template_cases(TEMPLATES[group], before="reset()\n"))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
