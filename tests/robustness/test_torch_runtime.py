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
    Case("set_seed: huge integer", "rt.set_seed(HUGE)", raises=("ValueError",)),
    Case("set_seed: negative", "rt.set_seed(-1)", raises=("ValueError",)),
    Case("set_seed: surrogate", "rt.set_seed(SURROGATE)", raises=("TypeError",)),
    Case("set_seed: nan", "rt.set_seed(NAN)", raises=("TypeError",)),
    Case("set_seed: index that lies", "rt.set_seed(LyingIndex(HUGE))", raises=("TypeError",)),
    Case("set_seed: index that raises", "rt.set_seed(LyingIndex(RuntimeError('no')))", raises=("TypeError",)),
    Case("set_seed: a numpy integer", "import numpy\nrt.set_seed(numpy.int64(3))", raises=("TypeError",)),
    Case("set_seed: None", "rt.set_seed(None)", raises=("TypeError",)),
    Case("set_seed: no seed", "rt.set_seed()", raises=("TypeError",)),
    Case("set_seed: surrogate keyword", "rt.set_seed(1, **{SURROGATE: 1})", raises=("TypeError",)),
    Case("set_seed: ordinary", "rt.set_seed(0)", returns="ok"),
    Case("set_seed: the largest seed", "rt.set_seed(2**32 - 1)", returns="ok"),
    # a refused seed reaches no generator, whatever stands in for them
    Case("set_seed: text refused before the generators", "lenient()\nrt.set_seed('0')", raises=("TypeError",)),
    # the generators stood in for, so that only the environment step sees the seed: it writes the seed's
    # digits, not the text the seed gives of itself
    Case(
        "set_seed: text form of an int raises",
        "lenient()\nclass Seed(int):\n    def __str__(self): raise RuntimeError('no')\nrt.set_seed(Seed(3))",
        returns="ok",
        check="assert rt.os.environ['PYTHONHASHSEED'] == '3'",
    ),
    Case(
        "get_device: availability whose truth raises",
        "rt.torch = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=RaisingBool))\nrt.get_device()",
        raises=("RuntimeError",),
    ),
]


def test_torch_runtime_survives_hostile_use():
    check_table(SETUP, CASES)
