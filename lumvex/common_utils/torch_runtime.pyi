# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Device choice and seeding for PyTorch runs: get_device and set_seed."""


import os as os
import random as random
from typing import Literal

import torch as torch

def get_device() -> Literal["cuda", "mps", "cpu"]:
    """The best PyTorch device here: "cuda" when CUDA is available, else "mps" when Apple's MPS is, else
    "cpu".

    Returns:
        str: The device name.
    """

def set_seed(seed: int) -> None:
    """Seeds every random generator a PyTorch run draws from, for repeatable runs.

    Seeds PyTorch (also every CUDA device), numpy's global generator and Python's random module,
    puts cuDNN into deterministic, non-benchmarking mode and sets PYTHONHASHSEED in the process
    environment (which only interpreters started later read) to the seed's digits.

    Args:
        seed (int): The seed, from 0 to 2**32 - 1, the same for every generator.

    Raises:
        TypeError, ValueError: when seed is no int in that range (None included: torch takes no None),
            before any generator is seeded.
    """
