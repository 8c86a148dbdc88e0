# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
from lumvex.common_utils.console import log as log
import numpy as np

class LRFinder:
    def __init__(self, min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name): ...
    def update(self, i, lr, losses): ...
