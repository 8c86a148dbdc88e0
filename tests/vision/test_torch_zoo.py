"""Model loaders of lumvex.vision.torch_zoo on local material only.

torchvision builders run with their weights off (the builder names the loader looks
up are patched), transformers models are tiny ones saved into temporary folders and
loaded by path, and timm models come from a hub-layout cache with the hub offline.
"""

import inspect
import json
import logging
import sys
import types
from pathlib import Path

import huggingface_hub.constants
import huggingface_hub.errors
import pytest
import timm
import torch
import torchvision
from timm.models import save_for_hf
from torchvision import transforms
from transformers import (
    MobileViTImageProcessor,
    ResNetConfig,
    ResNetForImageClassification,
    SegformerConfig,
    SegformerForSemanticSegmentation,
    SegformerImageProcessor,
    ViTConfig,
    ViTForImageClassification,
    ViTImageProcessor,
)

import lumvex.vision.label_sets as label_sets
import lumvex.vision.torch_zoo as tz

NO_CLASS_LIST = "No class list found - please provide your own class list."
NO_PREPROCESSING = "No preprocessing found - please provide your own preprocessing if applicable."


class StrSub(str):
    pass


@pytest.fixture(autouse=True)
def hub_offline(tmp_path, monkeypatch):
    """No test reaches the network: the hub is offline and its cache is a fresh folder."""
    cache = tmp_path / "hub-cache"
    cache.mkdir()
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_CACHE", str(cache))
    return cache


@pytest.fixture
def messages(caplog):
    """The info lines written through the console's `log` (root logger), in order."""
    caplog.set_level(logging.INFO)
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root"]


def all_in_inference_mode(module):
    return not module.training and all(not m.training for m in module.modules())


# ---------------------------------------------------------------------------------------------
# Module contents


def test_module_binds_its_names_in_order():
    names = [k for k in vars(tz) if not k.startswith("__")]
    assert names == [
        "label_sets",
        "transforms",
        "models",
        "nn",
        "Optional",
        "Tuple",
        "List",
        "Union",
        "timm",
        "AutoModelForImageClassification",
        "AutoModelForSemanticSegmentation",
        "AutoImageProcessor",
        "log",
        "TorchvisionSegmentationWrapper",
        "TorchHfModelWrapper",
        "get_torchvision_model",
        "get_huggingface_timm_model",
        "get_huggingface_model",
    ]
    assert tz.label_sets is label_sets
    assert tz.transforms is torchvision.transforms and tz.models is torchvision.models and tz.nn is torch.nn
    from lumvex.common_utils.console import log

    assert tz.log is log


