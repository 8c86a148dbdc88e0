# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *

imagenet_dict: dict

imagenet: list

imagenette: list

pascal_voc: list
