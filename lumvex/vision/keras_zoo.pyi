# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
from keras import applications as applications
from keras.src.models.model import Model as Model
from lumvex.vision import label_sets as label_sets
from typing import Callable as Callable
from typing import List as List
from typing import Tuple as Tuple
from typing import TypeVar as TypeVar
import re as re

model_selector_pattern: str

T = typing.TypeVar('T')

Preprocessing: typing._CallableGenericAlias

def get_keras_model(model_selector: str) -> Tuple[List[Preprocessing], Model, List[str]]: ...