def test_signatures():
    from typing import List, Optional, Tuple, Union

    nn = torch.nn
    sig = inspect.signature(tz.get_torchvision_model)
    assert str(sig).startswith("(model_name: str, segmentation: bool = False) -> ")
    assert sig.return_annotation == Tuple[List[nn.Module], nn.Module, List[str]]
    sig = inspect.signature(tz.get_huggingface_model)
    assert list(sig.parameters) == ["model_id", "segmentation"]
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    assert (
        sig.return_annotation
        == Tuple[Optional[List[Union[nn.Module, transforms.Lambda]]], nn.Module, Optional[List[str]]]
    )
    assert str(inspect.signature(tz.get_huggingface_timm_model)) == "(model_id: str)"
    assert str(inspect.signature(tz.TorchvisionSegmentationWrapper.__init__)) == "(self, model) -> None"
    assert str(inspect.signature(tz.TorchHfModelWrapper.__init__)) == "(self, model)"
    for cls in (tz.TorchvisionSegmentationWrapper, tz.TorchHfModelWrapper):
        assert cls.__bases__ == (nn.Module,)
        assert cls.__module__ == "lumvex.vision.torch_zoo"


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: tz.get_torchvision_model(),
            "get_torchvision_model() missing 1 required positional argument: 'model_name'",
        ),
        (
            lambda: tz.get_torchvision_model("resnet18", True, 1),
            "get_torchvision_model() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: tz.get_torchvision_model("resnet18", weights=None),
            "get_torchvision_model() got an unexpected keyword argument 'weights'",
        ),
        (
            lambda: tz.get_huggingface_model("x"),
            "get_huggingface_model() missing 1 required positional argument: 'segmentation'",
        ),
        (
            lambda: tz.get_huggingface_timm_model("x", False),
            "get_huggingface_timm_model() takes 1 positional argument but 2 were given",
        ),
    ],
)
def test_bad_calls_use_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, type_name", [(None, "NoneType"), (b"resnet18", "bytes"), (StrSub("resnet18"), "StrSub"), (18, "int")]
)
@pytest.mark.parametrize(
    "call, param",
    [
        (lambda v: tz.get_torchvision_model(v), "model_name"),
        (lambda v: tz.get_torchvision_model(v, True), "model_name"),
        (lambda v: tz.get_huggingface_model(v, False), "model_id"),
        (lambda v: tz.get_huggingface_timm_model(v), "model_id"),
    ],
)
def test_names_must_be_exact_strings(call, param, value, type_name, messages, monkeypatch):
    # nothing may be looked up or loaded before the check
    for name in ("models", "timm", "AutoModelForImageClassification", "AutoModelForSemanticSegmentation", "log"):
        monkeypatch.setattr(tz, name, None)
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {type_name})"
    assert messages() == []


# ---------------------------------------------------------------------------------------------
# torchvision


@pytest.fixture
def builders(monkeypatch):
    """Real torchvision builders with the weights off, recording how the loader calls them."""
    calls = []

    def weights_off(name, real, **extra):
        def builder(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(weights=None, **extra)

        return builder

    monkeypatch.setattr(tz.models, "resnet18", weights_off("resnet18", torchvision.models.resnet18))
    monkeypatch.setattr(
        tz.models.segmentation,
        "lraspp_mobilenet_v3_large",
        weights_off(
            "lraspp_mobilenet_v3_large",
            torchvision.models.segmentation.lraspp_mobilenet_v3_large,
            weights_backbone=None,
        ),
    )
    return calls


def test_torchvision_classifier(builders):
    preprocessing, model, class_list = tz.get_torchvision_model("resnet18")
    assert builders == [("resnet18", (), {"weights": "DEFAULT"})]
    assert isinstance(model, torchvision.models.ResNet) and all_in_inference_mode(model)
    assert class_list is label_sets.imagenet

    assert type(preprocessing) is list and len(preprocessing) == 1
    normalize = preprocessing[0]
    assert type(normalize) is transforms.Normalize
    assert normalize.mean == (0.485, 0.456, 0.406) and normalize.std == (0.229, 0.224, 0.225)
    x = torch.rand(2, 3, 8, 8)
    mean = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
    std = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)
    torch.testing.assert_close(normalize(x), (x - mean) / std)
    assert model(normalize(x)).shape == (2, 1000)


@pytest.mark.parametrize(
    "args, kwargs, builder, labels",
    [
        (("resnet18",), {}, "resnet18", "imagenet"),
        (("resnet18", False), {}, "resnet18", "imagenet"),
        (("resnet18",), {"segmentation": 0}, "resnet18", "imagenet"),
        (("resnet18", ""), {}, "resnet18", "imagenet"),
        (("lraspp_mobilenet_v3_large", True), {}, "lraspp_mobilenet_v3_large", "pascal_voc"),
        (("lraspp_mobilenet_v3_large", 1), {}, "lraspp_mobilenet_v3_large", "pascal_voc"),
        (("lraspp_mobilenet_v3_large",), {"segmentation": "yes"}, "lraspp_mobilenet_v3_large", "pascal_voc"),
    ],
)
def test_segmentation_flag_counts_by_truth(builders, args, kwargs, builder, labels):
    _, model, class_list = tz.get_torchvision_model(*args, **kwargs)
    assert [c[0] for c in builders] == [builder]
    assert class_list is getattr(label_sets, labels)
    assert isinstance(model, tz.TorchvisionSegmentationWrapper) == (labels == "pascal_voc")


