# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
import numpy as np
import os as os
import random as random
import tensorflow as tf

def get_device(): ...

def set_seed(seed): ...
