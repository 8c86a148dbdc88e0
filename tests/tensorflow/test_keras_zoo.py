"""The Keras applications loader of lumvex.vision.keras_zoo, with the builders' weights off."""

import inspect
import re
import types
import typing

import numpy as np
import pytest
from tensorflow.keras import Model, applications

import lumvex.vision.keras_zoo as kz
import lumvex.vision.label_sets as label_sets


class StrSub(str):
    pass


@pytest.fixture
def builds(monkeypatch):
    """A small real MobileNet with the weights off behind `mobilenet.MobileNet`, recording its calls."""
    calls = []
    real = applications.mobilenet.MobileNet

    def builder(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return real(
            weights=None,
            input_shape=(32, 32, 3),
            alpha=0.25,
            include_top=kwargs["include_top"],
            classifier_activation=kwargs["classifier_activation"],
        )

    monkeypatch.setattr(applications.mobilenet, "MobileNet", builder)
    return calls


def test_module_contents():
    names = [k for k in vars(kz) if not k.startswith("__")]
    assert names == [
        "re",
        "Callable",
        "List",
        "Tuple",
        "TypeVar",
        "label_sets",
        "applications",
        "Model",
        "model_selector_pattern",
        "T",
        "Preprocessing",
        "get_keras_model",
    ]
    assert kz.re is re and kz.label_sets is label_sets and kz.applications is applications and kz.Model is Model
    assert kz.model_selector_pattern == "^.*\\..*$" and type(kz.model_selector_pattern) is str
    assert isinstance(kz.T, typing.TypeVar) and kz.T.__name__ == "T"
    assert kz.Preprocessing == typing.Callable[[kz.T], kz.T]


def test_signature():
    f = kz.get_keras_model
    assert f.__annotations__ == {"model_selector": "str", "return": "Tuple[List[Preprocessing], Model, List[str]]"}
    assert list(inspect.signature(f).parameters) == ["model_selector"]


def test_loads_the_named_application(builds):
    preprocessing, model, class_list = kz.get_keras_model("mobilenet.MobileNet")
    assert builds == [((), [("weights", "imagenet"), ("include_top", True), ("classifier_activation", None)])]
    assert preprocessing == [applications.mobilenet.preprocess_input] and type(preprocessing) is list
    assert class_list is label_sets.imagenet
    assert isinstance(model, Model) and model.trainable  # the loader leaves the model as built

    batch = np.random.default_rng(0).uniform(0, 255, size=(2, 32, 32, 3)).astype("float32")
    ready = preprocessing[0](batch.copy())
    np.testing.assert_allclose(ready, batch / 127.5 - 1.0, rtol=1e-5, atol=1e-6)
    logits = np.asarray(model(ready))
    assert logits.shape == (2, 1000)
    # logits, not probabilities: nothing squashes the last layer's output
    assert model.layers[-1].activation.__name__ == "linear"


def test_each_call_builds_anew_but_shares_the_labels(builds):
    p1, m1, c1 = kz.get_keras_model("mobilenet.MobileNet")
    p2, m2, c2 = kz.get_keras_model(model_selector="mobilenet.MobileNet")
    assert m1 is not m2 and p1 is not p2
    assert c1 is c2 is label_sets.imagenet


def test_model_is_returned_as_the_builder_made_it(monkeypatch):
    made = []

    def build(**kwargs):
        made.append(object())
        return made[-1]

    namespace = types.SimpleNamespace(preprocess_input=lambda x: x, build=build)
    monkeypatch.setattr(applications, "custom_ns", namespace, raising=False)
    preprocessing, model, _ = kz.get_keras_model("custom_ns.build")
    assert model is made[0] and preprocessing == [namespace.preprocess_input]


@pytest.mark.parametrize(
    "selector, message",
    [
        ("mobilenet", "Model name: mobilenet does not fit the expected format 'namespace.model'"),
        ("", "Model name:  does not fit the expected format 'namespace.model'"),
        (
            "mobilenet\n.MobileNet",
            "Model name: mobilenet\n.MobileNet does not fit the expected format 'namespace.model'",
        ),
        (
            "mobilenet.Mobile\nNet",
            "Model name: mobilenet.Mobile\nNet does not fit the expected format 'namespace.model'",
        ),
        (".MobileNet", "Cannot find namespace:  in tf.keras.applications"),
        ("nowhere.MobileNet", "Cannot find namespace: nowhere in tf.keras.applications"),
        ("\r.x", "Cannot find namespace: \r in tf.keras.applications"),
        ("mobilenet.", "Cannot find model name:  in module tf.keras.applications.mobilenet"),
        ("mobilenet.MobileNet.v1", "Cannot find model name: MobileNet.v1 in module tf.keras.applications.mobilenet"),
        ("mobilenet.MobileNet\n", "Cannot find model name: MobileNet\n in module tf.keras.applications.mobilenet"),
        (" mobilenet.MobileNet", "Cannot find namespace:  mobilenet in tf.keras.applications"),
        ("none_ns.Model", "Cannot find namespace: none_ns in tf.keras.applications"),
        ("mobilenet.none_model", "Cannot find model name: none_model in module tf.keras.applications.mobilenet"),
    ],
)
def test_selector_errors(monkeypatch, builds, selector, message):
    monkeypatch.setattr(applications, "none_ns", None, raising=False)
    monkeypatch.setattr(applications.mobilenet, "none_model", None, raising=False)
    with pytest.raises(ValueError) as info:
        kz.get_keras_model(selector)
    assert str(info.value) == message
    assert builds == []


def test_falsy_attributes_other_than_none_are_found(monkeypatch):
    # Only None counts as missing: a false value is taken, and calling it fails in the interpreter.
    monkeypatch.setattr(applications, "zero_ns", types.SimpleNamespace(model=0), raising=False)
    with pytest.raises(TypeError, match="not callable"):
        kz.get_keras_model("zero_ns.model")


def test_library_failures_propagate(monkeypatch):
    built = []
    # A namespace without preprocess_input fails after the model is built.
    monkeypatch.setattr(
        applications, "bare_ns", types.SimpleNamespace(Net=lambda **kw: built.append(kw) or "model"), raising=False
    )
    with pytest.raises(AttributeError, match="preprocess_input"):
        kz.get_keras_model("bare_ns.Net")
    assert len(built) == 1

    failure = RuntimeError("weights unavailable")

    def failing(**kwargs):
        raise failure

    monkeypatch.setattr(applications.mobilenet, "MobileNet", failing)
    with pytest.raises(RuntimeError) as info:
        kz.get_keras_model("mobilenet.MobileNet")
    assert info.value is failure

    class Applications:
        def __getattr__(self, name):
            raise KeyError(name)

    monkeypatch.setattr(kz, "applications", Applications())
    with pytest.raises(KeyError):
        kz.get_keras_model("mobilenet.MobileNet")


def test_names_are_read_at_call_time(monkeypatch, builds):
    monkeypatch.setattr(kz, "model_selector_pattern", r"^mobilenet\.MobileNet$")
    with pytest.raises(ValueError, match="does not fit"):
        kz.get_keras_model("resnet.ResNet50")
    replaced = ["x"]
    monkeypatch.setattr(kz.label_sets, "imagenet", replaced)
    assert kz.get_keras_model("mobilenet.MobileNet")[2] is replaced


@pytest.mark.parametrize(
    "value, type_name", [(None, "NoneType"), (b"a.b", "bytes"), (StrSub("a.b"), "StrSub"), (1.5, "float")]
)
def test_selector_must_be_an_exact_string(value, type_name, monkeypatch):
    monkeypatch.setattr(kz, "re", None)  # refused before anything else runs
    with pytest.raises(TypeError) as info:
        kz.get_keras_model(value)
    assert str(info.value) == f"Argument 'model_selector' has incorrect type (expected str, got {type_name})"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kz.get_keras_model(), "get_keras_model() missing 1 required positional argument: 'model_selector'"),
        (lambda: kz.get_keras_model("a.b", "c"), "get_keras_model() takes 1 positional argument but 2 were given"),
        (lambda: kz.get_keras_model(selector="a.b"), "get_keras_model() got an unexpected keyword argument 'selector'"),
        (
            lambda: kz.get_keras_model("a.b", model_selector="a.b"),
            "get_keras_model() got multiple values for argument 'model_selector'",
        ),
    ],
)
def test_bad_calls(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