def test_segmentation_model_is_wrapped(builders):
    preprocessing, wrapper, class_list = tz.get_torchvision_model("lraspp_mobilenet_v3_large", True)
    assert class_list is label_sets.pascal_voc and len(class_list) == 21
    assert [type(p) for p in preprocessing] == [transforms.Normalize]
    assert list(dict(wrapper.named_children())) == ["model"]
    assert all_in_inference_mode(wrapper) and all_in_inference_mode(wrapper.model)
    x = torch.rand(2, 3, 32, 32)
    out = wrapper(x)
    assert isinstance(out, torch.Tensor) and out.shape == (2, 21, 32, 32)
    torch.testing.assert_close(out, wrapper.model(x)["out"])


def test_segmentation_wrapper_keeps_only_out():
    class Segmenter(torch.nn.Module):
        def forward(self, x):
            return {"aux": x * 2, "out": x + 1}

    inner = Segmenter().train()
    wrapper = tz.TorchvisionSegmentationWrapper(inner)
    assert wrapper.model is inner and not inner.training
    assert wrapper.training  # only the loader switches the wrapper itself
    x = torch.zeros(1, 2)
    assert torch.equal(wrapper(x), x + 1)
    assert wrapper._modules["model"] is inner  # registered as the child module


def test_each_call_builds_new_objects_but_shares_the_label_table(builders):
    p1, m1, c1 = tz.get_torchvision_model("resnet18")
    p2, m2, c2 = tz.get_torchvision_model("resnet18")
    assert m1 is not m2 and p1 is not p2 and p1[0] is not p2[0]
    assert c1 is c2 is label_sets.imagenet


@pytest.mark.parametrize(
    "name, segmentation, module",
    [
        ("no_such_model", False, torchvision.models),
        ("resnet18", True, torchvision.models.segmentation),  # a classifier is not a segmentation builder
        ("", False, torchvision.models),
        ("nothing_here", True, torchvision.models.segmentation),
    ],
)
def test_unknown_builder(name, segmentation, module, messages):
    with pytest.raises(ValueError) as info:
        tz.get_torchvision_model(name, segmentation)
    assert str(info.value) == f"Cannot find model name: {name} in module {module}"
    assert "torchvision.models" in str(info.value)
    assert messages() == []


def test_attribute_holding_none_counts_as_missing(monkeypatch):
    monkeypatch.setattr(tz.models, "empty_builder", None, raising=False)
    expected = "^Cannot find model name: empty_builder in module <module 'torchvision.models'"
    with pytest.raises(ValueError, match=expected):
        tz.get_torchvision_model("empty_builder")


def test_whatever_the_attribute_is_gets_called(monkeypatch):
    # A sub-module is not callable: the interpreter's own error comes through.
    with pytest.raises(TypeError, match="not callable"):
        tz.get_torchvision_model("segmentation")
    # Whatever a callable returns is used as the model; without eval() the loader fails.
    monkeypatch.setattr(tz.models, "odd_builder", lambda weights: object(), raising=False)
    with pytest.raises(AttributeError, match="eval"):
        tz.get_torchvision_model("odd_builder")
    # A builder's own failure (for instance while it fetches weights) propagates unchanged.
    failure = RuntimeError("no weights here")

    def failing(weights):
        raise failure

    monkeypatch.setattr(tz.models, "resnet18", failing)
    with pytest.raises(RuntimeError) as info:
        tz.get_torchvision_model("resnet18")
    assert info.value is failure


def test_lookup_failure_other_than_missing_propagates(monkeypatch):
    class Models:
        def __getattr__(self, name):
            raise KeyError(name)

    monkeypatch.setattr(tz, "models", Models())
    with pytest.raises(KeyError):
        tz.get_torchvision_model("resnet18")


