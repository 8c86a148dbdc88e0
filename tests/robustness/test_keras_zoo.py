"""lumvex.vision.keras_zoo under hostile arguments, in child interpreters that import TensorFlow.

The Keras applications are a stand-in namespace (nothing is downloaded) that the cases make
misbehave; the selectors are hostile strings and non-strings. Each call must end in a result or an
ordinary Python exception: never a crash, never SystemError, never a C++ text.
"""

import importlib.util

import pytest

from robustness.harness import Case, check_table
from robustness.hostile import NUMBERS

pytestmark = pytest.mark.skipif(importlib.util.find_spec("tensorflow") is None, reason="needs TensorFlow")

SETUP = """
import os
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
from types import SimpleNamespace
import lumvex.vision.keras_zoo as kz
from robustness.hostile import *


def preprocess_input(x):
    return x


class Raising:
    def __getattr__(self, name):
        raise RuntimeError("lookup refused")


APPLICATIONS = SimpleNamespace(
    resnet=SimpleNamespace(ResNet50=lambda **kwargs: ("model", kwargs), preprocess_input=preprocess_input,
                           nothing=None, raises=lambda **kwargs: 1 / 0),
    bare=SimpleNamespace(Model=lambda **kwargs: "model"),
    nothing=None,
    lookups=Raising())


def reset():
    \"\"\"Puts the stand-ins back as the set-up made them (a case may have replaced one).\"\"\"
    kz.applications = APPLICATIONS
    kz.re = __import__("re")
    kz.model_selector_pattern = "^.*\\\\..*$"


reset()
"""

SELECTORS = {
    **NUMBERS,
    "empty": "''",
    "no full stop": "'resnet'",
    "only a full stop": "'.'",
    "leading full stop": "'.ResNet50'",
    "trailing full stop": "'resnet.'",
    "two full stops": "'resnet.ResNet50.x'",
    "line feed inside": "'resnet\\\\n.ResNet50'",
    "line feed at the end": "'resnet.ResNet50\\\\n'",
    "text with a NUL": "'resnet.ResNet50\\\\0'",
    "surrogate namespace": "SURROGATE + '.ResNet50'",
    "surrogate model": "'resnet.' + SURROGATE",
    "long text": "'resnet.' + 'x' * 10**6",
    "dunder": "'resnet.__class__'",
    "a None model": "'resnet.nothing'",
    "a None namespace": "'nothing.ResNet50'",
    "a raising model": "'resnet.raises'",
    "no preprocessing": "'bare.Model'",
    "raising lookups": "'lookups.x'",
    "str subclass": "type('S', (str,), {})('resnet.ResNet50')",
    "bytes": "b'resnet.ResNet50'",
}

SPECIAL = [
    Case(
        "a selector that works",
        "out = kz.get_keras_model('resnet.ResNet50')",
        returns="ok",
        check="assert out[1] == ('model', dict(weights='imagenet', include_top=True, classifier_activation=None))",
    ),
    Case(
        "a pattern module that accepts anything",
        "kz.re = SimpleNamespace(match=lambda p, s: True)\nkz.get_keras_model('resnet')",
        raises=("ValueError",),
    ),
    Case(
        "a pattern module whose match answers a raising truth",
        "kz.re = SimpleNamespace(match=lambda p, s: RaisingBool())\nkz.get_keras_model('resnet.ResNet50')",
        raises=("RuntimeError",),
    ),
    Case(
        "a pattern that is no text",
        "kz.model_selector_pattern = HUGE\nkz.get_keras_model('resnet.ResNet50')",
        raises=("TypeError",),
    ),
    Case(
        "an applications namespace whose lookups raise",
        "kz.applications = Raising()\nkz.get_keras_model('resnet.ResNet50')",
        raises=("RuntimeError",),
    ),
    Case("a surrogate keyword", "kz.get_keras_model(**{SURROGATE: 'resnet.ResNet50'})", raises=("TypeError",)),
    Case("two arguments", "kz.get_keras_model('resnet.ResNet50', 1)", raises=("TypeError",)),
]


def test_hostile_selectors():
    check_table(
        SETUP,
        [
            Case("get_keras_model model_selector: %s" % name, "reset()\nkz.get_keras_model(%s)" % expr)
            for name, expr in SELECTORS.items()
        ],
    )


def test_hostile_uses():
    check_table(SETUP, [Case(c.label, "reset()\n" + c.code, c.raises, c.returns, c.check) for c in SPECIAL])
