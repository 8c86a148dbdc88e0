"""Device choice and seeding (TensorFlow) under hostile seeds and stand-ins.

The cases run in child interpreters, which import TensorFlow; this process does not.
"""

from robustness.harness import Case, check_table

SETUP = """
import types
import lumvex.common_utils.keras_runtime as rt
from robustness.hostile import *

def devices(listed):
    rt.tf = types.SimpleNamespace(config=types.SimpleNamespace(list_physical_devices=lambda kind: listed))
"""

CASES = [
    Case("get_device: an argument", "rt.get_device(1)", raises=("TypeError",)),
    Case("set_seed: huge integer", "rt.set_seed(HUGE)", raises=("ValueError",)),
    Case("set_seed: negative", "rt.set_seed(-1)", raises=("ValueError",)),
    Case("set_seed: surrogate", "rt.set_seed(SURROGATE)", raises=("TypeError",)),
    Case("set_seed: nan", "rt.set_seed(NAN)", raises=("TypeError",)),
    Case("set_seed: index that lies", "rt.set_seed(LyingIndex(HUGE))", raises=("TypeError",)),
    Case("set_seed: a numpy integer", "import numpy\nrt.set_seed(numpy.int64(3))", raises=("TypeError",)),
    Case("set_seed: no seed", "rt.set_seed()", raises=("TypeError",)),
    Case("set_seed: ordinary", "rt.set_seed(0)", returns="ok"),
    Case(
        "set_seed: None", "rt.set_seed(None)", returns="ok", check="assert rt.os.environ['PYTHONHASHSEED'] == 'random'"
    ),
    Case(
        "set_seed: text refused before the generators",
        "rt.np, rt.random, rt.tf = Anything(), Anything(), Anything()\nrt.set_seed('0')",
        raises=("TypeError",),
    ),
    # the environment step writes the seed's digits, not the text the seed gives of itself
    Case(
        "set_seed: text form of an int raises",
        "rt.np, rt.random, rt.tf = Anything(), Anything(), Anything()\n"
        "class Seed(int):\n    def __str__(self): raise RuntimeError('no')\nrt.set_seed(Seed(3))",
        returns="ok",
        check="assert rt.os.environ['PYTHONHASHSEED'] == '3'",
    ),
    Case(
        "get_device: listing that lies about its length",
        "devices(LyingLen(claimed=HUGE))\nrt.get_device()",
        raises=("OverflowError",),
    ),
    Case("get_device: listing whose len raises", "devices(RaisingLen())\nrt.get_device()", raises=("RuntimeError",)),
    Case("get_device: listing without a length", "devices(None)\nrt.get_device()", raises=("TypeError",)),
    Case("get_device: a listed device", "devices(LyingLen(claimed=1))\nassert rt.get_device() == 'GPU'", returns="ok"),
]


def test_keras_runtime_survives_hostile_use():
    check_table(SETUP, CASES)