# ---------------------------------------------------------------------------------------------
# transformers road


def tiny_vit(num_labels=3, image_size=16):
    labels = {i: chr(ord("a") + i) for i in range(num_labels)}
    config = ViTConfig(
        image_size=image_size,
        patch_size=8,
        hidden_size=8,
        num_hidden_layers=1,
        num_attention_heads=2,
        intermediate_size=8,
        num_labels=num_labels,
        id2label=labels,
        label2id={v: k for k, v in labels.items()},
    )
    return ViTForImageClassification(config)


def save(folder, model, processor, **processor_extra):
    folder.mkdir()
    model.save_pretrained(folder)
    processor.save_pretrained(folder)
    if processor_extra:
        path = folder / "preprocessor_config.json"
        settings = json.loads(path.read_text())
        settings.update(processor_extra)
        path.write_text(json.dumps(settings))
    return str(folder)


@pytest.fixture(scope="module")
def hf_material(tmp_path_factory):
    """Tiny transformers models with their image processors, saved into folders."""
    root = tmp_path_factory.mktemp("hf")
    torch.manual_seed(0)
    mean, std = [0.1, 0.2, 0.3], [0.4, 0.5, 0.6]
    resnet = ResNetForImageClassification(
        ResNetConfig(
            embedding_size=8,
            hidden_sizes=[8],
            depths=[1],
            num_labels=2,
            id2label={0: "cat", 1: "dog"},
            label2id={"cat": 0, "dog": 1},
        )
    )
    segformer = SegformerForSemanticSegmentation(
        SegformerConfig(
            num_encoder_blocks=1,
            depths=[1],
            sr_ratios=[1],
            hidden_sizes=[8],
            patch_sizes=[3],
            strides=[2],
            num_attention_heads=[1],
            mlp_ratios=[1],
            decoder_hidden_size=8,
            num_labels=2,
            id2label={0: "background", 1: "thing"},
            label2id={"background": 0, "thing": 1},
        )
    )
    return {
        "vit": save(root / "vit", tiny_vit(), ViTImageProcessor(image_mean=mean, image_std=std)),
        # MobileViT's processor flips the channel order and does not normalise.
        "vit-flip-order": save(root / "vit-flip-order", tiny_vit(), MobileViTImageProcessor()),
        "vit-flip-channels": save(
            root / "vit-flip-channels", tiny_vit(), ViTImageProcessor(do_normalize=False), do_flip_channels=True
        ),
        # ResNet's configuration has no image size; its processor has a size of its own.
        "resnet": save(root / "resnet", resnet, ViTImageProcessor(image_mean=mean, image_std=std)),
        "segformer": save(root / "segformer", segformer, SegformerImageProcessor()),
        "mean": tuple(mean),
        "std": tuple(std),
    }


def test_classifier_from_a_folder(hf_material, messages):
    path = hf_material["vit"]
    preprocessing, model, class_list = tz.get_huggingface_model(path, False)

    assert messages() == [f"Checking huggingface for {path}"]
    assert class_list == ["a", "b", "c"]
    assert [type(p) for p in preprocessing] == [transforms.Resize, transforms.Normalize]
    resize, normalize = preprocessing
    assert resize.size == [16, 16] and resize.antialias is True
    assert normalize.mean == hf_material["mean"] and normalize.std == hf_material["std"]

    assert type(model) is tz.TorchHfModelWrapper
    assert list(dict(model.named_children())) == ["model"]
    assert type(model.model).__name__ == "ViTForImageClassification"
    assert all_in_inference_mode(model)

    x = torch.rand(2, 3, 8, 8)
    resized = resize(x)
    assert resized.shape == (2, 3, 16, 16)
    mean = torch.tensor(hf_material["mean"]).view(1, 3, 1, 1)
    std = torch.tensor(hf_material["std"]).view(1, 3, 1, 1)
    torch.testing.assert_close(normalize(resized), (resized - mean) / std)
    logits = model(normalize(resized))
    assert logits.shape == (2, 3)
    torch.testing.assert_close(logits, model.model(normalize(resized)).logits)


