# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""The package's dependency lists.

INSTALL_REQUIRES lists the install requirements, optional_requirements the requirements of each
framework ("torch", "tensorflow") as RequirementSpec entries, and EXTRAS_REQUIRE the extras built
from them ("with-torch", "with-tensorflow").
"""


from typing import Dict as Dict
from typing import List as List
from typing import TypedDict as TypedDict

class RequirementSpec(dict):
    """One dependency of the package: a requirement string and whether the check may skip it.

    Keys:
        requirement (str): A requirement string, for example "torch>=1.13.0", optionally with
            an environment marker ("tensorflow-macos>=2.5.0; platform_system=='Darwin'").
        optional (bool): True when the dependency checks leave the entry out.
    """

RequirementList = List[RequirementSpec]

OptionalRequirements = Dict[str, List[RequirementSpec]]

INSTALL_REQUIRES: list

optional_requirements: dict

EXTRAS_REQUIRE: dict
