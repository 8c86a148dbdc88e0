"""Mode and dependency checks under hostile arguments and requirement lists."""

from robustness.harness import Case, check_table

SETUP = """
import lumvex.common_utils.setup_checks as sc
from robustness.hostile import *

class StrSub(str):
    pass

class Tags:
    def set_tag(self, *args):
        pass

sc.monitoring = Tags()

def entry(requirement, optional=False):
    return {"requirement": requirement, "optional": optional}
"""

CASES = [
    # the exception classes
    Case(
        "missing: surrogate requirement", "assert SURROGATE in str(sc.MissingDependencyError(SURROGATE))", returns="ok"
    ),
    Case("missing: huge integer", "sc.MissingDependencyError(HUGE)", raises=("TypeError",)),
    Case("missing: str subclass", "sc.MissingDependencyError(StrSub('x'))", raises=("TypeError",)),
    Case("missing: flag whose truth raises", "sc.MissingDependencyError('x', RaisingBool())", raises=("RuntimeError",)),
    Case("missing: flag with a lying index", "sc.MissingDependencyError('x', LyingIndex(HUGE))", returns="ok"),
    Case("missing: surrogate keyword", "sc.MissingDependencyError('x', **{SURROGATE: 1})", raises=("TypeError",)),
    Case("experimental: any mode", "sc.ExperimentalModeError(RaisingEq())", returns="ok"),
    Case("experimental: format raises", "sc.ExperimentalModeError(RaisingFormat())", raises=("RuntimeError",)),
    Case("experimental: deep nesting", "sc.ExperimentalModeError(deep_list())", raises=("RecursionError",)),
    Case("experimental: no mode", "sc.ExperimentalModeError()", raises=("TypeError",)),
    # is_installed
    Case(
        "installed: list that lies about its length",
        "sc.is_installed(LyingLen([entry('numpy>=1')], claimed=HUGE))",
        returns="ok",
    ),
    Case("installed: list whose len raises", "sc.is_installed(RaisingLen([entry('numpy>=1')]))", returns="ok"),
    Case(
        "installed: list whose iteration raises",
        "sc.is_installed(RaisingIter([entry('numpy>=1')]))",
        raises=("RuntimeError",),
    ),
    Case(
        "installed: list that empties itself",
        "sc.is_installed(ShrinkingList([entry('numpy>=1'), entry('numpy>=0')]))",
        returns="ok",
    ),
    Case(
        "installed: flag whose truth raises",
        "sc.is_installed([entry('numpy>=1', RaisingBool())])",
        raises=("RuntimeError",),
    ),
    Case("installed: surrogate requirement", "sc.is_installed([entry(SURROGATE)])", raises=("InvalidRequirement",)),
    Case("installed: huge requirement", "sc.is_installed([entry(HUGE)])", raises=("TypeError",)),
    Case("installed: str subclass requirement", "sc.is_installed([entry(StrSub('numpy>=1'))])", returns="ok"),
    Case("installed: deep nesting", "sc.is_installed(deep_list())", raises=("TypeError",)),
    Case("installed: not iterable", "sc.is_installed(HUGE)", raises=("TypeError",)),
    Case("installed: entries that are not mappings", "sc.is_installed([1, 2])", raises=("TypeError",)),
    Case(
        "installed: metadata answers a number",
        "import types\nreal = sc.metadata\n"
        "sc.metadata = types.SimpleNamespace(version=lambda name: HUGE, PackageNotFoundError=LookupError)\n"
        "try:\n    sc.is_installed([entry('numpy>=1')])\nfinally:\n    sc.metadata = real",
        raises=("MissingDependencyError", "TypeError"),
    ),
    # validate_deps and validate_mode
    Case("deps: mode whose == raises", "sc.validate_deps(RaisingEq())", raises=("RuntimeError",)),
    Case("deps: surrogate mode", "sc.validate_deps(SURROGATE)", returns="ok"),
    Case(
        "deps: requirement table replaced",
        "real = sc.optional_requirements\nsc.optional_requirements = {}\n"
        "try:\n    sc.validate_deps('pt')\nfinally:\n    sc.optional_requirements = real",
        raises=("KeyError",),
    ),
    Case("mode: surrogate", "sc.validate_mode(SURROGATE)", raises=("ValueError",)),
    Case("mode: str subclass", "sc.validate_mode(StrSub('pt'))", raises=("TypeError",)),
    Case("mode: huge integer", "sc.validate_mode(HUGE)", raises=("TypeError",)),
    Case("mode: pt", "assert sc.validate_mode('pt') == 'pt'", returns="ok"),
    # the exception classes replaced by something that is no exception
    Case(
        "missing: replaced by a function answering a number",
        "sc.MissingDependencyError = lambda *a, **k: 12345678\n"
        "sc.is_installed([entry('surely-not-installed-distribution-xyz')])",
        raises=("TypeError",),
    ),
    Case(
        "outdated: replaced by a function answering a number",
        "sc.MissingDependencyError = lambda *a, **k: 5\nsc.is_installed([entry('numpy>=999')])",
        raises=("TypeError",),
    ),
    Case(
        "experimental: replaced by a function answering a number",
        "sc.ExperimentalModeError = lambda *a, **k: 5\nsc.validate_mode('tf')",
        raises=("TypeError",),
    ),
    Case(
        "experimental: replaced by a function answering a class",
        "sc.ExperimentalModeError = lambda *a, **k: KeyError\nsc.validate_mode('tf')",
        raises=("KeyError",),
    ),
    Case(
        "missing: replaced by a function answering the lookup error itself",
        "import types\nlookup_error = LookupError('not found')\n"
        "def version(name):\n    raise lookup_error\n"
        "sc.metadata = types.SimpleNamespace(version=version, PackageNotFoundError=LookupError)\n"
        "sc.MissingDependencyError = lambda *a, **k: lookup_error\n"
        "try:\n    sc.is_installed([entry('numpy>=1')])\n"
        "except LookupError as e:\n    assert e is lookup_error and e.__context__ is None\n    raise",
        raises=("LookupError",),
    ),
]


def test_setup_checks_survive_hostile_arguments():
    check_table(SETUP, CASES)