@pytest.mark.parametrize(
    "material, kinds",
    [
        ("vit-flip-order", [transforms.Resize, transforms.Lambda]),
        ("vit-flip-channels", [transforms.Resize, transforms.Lambda]),
        ("resnet", [transforms.Normalize]),  # no image size in the configuration: no resize
    ],
)
def test_preprocessing_follows_the_processor_settings(hf_material, material, kinds):
    preprocessing, _, _ = tz.get_huggingface_model(hf_material[material], False)
    assert [type(p) for p in preprocessing] == kinds


def test_channel_flip(hf_material):
    preprocessing, _, _ = tz.get_huggingface_model(hf_material["vit-flip-order"], False)
    flip = preprocessing[-1]
    x = torch.rand(2, 3, 8, 8)
    assert torch.equal(flip(x), x[:, [2, 1, 0]])
    assert torch.equal(flip(flip(x)), x)
    four = torch.rand(2, 4, 8, 8)
    assert torch.equal(flip(four), four[:, [2, 1, 0]]) and flip(four).shape == (2, 3, 8, 8)
    # a new function for every call of the loader
    again, _, _ = tz.get_huggingface_model(hf_material["vit-flip-order"], False)
    assert again[-1].lambd is not flip.lambd
    assert inspect.signature(flip.lambd).parameters.keys() == {"x"}


def test_segmenter_from_a_folder(hf_material, messages):
    path = hf_material["segformer"]
    preprocessing, model, class_list = tz.get_huggingface_model(path, "yes")
    assert messages() == [f"Checking huggingface for {path}"]
    assert class_list == ["background", "thing"]
    assert [type(p) for p in preprocessing] == [transforms.Normalize]
    assert preprocessing[0].mean == (0.485, 0.456, 0.406)
    assert type(model.model).__name__ == "SegformerForSemanticSegmentation" and all_in_inference_mode(model)
    x = torch.rand(2, 3, 16, 16)
    out = model(x)
    assert isinstance(out, torch.Tensor) and out.shape[:2] == (2, 2) and out.dim() == 4
    torch.testing.assert_close(out, model.model(x).logits)


class StubModel(torch.nn.Module):
    """A transformers-like model: a configuration object and a dictionary output."""

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.linear = torch.nn.Linear(4, 2)

    def forward(self, x):
        return {"logits": self.linear(x), "hidden_states": x}


