# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
from importlib import metadata as metadata
from lumvex.common_utils import monitoring as monitoring
from packaging.requirements import Requirement as Requirement
from typing import Literal as Literal
from typing import cast as cast

optional_requirements: dict

RequirementList: typing._GenericAlias

class MissingDependencyError(ImportError):
    """Raised when a required dependency is not installed or doesn't meet the version requirements."""
    def __init__(self, requirement: str, versionConflict: bool = ...): ...

class ExperimentalModeError(ValueError):
    """Raised when the selected mode is considered experimental."""
    def __init__(self, mode: Literal['pt', 'tf']): ...

def is_installed(requirements: RequirementList): ...

def validate_deps(mode: Literal['pt', 'tf']): ...

def validate_mode(mode: str) -> Literal['pt', 'tf']: ...
