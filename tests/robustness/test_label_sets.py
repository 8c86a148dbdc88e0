"""The label tables: plain, shared, mutable data that callers may change and copy as they like."""

from robustness.harness import Case, check_table

SETUP = """
import copy, importlib, pickle
import lumvex.vision.label_sets as ls
from robustness.hostile import *
"""

CASES = [
    Case(
        "tables: changed in place",
        "ls.imagenet.clear()\nls.imagenet_dict[SURROGATE] = deep_list()\n"
        "ls.pascal_voc.append(HUGE)\nimport lumvex.vision.label_sets as again\nassert again.imagenet == []",
        returns="ok",
    ),
    Case(
        "tables: copied and pickled",
        "assert pickle.loads(pickle.dumps(ls.imagenette)) == copy.deepcopy(ls.imagenette)",
        returns="ok",
    ),
    Case("tables: replaced by other values", "ls.imagenet_dict = RaisingEq()\nimportlib.reload(ls)", returns="ok"),
    Case(
        "tables: read by the torchvision loader after a caller changed them",
        "import lumvex.vision.torch_zoo as tz\nls.imagenet = LyingLen(claimed=HUGE)\nassert tz.label_sets.imagenet is ls.imagenet",
        returns="ok",
    ),
]


def test_label_tables_survive_hostile_use():
    check_table(SETUP, CASES)
