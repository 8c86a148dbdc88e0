# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
from typing import Dict as Dict
from typing import List as List
from typing import TypedDict as TypedDict

class RequirementSpec(dict):
    ...

RequirementList: typing._GenericAlias

OptionalRequirements: typing._GenericAlias

INSTALL_REQUIRES: list

optional_requirements: dict

EXTRAS_REQUIRE: dict
