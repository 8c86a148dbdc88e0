# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Checks made while preparing a run: the mode, and the framework packages it needs.

validate_mode accepts "pt" and raises ExperimentalModeError for "tf"; validate_deps and
is_installed raise MissingDependencyError for a framework package that is missing or outdated.
"""


from importlib import metadata as metadata
from typing import List
from typing import Literal as Literal
from typing import cast as cast

from packaging.requirements import Requirement as Requirement

import lumvex.common_utils.requirements
from lumvex.common_utils import monitoring as monitoring

optional_requirements: dict

RequirementList = List[lumvex.common_utils.requirements.RequirementSpec]

class MissingDependencyError(ImportError):
    """Raised when a required dependency is not installed or doesn't meet the version requirements."""
    def __init__(self, requirement: str, versionConflict: bool = ...): ...

class ExperimentalModeError(ValueError):
    """Raised when the selected mode is considered experimental."""
    def __init__(self, mode: Literal['pt', 'tf']): ...

def is_installed(requirements: RequirementList):
    """Checks that every required entry of a requirement list is installed in a version it allows.

    Entries marked optional are skipped, and so is an entry whose environment marker excludes this
    system. Installed versions are read from the package metadata; pre-releases count, so a
    development build of a newer release passes. The first entry that fails ends the check.

    Args:
        requirements (RequirementList): Entries with the keys "requirement" (a requirement string such
            as "torch>=1.13.0") and "optional".

    Returns:
        bool: True when every required entry is met.

    Raises:
        MissingDependencyError: when a required distribution is not installed, or is installed in a
            version its requirement does not allow (then with versionConflict set).
    """

def validate_deps(mode: Literal['pt', 'tf']):
    """Checks that the framework packages of a mode are installed (see is_installed).

    Args:
        mode (Literal['pt', 'tf']): "pt" checks the PyTorch requirements; any other value checks the
            TensorFlow ones (a value other than "tf" with a warning).

    Raises:
        MissingDependencyError: when a required package of that framework is missing or outdated.
    """

def validate_mode(mode: str) -> Literal['pt', 'tf']:
    """Checks the run mode and tags the monitoring reports with it.

    Args:
        mode (str): "pt" for PyTorch or "tf" for TensorFlow.

    Returns:
        Literal['pt', 'tf']: The mode, when it is "pt".

    Raises:
        ExperimentalModeError: for "tf", which is experimental (after the tag is set).
        ValueError: for any other text.
        TypeError: when mode is not a str.
    """
