"""lumvex.vision.torch_zoo under hostile arguments, in child interpreters.

The libraries behind the loaders are stand-ins (nothing is downloaded): a torchvision `models`
namespace, timm, the transformers auto classes and image processor, each of which the cases make
misbehave; the names are hostile strings and non-strings; the wrappers and the channel flip get
odd models and tensors. Each call must end in a result or an ordinary Python exception: never a
crash, never SystemError, never a C++ text.
"""

import pytest

from robustness.harness import Case, check_table
from robustness.hostile import FLAGS, NUMBERS, TORCH_TENSORS, template_cases

SETUP = """
from types import SimpleNamespace
import numpy as np
import torch
import lumvex.vision.torch_zoo as tz
from robustness.hostile import *


class Tiny(torch.nn.Module):
    def forward(self, x):
        return x.mean(dim=(2, 3))


class Seg(torch.nn.Module):
    def forward(self, x):
        return {"out": x, "aux": x}


class Raising:
    def __getattr__(self, name):
        raise RuntimeError("lookup refused")


MODELS = SimpleNamespace(
    tiny=lambda weights: Tiny(), nothing=None, no_eval=lambda weights: object(), raises=lambda weights: 1 / 0,
    segmentation=SimpleNamespace(tiny=lambda weights: Seg()))
tz.models = MODELS
tz.log = lambda message: None


def timm(create):
    tz.timm = SimpleNamespace(create_model=create)


def missing(*args, **kwargs):
    raise OSError("not on the hub")


timm(missing)


class HFModel(torch.nn.Module):
    def __init__(self, config, out=None):
        super().__init__()
        self.config = config
        self.out = out

    def forward(self, x):
        return {"logits": x.mean(dim=(2, 3))} if self.out is None else self.out(x)


def hf(config=None, ops=None, load=None):
    \"\"\"transformers stand-ins: the model's configuration, the processor's settings, how loading goes.\"\"\"
    config = SimpleNamespace(id2label={0: "a", 1: "b"}, image_size=8) if config is None else config
    ops = dict(do_normalize=True, image_mean=[0.5] * 3, image_std=[0.5] * 3) if ops is None else ops
    load = load or (lambda model_id: HFModel(config))
    tz.AutoModelForImageClassification = SimpleNamespace(from_pretrained=load)
    tz.AutoModelForSemanticSegmentation = SimpleNamespace(from_pretrained=load)
    processor = SimpleNamespace(**ops) if isinstance(ops, dict) else ops
    tz.AutoImageProcessor = SimpleNamespace(from_pretrained=lambda model_id: processor)


hf()


def reset():
    \"\"\"Puts every stand-in back as the set-up made it (a case may have replaced one).\"\"\"
    tz.models = MODELS
    timm(missing)
    hf()


def flip():
    \"\"\"The channel flip of a processor that asks for it alone.\"\"\"
    hf(config=SimpleNamespace(), ops=dict(do_flip_channels=True))
    (flip,) = tz.get_huggingface_model("m", False)[0]
    return flip


class Mapping(dict):
    \"\"\"A label mapping whose len() says `claimed`.\"\"\"

    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


class Config:
    \"\"\"A configuration whose attributes raise when read.\"\"\"

    @property
    def id2label(self):
        raise RuntimeError("unreadable")

    @property
    def image_size(self):
        raise KeyError("unreadable")
"""

NAMES = {
    **NUMBERS,
    "empty": "''",
    "text with a NUL": "'tiny\\0'",
    "long text": "'x' * 10**6",
    "dotted": "'tiny.eval'",
    "dunder": "'__class__'",
    "str subclass": "type('S', (str,), {})('tiny')",
    "bytes": "b'tiny'",
}

CONFIGS = {
    "id2label whose len lies": "SimpleNamespace(id2label=Mapping({0: 'a'}, 10**9))",
    "id2label whose len is huge": "SimpleNamespace(id2label=Mapping({0: 'a'}, HUGE))",
    "id2label whose len is negative": "SimpleNamespace(id2label=Mapping({0: 'a'}, -1))",
    "id2label a number": "SimpleNamespace(id2label=HUGE)",
    "id2label a list": "SimpleNamespace(id2label=['a', 'b'])",
    "id2label a shrinking list": "SimpleNamespace(id2label=ShrinkingList(['a', 'b']))",
    "id2label a raising len": "SimpleNamespace(id2label=RaisingLen(['a']))",
    "id2label with surrogate labels": "SimpleNamespace(id2label={0: SURROGATE})",
    "image_size huge": "SimpleNamespace(image_size=HUGE)",
    "image_size a tensor": "SimpleNamespace(image_size=torch.tensor([1, 2]))",
    "attributes that raise": "Config()",
    "None": "None",
}

OPS = {
    "do_normalize raising bool": "dict(do_normalize=RaisingBool())",
    "do_normalize without constants": "dict(do_normalize=True)",
    "odd constants": "dict(do_normalize=True, image_mean=HUGE, image_std=SURROGATE)",
    "flip flags raising bool": "dict(do_flip_channels=RaisingBool())",
    "flip flag big array": "dict(do_flip_channel_order=np.zeros((2, 2)).view(big_eq_array()))",
    "a processor without a dict": "5",
}