class RecordingDict(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def get(self, key, default=None):
        self.read.append(key)
        return super().get(key, default)

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


class StubProcessor:
    def __init__(self, settings):
        self.__dict__ = settings


@pytest.fixture
def stub_transformers(monkeypatch):
    """Replaces the transformers loaders with ones that hand out prepared objects."""
    state = types.SimpleNamespace(config=types.SimpleNamespace(), ops=RecordingDict(), loads=[])

    class AutoModel:
        def __init__(self, kind):
            self.kind = kind

        def from_pretrained(self, model_id):
            state.loads.append((self.kind, model_id))
            model = StubModel(state.config)
            state.model = model.train()
            return model

    class AutoProcessor:
        @staticmethod
        def from_pretrained(model_id):
            state.loads.append(("processor", model_id))
            return StubProcessor(state.ops)

    monkeypatch.setattr(tz, "AutoModelForImageClassification", AutoModel("classification"))
    monkeypatch.setattr(tz, "AutoModelForSemanticSegmentation", AutoModel("segmentation"))
    monkeypatch.setattr(tz, "AutoImageProcessor", AutoProcessor())
    return state


@pytest.mark.parametrize(
    "ops, kinds, read",
    [
        ({}, [], ["do_normalize", "do_flip_channels", "do_flip_channel_order"]),
        (
            {"do_normalize": True, "image_mean": [0.5] * 3, "image_std": [0.25] * 3},
            [transforms.Normalize],
            ["do_normalize", "image_mean", "image_std", "do_flip_channels", "do_flip_channel_order"],
        ),
        (
            {"do_normalize": 0, "image_mean": 1, "image_std": 2},
            [],
            ["do_normalize", "do_flip_channels", "do_flip_channel_order"],
        ),
        (
            {"do_flip_channels": True, "do_flip_channel_order": False},
            [transforms.Lambda],
            ["do_normalize", "do_flip_channels"],
        ),
        (
            {"do_flip_channels": None, "do_flip_channel_order": 1},
            [transforms.Lambda],
            ["do_normalize", "do_flip_channels", "do_flip_channel_order"],
        ),
    ],
)
def test_processor_keys_read(stub_transformers, ops, kinds, read):
    stub_transformers.ops = RecordingDict(ops)
    preprocessing, _, _ = tz.get_huggingface_model("some/model", False)
    assert [type(p) for p in preprocessing] == kinds
    assert stub_transformers.ops.read == read
    if kinds == [transforms.Normalize]:
        assert preprocessing[0].mean is ops["image_mean"] and preprocessing[0].std is ops["image_std"]


@pytest.mark.parametrize(
    "config, class_list, logged",
    [
        (types.SimpleNamespace(id2label={1: "b", 2: "c", 0: "a"}), ["a", "b", "c"], []),
        (types.SimpleNamespace(id2label={}), [], []),
        (types.SimpleNamespace(), None, [NO_CLASS_LIST]),
    ],
)
def test_class_list_from_the_configuration(stub_transformers, messages, config, class_list, logged):
    stub_transformers.config = config
    preprocessing, model, labels = tz.get_huggingface_model("some/model", False)
    assert labels == class_list
    assert messages() == ["Checking huggingface for some/model"] + logged
    assert preprocessing == []
    assert stub_transformers.loads == [("classification", "some/model"), ("processor", "some/model")]


def test_unreadable_configuration_attributes_count_as_absent(stub_transformers, messages):
    class Config:
        @property
        def id2label(self):
            raise RuntimeError("broken")

        @property
        def image_size(self):
            raise KeyError("image_size")

    stub_transformers.config = Config()
    preprocessing, _, labels = tz.get_huggingface_model("some/model", False)
    assert labels is None and preprocessing == []
    assert messages()[-1] == NO_CLASS_LIST


@pytest.mark.parametrize("ops, missing", [({"image_std": 1}, "image_mean"), ({"image_mean": 1}, "image_std")])
def test_normalisation_without_constants_fails(stub_transformers, ops, missing):
    stub_transformers.ops = RecordingDict(ops, do_normalize=True)
    with pytest.raises(KeyError, match=missing):
        tz.get_huggingface_model("some/model", False)


def test_label_missing_for_an_index_propagates(stub_transformers):
    stub_transformers.config = types.SimpleNamespace(id2label={0: "a", 2: "c"})
    with pytest.raises(KeyError):
        tz.get_huggingface_model("some/model", False)


def test_image_size_is_passed_unconverted(stub_transformers):
    stub_transformers.config = types.SimpleNamespace(id2label={0: "a"}, image_size=12)
    preprocessing, _, _ = tz.get_huggingface_model("some/model", False)
    assert [type(p) for p in preprocessing] == [transforms.Resize]
    assert preprocessing[0].size == [12, 12] and preprocessing[0].antialias is True


def test_wrapper_is_switched_to_inference(stub_transformers):
    _, model, _ = tz.get_huggingface_model("some/model", True)
    assert stub_transformers.loads[0] == ("segmentation", "some/model")
    assert model.model is stub_transformers.model
    assert all_in_inference_mode(model)
    x = torch.rand(3, 4)
    torch.testing.assert_close(model(x), stub_transformers.model(x)["logits"])


def test_processor_failure_propagates_without_fallback(stub_transformers, monkeypatch):
    failure = OSError("no processor")

    def from_pretrained(model_id):
        raise failure

    monkeypatch.setattr(tz, "AutoImageProcessor", types.SimpleNamespace(from_pretrained=from_pretrained))
    monkeypatch.setattr(tz, "get_huggingface_timm_model", lambda model_id: pytest.fail("fallback taken"))
    with pytest.raises(OSError) as info:
        tz.get_huggingface_model("some/model", False)
    assert info.value is failure


# ---------------------------------------------------------------------------------------------
# fallback to timm


class ExplodingBool:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize(
    "failure, segmentation, falls_back",
    [
        (ValueError("unrecognised configuration"), False, True),
        (OSError("not a model folder"), True, True),
        (FileNotFoundError("config.json"), False, True),
        (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), False, True),  # a ValueError subclass
        (None, ExplodingBool(), True),  # the truth test of `segmentation` is guarded too
        (RuntimeError("out of memory"), False, False),
        (TypeError("bad configuration"), False, False),
        (KeyError("weights"), True, False),
    ],
)
def test_which_failures_fall_back_to_timm(monkeypatch, messages, failure, segmentation, falls_back):
    calls = []

    def from_pretrained(model_id):
        raise failure

    def timm_loader(model_id):
        calls.append((model_id, sys.exc_info()[1]))
        return ("timm", "result")

    auto = types.SimpleNamespace(from_pretrained=from_pretrained)
    monkeypatch.setattr(tz, "AutoModelForImageClassification", auto)
    monkeypatch.setattr(tz, "AutoModelForSemanticSegmentation", auto)
    monkeypatch.setattr(tz, "get_huggingface_timm_model", timm_loader)

    if falls_back:
        assert tz.get_huggingface_model("some/model", segmentation) == ("timm", "result")
        assert len(calls) == 1 and calls[0][0] == "some/model"
        # the fallback runs while the transformers failure is being handled
        handled = calls[0][1]
        assert handled is failure if failure is not None else isinstance(handled, ValueError)
    else:
        with pytest.raises(type(failure)) as info:
            tz.get_huggingface_model("some/model", segmentation)
        assert info.value is failure and calls == []
    assert messages() == ["Checking huggingface for some/model"]
    assert sys.exc_info() == (None, None, None)


