"""lumvex.vision.objectives under hostile arguments, in child interpreters.

Every objective is called with each hostile value in each of its parameters (the others hold a
plain one-item value), with extra keywords of odd names, and with tensors that lie about their
axes or their length. Each call must end in a result or an ordinary Python exception: never a
crash, never SystemError, never a C++ text.
"""

import inspect

import pytest

import lumvex.vision.objectives as O
from robustness.harness import Case, check_table
from robustness.hostile import NUMBERS, TORCH_TENSORS

SETUP = """
import numpy as np
import torch
import lumvex.vision.objectives as O
from robustness.hostile import *

# One item of the generator's keyword set.
PLAIN = dict(
    input=torch.rand(1, 4, 8, 8, requires_grad=True),
    all_inputs=torch.rand(3, 4, 8, 8),
    orig_logits=torch.rand(1, 5),
    all_logits=torch.rand(3, 5),
    logits=torch.rand(1, 5, requires_grad=True),
    target_mask=torch.tensor([[0.0, 1.0, 0.0, 0.0, 0.0]]),
    alpha_mask=torch.ones(1, 1, 8, 8),
    alpha=torch.rand(1, 1, 8, 8, requires_grad=True),
)


def call(name, **changed):
    return getattr(O, name)(**{**PLAIN, **changed})
"""

# Each objective's own parameters, read off the module.
OBJECTIVES = {
    name: [p for p in inspect.signature(getattr(O, name)).parameters if p != "kwargs"]
    for name in vars(O)
    if name.endswith(("_objective", "_variance", "_range", "_diversity", "_hf", "_var"))
}

VALUES = {**TORCH_TENSORS, **{"number: " + k: v for k, v in NUMBERS.items()}}


def table(names):
    return [
        Case("%s %s: %s" % (name, param, label), "call(%r, %s=%s)" % (name, param, expr))
        for name in names
        for param in OBJECTIVES[name]
        for label, expr in VALUES.items()
    ]


SPECIAL = [
    Case("every objective on the plain keyword set", "for name in %r: call(name)" % sorted(OBJECTIVES), returns="ok"),
    Case(
        "keywords with a surrogate and odd names are ignored",
        "call('logit_objective', **{SURROGATE: 1, 'a\\0b': 2, '': 3})",
        returns="ok",
    ),
    Case(
        "a non-text keyword",
        "O.logit_objective(PLAIN['logits'], PLAIN['target_mask'], **{1: 2})",
        raises=("TypeError",),
    ),
    Case(
        "alpha whose dim() says 100",
        "call('alpha_objective', alpha=lying_dim_tensor(PLAIN['alpha'], 100))",
        raises=("ValueError",),
    ),
    Case(
        "alpha whose dim() is huge",
        "call('alpha_objective', alpha=lying_dim_tensor(PLAIN['alpha'], HUGE))",
        raises=("OverflowError",),
    ),
    Case(
        "alpha whose dim() is negative",
        "call('masked_alpha_objective', alpha=lying_dim_tensor(PLAIN['alpha'], -1))",
        raises=("ValueError",),
    ),
    Case(
        "input whose dim() is not a number",
        "call('minimise_var', input=lying_dim_tensor(PLAIN['input'], 'four'))",
        raises=("TypeError",),
    ),
    Case("logits whose dim() says 64", "call('maximise_diversity', logits=lying_dim_tensor(PLAIN['logits'], 64))"),
    Case(
        "input counting more rows than the logits hold",
        "call('minimise_logit_range', input=torch.rand(4, 4, 8, 8))",
        raises=("IndexError",),
    ),
    Case(
        "input whose shape claims 64 rows",
        "call('minimise_prob_variance', input=lying_shape_tensor(PLAIN['input'], (64, 4, 8, 8)))",
        raises=("IndexError",),
    ),
    Case(
        "input whose shape claims a huge row count",
        "call('minimise_logit_variance', input=lying_shape_tensor(PLAIN['input'], (HUGE, 4, 8, 8)))",
        raises=("OverflowError",),
    ),
    Case(
        "stored logits whose shape claims a huge row count",
        "call('maximise_diversity', all_logits=lying_shape_tensor(PLAIN['all_logits'], (HUGE, 5)))",
        raises=("OverflowError",),
    ),
    Case(
        "an image whose shape lists one length", "call('minimise_hf', input=lying_shape_tensor(PLAIN['input'], (8,)))"
    ),
    Case(
        "a replaced cosine_similarity returning a list",
        "O.cosine_similarity = lambda a, b: [1.0]\ncall('cs_objective')",
        raises=("TypeError",),
    ),
    Case("a replaced torch without softmax", "O.torch = object()\ncall('prob_objective')", raises=("AttributeError",)),
]


@pytest.mark.parametrize(
    "names",
    [
        ["cs_objective", "centered_cs_objective", "ce_objective", "logit_objective"],
        ["combined_logit_objective", "prob_objective", "combined_objective", "log_prob_objective"],
        ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range"],
        ["alpha_objective", "masked_alpha_objective", "maximise_diversity"],
        ["minimise_hf", "minimise_alpha_hf", "minimise_var"],
    ],
    ids=["class scores", "class scores 2", "spread", "alpha and diversity", "image"],
)
def test_hostile_arguments(names):
    check_table(SETUP, table(names))


def test_every_objective_is_in_a_table():
    assert len(OBJECTIVES) == 18


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
