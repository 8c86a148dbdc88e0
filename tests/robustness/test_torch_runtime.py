"""Device choice and seeding (PyTorch) under hostile seeds and stand-ins."""

from robustness.harness import Case, check_table

SETUP = """
import types
import lumvex.common_utils.torch_runtime as rt
from robustness.hostile import *

def lenient():
    rt.torch, rt.np, rt.random = Anything(), Anything(), Anything()
"""

CASES = [
    Case("get_device: an argument", "rt.get_device(1)", raises=("TypeError",)),
    Case("get_device: on this machine", "assert rt.get_device() in ('cuda', 'mps', 'cpu')", returns="ok"),
    Case("set_seed: huge integer", "rt.set_seed(HUGE)", raises=("RuntimeError", "OverflowError", "ValueError")),
    Case("set_seed: negative", "rt.set_seed(-1)", raises=("RuntimeError", "ValueError")),
    Case("set_seed: surrogate", "rt.set_seed(SURROGATE)", raises=("TypeError", "ValueError")),
    Case("set_seed: nan", "rt.set_seed(NAN)", raises=("TypeError", "ValueError")),
    Case(
        "set_seed: index that lies",
        "rt.set_seed(LyingIndex(HUGE))",
        raises=("RuntimeError", "OverflowError", "TypeError", "ValueError"),
    ),
    Case(
        "set_seed: index that raises",
        "rt.set_seed(LyingIndex(RuntimeError('no')))",
        raises=("RuntimeError", "TypeError"),
    ),
    Case("set_seed: no seed", "rt.set_seed()", raises=("TypeError",)),
    Case("set_seed: surrogate keyword", "rt.set_seed(1, **{SURROGATE: 1})", raises=("TypeError",)),
    Case("set_seed: ordinary", "rt.set_seed(0)", returns="ok"),
    # the generators stood in for, so that only the environment step sees the seed
    Case("set_seed: surrogate text reaches the environment", "lenient()\nrt.set_seed(SURROGATE)", returns="ok"),
    Case("set_seed: text form raises", "lenient()\nrt.set_seed(RaisingStr())", raises=("RuntimeError",)),
    Case("set_seed: text with a NUL", "lenient()\nrt.set_seed('a\\0b')", raises=("ValueError",)),
    Case(
        "get_device: availability whose truth raises",
        "rt.torch = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=RaisingBool))\nrt.get_device()",
        raises=("RuntimeError",),
    ),
]


def test_torch_runtime_survives_hostile_use():
    check_table(SETUP, CASES)
