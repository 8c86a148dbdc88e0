# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Device choice and seeding for TensorFlow runs: get_device and set_seed."""


import os as os
import random as random
from typing import Literal

def get_device() -> Literal["GPU", "CPU"]:
    """The TensorFlow device type to run on: "GPU" when TensorFlow lists a physical GPU, else "CPU".

    Returns:
        str: The device type.
    """

def set_seed(seed: int | None) -> None:
    """Seeds every random generator a TensorFlow run draws from, for repeatable runs.

    Seeds numpy's global generator and Python's random module, sets PYTHONHASHSEED in the process
    environment (which only interpreters started later read) to the seed's digits, and sets
    TensorFlow's global seed.

    Args:
        seed (int or None): The seed, from 0 to 2**32 - 1, the same for every generator. None seeds
            every generator afresh from the system's entropy and sets PYTHONHASHSEED to "random",
            so that interpreters started later draw their hash seed afresh too.

    Raises:
        TypeError, ValueError: when seed is neither such an int nor None, before any generator is seeded.
    """