def test_fallback_inside_a_callers_except_block(monkeypatch):
    def from_pretrained(model_id):
        raise OSError("refused")

    monkeypatch.setattr(tz, "AutoModelForImageClassification", types.SimpleNamespace(from_pretrained=from_pretrained))
    monkeypatch.setattr(tz, "get_huggingface_timm_model", lambda model_id: sys.exc_info()[1])
    outer = KeyError("caller's own")
    try:
        raise outer
    except KeyError:
        handled_in_fallback = tz.get_huggingface_model("some/model", False)
        # the caller's handled exception is back once the loader returns
        assert sys.exc_info()[1] is outer
    assert isinstance(handled_in_fallback, OSError) and str(handled_in_fallback) == "refused"


def hub_repo(cache, repo_id, files):
    """Lays out one hub repository in the cache folder as the hub client stores it."""
    repo = Path(cache) / ("models--" + repo_id.replace("/", "--"))
    commit = "0123456789abcdef0123456789abcdef01234567"
    snapshot = repo / "snapshots" / commit
    snapshot.mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(commit)
    for name, content in files.items():
        target = snapshot / name
        if isinstance(content, Path):
            target.write_bytes(content.read_bytes())
        else:
            target.write_text(content)


@pytest.fixture
def timm_repo(hub_offline, tmp_path):
    """A tiny timm model published in the local hub cache; `legacy` uses the old flat configuration."""

    def make(repo_id, legacy=False):
        torch.manual_seed(0)
        model = timm.create_model("test_resnet", pretrained=False, num_classes=5)
        folder = tmp_path / repo_id.replace("/", "_")
        save_for_hf(model, folder, safe_serialization=True)
        config = json.loads((folder / "config.json").read_text())
        config.pop("model_args", None)
        if legacy:
            # the flat layout of early timm uploads: the pretrained settings at the top level
            flat = dict(config.pop("pretrained_cfg"))
            flat.update(
                architecture=config["architecture"],
                num_classes=config["num_classes"],
                num_features=config["num_features"],
            )
            config = flat
        files = {"config.json": json.dumps(config), "model.safetensors": folder / "model.safetensors"}
        hub_repo(hub_offline, repo_id, files)
        return model

    return make


