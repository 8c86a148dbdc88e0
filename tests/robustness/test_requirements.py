"""The requirement lists and their typed-dictionary class under hostile use."""

from robustness.harness import Case, check_table

SETUP = """
import copy, pickle
import lumvex.common_utils.requirements as req
from robustness.hostile import *
"""

CASES = [
    Case(
        "RequirementSpec: any values",
        "assert req.RequirementSpec(requirement=SURROGATE, optional=RaisingBool())",
        returns="ok",
    ),
    Case("RequirementSpec: surrogate key", "req.RequirementSpec(**{SURROGATE: HUGE})", returns="ok"),
    Case("RequirementSpec: deep nesting", "req.RequirementSpec(requirement=deep_list(), optional=False)", returns="ok"),
    Case("RequirementSpec: positional junk", "req.RequirementSpec(HUGE)", raises=("TypeError",)),
    Case(
        "RequirementSpec: lists are plain data",
        "x = copy.deepcopy(req.optional_requirements)\n"
        "assert pickle.loads(pickle.dumps(x)) == req.optional_requirements",
        returns="ok",
    ),
    Case(
        "lists: changed in place by a caller",
        "req.optional_requirements['torch'].append(deep_list())\n"
        "req.INSTALL_REQUIRES.clear()\nreq.EXTRAS_REQUIRE[SURROGATE] = HUGE",
        returns="ok",
    ),
]


def test_requirements_survive_hostile_use():
    check_table(SETUP, CASES)
