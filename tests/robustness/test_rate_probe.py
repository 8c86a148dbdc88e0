"""The learning-rate probe under hostile arguments, losses and attributes."""

from robustness.harness import Case, check_table

SETUP = """
import io, logging
import torch
from lumvex.common_utils.rate_probe import LRFinder
from robustness.hostile import *

logging.basicConfig(level=logging.INFO, stream=io.StringIO())

def probe(**changes):
    args = dict(min_lr=0.1, max_lr=1.0, num_windows=2, num_steps=4, stop_lr_early=True, mode="pt", class_name="cat")
    args.update(changes)
    return LRFinder(**args)

def losses(value=1.0):
    return [torch.tensor([value, value])]

class Mutating(list):
    # losses whose first element empties the probe's own record when read
    def __init__(self, target):
        super().__init__(losses())
        self.target = target
    def __getitem__(self, i):
        self.target.lr_losses.clear()
        return super().__getitem__(i)

class LyingIndexed:
    def __getitem__(self, i):
        raise RuntimeError("no item")

def walk(p, n=6, value=1.0):
    lr = p.min_lr
    for i in range(n):
        lr = p.update(i, lr, losses(value))
    return lr
"""

CASES = [
    # constructor
    Case("init: huge integers", "probe(min_lr=HUGE, max_lr=HUGE, num_windows=HUGE, num_steps=HUGE)", returns="ok"),
    Case("init: negative huge windows", "probe(num_windows=-HUGE)", raises=("ValueError",)),
    Case("init: zero windows", "probe(num_windows=0)", raises=("ValueError",)),
    Case("init: zero min_lr", "probe(min_lr=0)", raises=("ValueError",)),
    Case("init: rate past the floats", "probe(max_lr=10**400)", raises=("ValueError",)),
    Case("init: rate past the digit limit", "probe(max_lr=10**5000)", raises=("ValueError",)),
    Case("init: rate whose float raises", "probe(min_lr=LyingFloat(RuntimeError('no')))", raises=("RuntimeError",)),
    Case("init: rate that is a tensor of many", "probe(min_lr=torch.ones(3))", raises=("ValueError",)),
    Case("init: windows whose >= raises", "probe(num_windows=RaisingEq())", raises=("TypeError",)),
    Case("init: fewer steps than windows", "probe(num_windows=5, num_steps=4)", raises=("ValueError",)),
    Case("init: steps that cannot be compared", "probe(num_steps=torch.ones(3))", raises=("RuntimeError",)),
    Case("init: nan rates", "walk(probe(min_lr=NAN, max_lr=NAN))", raises=("ValueError",)),
    Case("init: float that lies", "probe(min_lr=LyingFloat(HUGE))", raises=("TypeError",)),
    Case("init: index that lies", "probe(num_windows=LyingIndex(RuntimeError('no')))", raises=("TypeError",)),
    Case("init: surrogate steps", "probe(num_steps=SURROGATE)", raises=("TypeError",)),
    Case("init: too few arguments", "LRFinder(1, 2, 3)", raises=("TypeError",)),
    Case("init: surrogate keyword", "probe(**{SURROGATE: 1})", raises=("TypeError",)),
    # update
    Case("update: huge step", "probe().update(HUGE, 0.1, losses())", returns="ok"),
    Case("update: step whose == raises", "probe().update(RaisingEq(), 0.1, losses())", raises=("TypeError",)),
    Case("update: no losses", "probe().update(0, 0.1, [])", raises=("ValueError",)),
    Case("update: losses whose first item raises", "probe().update(0, 0.1, LyingIndexed())", raises=("RuntimeError",)),
    Case("update: losses whose len lies", "probe().update(0, 0.1, LyingLen(losses(), claimed=0))", returns="ok"),
    Case("update: losses whose len raises", "probe().update(0, 0.1, RaisingLen(losses()))", returns="ok"),
    Case("update: losses that empty themselves", "probe().update(0, 0.1, ShrinkingList(losses()))", returns="ok"),
    Case(
        "update: losses that empty the probe's record",
        "p = probe()\nfor i in range(5): p.update(i, 0.1, Mutating(p))",
        returns="ok",
    ),
    Case("update: loss without mean", "probe().update(0, 0.1, [object()])", raises=("AttributeError",)),
    Case(
        "update: empty loss tensor",
        "walk(probe(), value=float('nan'))\nprobe().update(0, 0.1, [torch.empty(0)])",
        returns="ok",
    ),
    Case("update: 0-d loss", "probe().update(0, 0.1, [torch.tensor(2.0)])", returns="ok"),
    Case("update: loss whose dim lies", "probe().update(0, 0.1, [lying_dim_tensor(torch.ones(2))])", returns="ok"),
    Case("update: rate that is text", "probe().update(0, SURROGATE, losses())", raises=("TypeError",)),
    Case(
        "update: mode whose == raises",
        "p = probe()\np.mode = RaisingEq()\np.update(0, 0.1, losses())",
        raises=("RuntimeError",),
    ),
    Case("update: surrogate class name", "walk(probe(class_name=SURROGATE))", returns="ok"),
    Case(
        "update: class name that cannot be formatted",
        "walk(probe(class_name=RaisingFormat()))",
        raises=("RuntimeError",),
    ),
    Case(
        "update: window of zero",
        "p = probe()\np.lr_window = 0\np.update(0, 0.1, losses())",
        raises=("ZeroDivisionError",),
    ),
    Case(
        "update: huge negative window",
        "p = probe()\np.lr_window = -HUGE\np.update(0, 0.1, losses())",
        raises=("ValueError",),
    ),
    Case(
        "update: record replaced by a number",
        "p = probe()\np.lr_losses = HUGE\np.update(0, 0.1, losses())",
        raises=("AttributeError",),
    ),
    Case(
        "update: record that lies about its length",
        "p = probe()\np.lr_losses = LyingLen(claimed=HUGE)\nwalk(p)",
        returns="ok",
    ),
    Case(
        "update: best loss that is an array with a lying ==",
        "import numpy as np\np = probe()\np.best_loss = np.zeros(3).view(big_eq_array())\np.update(0, 0.1, losses())",
        raises=("ValueError",),
    ),
]


def test_rate_probe_survives_hostile_use():
    check_table(SETUP, CASES)
