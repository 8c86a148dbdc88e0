"""lumvex.vision.keras_criteria under hostile calls: every term, every parameter, in child interpreters."""

from robustness.graph_function_cases import MISTAKEN_THEN_THREAD, REENTERED
from robustness.harness import Case, check_table
from support.criteria_terms import params

SETUP = """
import numpy as np
import tensorflow as tf
import lumvex.vision.keras_criteria as K
from robustness.hostile import *


class ChangingArray:
    '''An array-like that answers a bigger array every time it is read.'''

    def __init__(self):
        self.n = 0

    def __array__(self, dtype=None, copy=None):
        self.n += 1
        return np.ones((self.n, 3 * self.n), np.float32)


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no array")


class LyingShape:
    '''Claims a shape it does not have.'''

    shape = (10**30, -1)

    def __array__(self, dtype=None, copy=None):
        return np.ones((1, 3), np.float32)


L = tf.constant([[1.0, 2.0, 3.0]])
M = tf.constant([[0.0, 0.0, 1.0]])
X = tf.random.uniform((1, 4, 4, 4))
GOOD = dict(input=X, all_inputs=[], orig_input=X[..., :3], orig_logits=L, all_logits=tf.concat([L, L], 0), logits=L,
            target_mask=M, alpha_mask=tf.ones((1, 4, 4, 1)), alpha=X[..., 3:])


def call(name, **changed):
    kw = dict(GOOD)
    kw.update(changed)
    return getattr(K, name)(**kw)
"""

PARAMS = params({"minimise_diff": ["input", "orig_input"]})

# Values put in place of one parameter; any ordinary exception (or a result) is fine, a crash or a
# C++ text is not.
HOSTILE = [
    "None",
    "'text'",
    "SURROGATE",
    "object()",
    "HUGE",
    "-HUGE",
    "NAN",
    "True",
    "[]",
    "LyingLen([[1.0, 2.0, 3.0]])",
    "RaisingLen([[1.0, 2.0, 3.0]])",
    "RaisingIter([[1.0, 2.0, 3.0]])",
    "ShrinkingList([[1.0, 2.0, 3.0]])",
    "LyingIndex(HUGE)",
    "LyingFloat(RuntimeError('no float'))",
    "RaisingEq()",
    "RaisingBool()",
    "deep_list(10_000)",
    "np.ones((1, 3), np.float32).view(big_eq_array())",
    "np.array([[object(), 1, 2]], dtype=object)",
    "ChangingArray()",
    "RaisingArray()",
    "LyingShape()",
    "tf.constant(1.0)",
    "tf.zeros((0, 3))",
    "tf.zeros((0, 0, 0, 0))",
    "tf.zeros((1, 1, 1, 1, 1, 3))",
    "tf.fill((1, 3), float('nan'))",
    "tf.fill((1, 4, 4, 4), float('inf'))",
    "tf.zeros((1, 3), tf.int32)",
    "tf.zeros((1, 3), tf.float64)",
    "tf.zeros((1, 3), tf.complex64)",
    "tf.constant([['a', 'b', 'c']])",
    "tf.zeros((1, 3), tf.bool)",
    "tf.Variable(tf.ones((1, 4, 4, 4)))",
    "tf.ragged.constant([[1.0], [2.0, 3.0]])",
    "tf.sparse.from_dense(tf.ones((1, 3)))",
]


def replaced(name, value, code):
    """`code` run while the module's `name` is `value`; the module is mended afterwards."""
    return f"saved = K.{name}\nK.{name} = {value}\ntry:\n    {code}\nfinally:\n    K.{name} = saved"


