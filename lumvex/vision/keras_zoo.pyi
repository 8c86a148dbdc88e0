# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Pretrained Keras applications by "namespace.model" name, with their preprocessing and the
ImageNet labels.
"""


import re as re
import typing
from typing import Callable as Callable
from typing import List as List
from typing import Tuple as Tuple
from typing import TypeVar as TypeVar

from keras import applications as applications
from keras.src.models.model import Model as Model

from lumvex.vision import label_sets as label_sets

model_selector_pattern: str

T = typing.TypeVar('T')

Preprocessing = Callable[[T], T]

def get_keras_model(model_selector: str) -> Tuple[List[Preprocessing], Model, List[str]]:
    """Loads a pretrained Keras application by name, with its input preprocessing and class labels.

    The selector names a module of tf.keras.applications and a model function in it, for example
    "resnet50.ResNet50" or "mobilenet_v2.MobileNetV2". The model is made with its ImageNet weights
    (which Keras downloads on first use), its classification top and no final activation, so that it
    returns logits.

    Args:
        model_selector (str): "namespace.model": everything before the first "." names the module of
            tf.keras.applications, the rest the model function in it.

    Returns:
        tuple: A list holding the module's preprocess_input, the Keras model, and the ImageNet class
        labels (label_sets.imagenet), one per output.

    Raises:
        ValueError: when the selector has no ".", or names a module or a model function that
            tf.keras.applications does not have.
        TypeError: when model_selector is not a str.
    """