TEMPLATES = {
    "torchvision": [
        ("get_torchvision_model model_name", "tz.get_torchvision_model({})", NAMES),
        ("get_torchvision_model segmentation", "tz.get_torchvision_model('tiny', {})", FLAGS),
    ],
    "hugging face": [
        ("get_huggingface_timm_model model_id", "tz.get_huggingface_timm_model({})", NAMES),
        ("get_huggingface_model model_id", "tz.get_huggingface_model({}, False)", NAMES),
        ("get_huggingface_model segmentation", "tz.get_huggingface_model('m', {})", FLAGS),
        ("get_huggingface_model config", "hf(config={})\ntz.get_huggingface_model('m', False)", CONFIGS),
        ("get_huggingface_model processor", "hf(ops={})\ntz.get_huggingface_model('m', False)", OPS),
    ],
    "wrappers and flip": [
        ("segmentation wrapper x", "tz.TorchvisionSegmentationWrapper(Seg())({})", TORCH_TENSORS),
        ("hf wrapper x", "tz.TorchHfModelWrapper(HFModel(None))({})", TORCH_TENSORS),
        ("channel flip x", "flip()({})", TORCH_TENSORS),
    ],
}

SPECIAL = [
    Case("a builder that is None", "reset()\ntz.get_torchvision_model('nothing')", raises=("ValueError",)),
    Case("a builder returning no model", "reset()\ntz.get_torchvision_model('no_eval')", raises=("AttributeError",)),
    Case("a builder that raises", "reset()\ntz.get_torchvision_model('raises')", raises=("ZeroDivisionError",)),
    Case(
        "a models namespace whose lookups raise",
        "reset()\ntz.models = Raising()\ntz.get_torchvision_model('tiny')",
        raises=("RuntimeError",),
    ),
    Case("a surrogate name", "reset()\ntz.get_torchvision_model(SURROGATE)", raises=("ValueError",)),
    Case(
        "a segmentation model",
        "reset()\nout = tz.get_torchvision_model('tiny', True)[1](torch.rand(1, 3, 4, 4))",
        returns="ok",
        check="assert out.shape == (1, 3, 4, 4)",
    ),
    Case("timm refuses the identifier", "reset()\ntz.get_huggingface_timm_model(SURROGATE)", raises=("ValueError",)),
    Case(
        "timm raises something else",
        "reset()\ntimm(lambda *a, **k: 1 / 0)\ntz.get_huggingface_timm_model('m')",
        raises=("ZeroDivisionError",),
    ),
    Case(
        "timm returns no model",
        "reset()\ntimm(lambda *a, **k: None)\ntz.get_huggingface_timm_model('m')",
        raises=("AttributeError",),
    ),
    Case(
        "transformers refuses and timm too",
        "reset()\nhf(load=missing)\ntz.get_huggingface_model(SURROGATE, True)",
        raises=("ValueError",),
    ),
    Case(
        "labels whose len lies",
        "reset()\nhf(config=SimpleNamespace(id2label=Mapping({0: 'a'}, 10**9)))\ntz.get_huggingface_model('m', False)",
        raises=("KeyError",),
    ),
    Case(
        "a label list that empties itself",
        "reset()\nhf(config=SimpleNamespace(id2label=ShrinkingList(['a', 'b'])))\ntz.get_huggingface_model('m', False)",
        raises=("IndexError",),
    ),
    Case("a wrapper of None", "reset()\ntz.TorchvisionSegmentationWrapper(None)", raises=("AttributeError",)),
    Case(
        "a wrapped model returning None",
        "reset()\ntz.TorchHfModelWrapper(HFModel(None, lambda x: None))(torch.rand(1, 3, 2, 2))",
        raises=("TypeError",),
    ),
    Case(
        "a wrapped model returning no 'out'",
        "reset()\ntz.TorchvisionSegmentationWrapper(Tiny())(torch.rand(1, 3, 2, 2))",
        raises=("IndexError",),
    ),
    Case(
        "a wrapped model returning a dict of surrogates",
        "tz.TorchHfModelWrapper(HFModel(None, lambda x: {SURROGATE: x}))(torch.rand(1, 3, 2, 2))",
        raises=("KeyError",),
    ),
    Case(
        "the wrapper's forward called directly without self",
        "reset()\ntz.TorchHfModelWrapper.forward(torch.rand(1))",
        raises=("TypeError",),
    ),
    Case("a channel flip of two channels", "reset()\nflip()(torch.rand(1, 2, 4, 4))", raises=("IndexError",)),
    Case(
        "a wrapper in a cycle is collected",
        "import gc, weakref\nw = tz.TorchHfModelWrapper(HFModel(None))\nw.me = [w]\nr = weakref.ref(w)\n"
        "del w\ngc.collect()",
        returns="ok",
        check="assert r() is None",
    ),
]


@pytest.mark.parametrize("group", list(TEMPLATES))
def test_hostile_arguments(group):
    check_table(SETUP, template_cases(TEMPLATES[group], before="reset()\n"))


def test_hostile_uses():
    check_table(SETUP, SPECIAL)