CASES = [
    Case(f"{name}: {param} = {value}", f"call({name!r}, {param}={value})")
    for name, params in PARAMS.items()
    for param in params
    for value in HOSTILE
]
CASES += [
    Case(f"{name}: no {param}", f"kw = dict(GOOD)\ndel kw[{param!r}]\nK.{name}(**kw)", raises=("TypeError",))
    for name, params in PARAMS.items()
    for param in params
]
CASES += [
    Case(f"{name}: {how}", code.format(name=name), raises=raises)
    for name in PARAMS
    for how, code, raises in [
        ("keyword with a lone surrogate", "call({name!r}, **{{SURROGATE: 1}})", None),
        ("non-text keyword", "K.{name}(**GOOD, **{{1: 2}})", ("TypeError",)),
        ("too many positional arguments", "K.{name}(*range(5))", ("TypeError",)),
        (
            "printed with a lying name",
            replaced("{name}.__qualname__", "LyingIndex(1)", "assert str(K.{name}).startswith('<function ')"),
            None,
        ),
    ]
]
CASES += [
    Case(
        "the terms' __call__ on something that is no term",
        "type(K.logit_objective).__call__(object())",
        raises=("TypeError",),
    ),
    Case("the terms' __call__ without its term", "type(K.logit_objective).__call__()", raises=("TypeError",)),
    Case("the terms' __call__ on a plain graph function", "type(K.logit_objective).__call__(tf.function(lambda: 1))"),
    Case(
        "a mistaken call, then a call from another thread",
        MISTAKEN_THEN_THREAD
        % {"make": "K.logit_objective", "mistaken": "f(logits=L)", "right": "call('logit_objective')"},
        returns="ok",
        timeout=60,
    ),
    Case(
        "a term called again inside its own trace, failing there, then from another thread",
        REENTERED
        % {
            "module": "K",
            "callee": "ce_objective",
            "inner": "K.combined_objective('text', tf.ones((1, 17)))",
            "outer": "K.combined_objective(tf.ones((1, 17)), tf.ones((1, 17)))",
        },
        returns="ok",
        timeout=60,
    ),
    Case(
        "the module's tf replaced",
        replaced("tf", "None", "call('minimise_var', input=tf.ones((2, 3, 3, 1)))"),
        raises=("AttributeError",),
    ),
    Case(
        "the module's np replaced",
        replaced("np", "object()", "call('minimise_hf', input=tf.ones((1, 7, 5, 1)))"),
        raises=("AttributeError",),
    ),
    Case(
        "cosine_similarity answering text",
        replaced("cosine_similarity", "lambda a, b: 'text'", "call('cs_objective', logits=tf.ones((1, 9)))"),
    ),
    Case(
        "minimise_hf replaced by the term that calls it",
        replaced("minimise_hf", "K.minimise_alpha_hf", "call('minimise_alpha_hf', alpha=tf.ones((1, 6, 5, 1)))"),
    ),
    Case(
        "ce_objective replaced by combined_objective",
        replaced(
            "ce_objective",
            "K.combined_objective",
            "call('combined_objective', logits=tf.ones((1, 11)), target_mask=tf.ones((1, 11)))",
        ),
    ),
    Case(
        "pickled after renaming",
        replaced("minimise_var.__name__", "'nothing'", "import pickle; pickle.dumps(K.minimise_var)"),
    ),
    Case(
        "item count from an input of unknown shape",
        "f = tf.function(lambda x: K.minimise_logit_range(input=x, logits=L), "
        "input_signature=[tf.TensorSpec(None, tf.float32)])\nf(tf.ones((2, 3)))",
        raises=("InvalidArgumentError",),
    ),
    Case(
        "rows of unknown count against a known item count",
        "f = tf.function(lambda l: K.minimise_prob_variance(input=tf.ones((4, 2)), logits=l), "
        "input_signature=[tf.TensorSpec((None, 3), tf.float32)])\nf(tf.ones((2, 3)))",
        raises=("InvalidArgumentError",),
    ),
    Case(
        "minimise_hf of unknown lengths",
        "f = tf.function(lambda x: K.minimise_hf(input=x), input_signature=[tf.TensorSpec((1, None, 4, 1))])\n"
        "f(tf.ones((1, 3, 4, 1)))",
        raises=("ValueError",),
    ),
    Case(
        "diversity over an unknown row count",
        "f = tf.function(lambda a: K.maximise_diversity(logits=L, all_logits=a, target_mask=M), "
        "input_signature=[tf.TensorSpec((None, 3))])\nr = f(tf.ones((5, 3)))",
        returns="ok",
        check="assert r.shape == (1,)",
    ),
    Case(
        "diff against a start of unknown shape",
        "f = tf.function(lambda o: K.minimise_diff(input=X, orig_input=o), input_signature=[tf.TensorSpec(None)])\n"
        "r = f(X[..., :3])",
        returns="ok",
        check="assert r.shape == (1,)",
    ),
]


def test_keras_criteria_survives_hostile_calls():
    check_table(SETUP, CASES)