def same_weights(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return sa.keys() == sb.keys() and all(torch.equal(sa[k], sb[k]) for k in sa)


def test_timm_model_from_the_hub_cache(timm_repo, messages):
    saved = timm_repo("local/tiny-timm")
    preprocessing, model, class_list = tz.get_huggingface_timm_model("local/tiny-timm")
    assert preprocessing is None and class_list is None
    assert same_weights(model, saved) and all_in_inference_mode(model)
    assert model(torch.rand(2, 3, 32, 32)).shape == (2, 5)
    assert messages() == [NO_CLASS_LIST, NO_PREPROCESSING]


@pytest.fixture
def refusals(monkeypatch):
    """The real transformers loader, recording what it raises."""
    raised = []
    real = tz.AutoModelForImageClassification

    class Recording:
        @staticmethod
        def from_pretrained(model_id):
            try:
                return real.from_pretrained(model_id)
            except Exception as e:
                raised.append(e)
                raise

    monkeypatch.setattr(tz, "AutoModelForImageClassification", Recording)
    return raised


def test_transformers_refusal_falls_back_to_timm(timm_repo, messages, refusals):
    # An old-style timm configuration: transformers cannot tell its model type and refuses it.
    saved = timm_repo("local/legacy-timm", legacy=True)
    preprocessing, model, class_list = tz.get_huggingface_model("local/legacy-timm", False)
    assert [type(e) for e in refusals] == [ValueError]
    assert preprocessing is None and class_list is None
    assert isinstance(model, timm.models.ResNet) and same_weights(model, saved) and all_in_inference_mode(model)
    assert messages() == ["Checking huggingface for local/legacy-timm", NO_CLASS_LIST, NO_PREPROCESSING]


def test_model_found_nowhere(messages, refusals):
    with pytest.raises(ValueError) as info:
        tz.get_huggingface_model("local/missing", False)
    error = info.value
    assert str(error) == "Unable to find model local/missing on HuggingFace"
    assert error.__cause__ is None and not error.__suppress_context__
    assert messages() == ["Checking huggingface for local/missing"]
    # raised while timm's failure was handled, itself raised while transformers' refusal was
    timm_failure = error.__context__
    assert isinstance(timm_failure, OSError)
    assert len(refusals) == 1 and isinstance(refusals[0], OSError)
    chain = []
    e = timm_failure.__context__
    while e is not None and e not in chain:
        chain.append(e)
        e = e.__context__
    assert refusals[0] in chain
    assert messages() == ["Checking huggingface for local/missing"]


@pytest.mark.parametrize(
    "failure, expected",
    [
        (OSError("gone"), ValueError),
        (ConnectionError("offline"), ValueError),
        (huggingface_hub.errors.LocalEntryNotFoundError("not in the cache"), ValueError),
        (RuntimeError("Unknown model"), RuntimeError),
        (ValueError("bad identifier"), ValueError),
    ],
)
def test_timm_failures(monkeypatch, messages, failure, expected):
    calls = []

    def create_model(*args, **kwargs):
        calls.append((args, kwargs))
        raise failure

    monkeypatch.setattr(tz, "timm", types.SimpleNamespace(create_model=create_model))
    with pytest.raises(expected) as info:
        tz.get_huggingface_timm_model("org/name")
    assert calls == [(("hf_hub:org/name",), {"pretrained": True})]
    if isinstance(failure, OSError):
        assert str(info.value) == "Unable to find model org/name on HuggingFace"
        assert info.value.__context__ is failure and info.value.__cause__ is None
    else:
        assert info.value is failure
    assert messages() == []
