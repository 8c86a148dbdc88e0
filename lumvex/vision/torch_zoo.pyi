# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Pretrained PyTorch models by name, with their preprocessing and class labels.

get_torchvision_model, get_huggingface_timm_model and get_huggingface_model load from torchvision,
timm and transformers, each returning (preprocessing, model, class list); the wrappers
TorchvisionSegmentationWrapper and TorchHfModelWrapper make a model return one entry of its output.
"""


from typing import Any, Callable
from typing import List as List
from typing import Optional as Optional
from typing import Tuple as Tuple
from typing import Union as Union

import timm as timm
import torch.nn
import torch.nn.modules.module
import torchvision.transforms.transforms
from torch import nn as nn
from torchvision import models as models
from torchvision import transforms as transforms
from transformers.models.auto.image_processing_auto import AutoImageProcessor as AutoImageProcessor
from transformers.models.auto.modeling_auto import AutoModelForImageClassification as AutoModelForImageClassification
from transformers.models.auto.modeling_auto import AutoModelForSemanticSegmentation as AutoModelForSemanticSegmentation

from lumvex.common_utils.console import log as log
from lumvex.vision import label_sets as label_sets

class TorchvisionSegmentationWrapper(torch.nn.modules.module.Module):
    """Wraps a torchvision segmentation model so that calling it returns the tensor under "out" of its output."""
    def __init__(self, model) -> None: ...
    def forward(self, x):
        """Runs the wrapped model on x and returns the entry "out" of its output.

        Args:
            x (torch.Tensor): The input batch the wrapped model takes.

        Returns:
            torch.Tensor: model(x)["out"].
        """

class TorchHfModelWrapper(torch.nn.modules.module.Module):
    """Wraps a transformers model so that calling it returns the "logits" entry of its output."""
    def __init__(self, model): ...
    def forward(self, x):
        """Runs the wrapped model on x and returns the entry "logits" of its output.

        Args:
            x (torch.Tensor): The input batch the wrapped model takes.

        Returns:
            torch.Tensor: model(x)["logits"].
        """

def get_torchvision_model(model_name: str, segmentation: bool = ...) -> Tuple[List[torch.nn.modules.module.Module], torch.nn.modules.module.Module, List[str]]:
    """Loads a pretrained torchvision model by builder name.

    Returns (preprocessing, model, class list): the ImageNet normalisation as a one-element list, the model
    built with its default weights in inference mode (wrapped in TorchvisionSegmentationWrapper when
    `segmentation` is true) and the label table label_sets.pascal_voc or label_sets.imagenet itself.
    """

def get_huggingface_timm_model(model_id: str) -> Tuple[List[Callable[..., Any]], torch.nn.Module, List[str]]:
    """Loads a pretrained timm model from the Hugging Face hub by identifier.

    Returns (None, model in inference mode, None); raises ValueError when the hub has no such model.
    """

def get_huggingface_model(model_id: str, segmentation: bool) -> Tuple[Optional[List[Union[torch.nn.modules.module.Module, torchvision.transforms.transforms.Lambda]]], torch.nn.modules.module.Module, Optional[List[str]]]:
    """Loads a pretrained transformers image classifier (or, with `segmentation`, a semantic segmenter) by
    identifier, falling back to timm when transformers cannot load it.

    Returns (preprocessing, model, class list): the resize, normalisation and channel flip its image
    processor asks for, the model wrapped in TorchHfModelWrapper in inference mode, and its labels by output
    index (None when the configuration has none).
    """
