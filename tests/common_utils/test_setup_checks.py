import importlib.metadata
import inspect
import typing
import warnings

import pytest
from packaging.requirements import InvalidRequirement

import lumvex.common_utils.monitoring as real_monitoring
import lumvex.common_utils.requirements as req
import lumvex.common_utils.setup_checks as sc

MISSING = "Lumvex requires '{}' to run but it is not currently installed."
CONFLICT = (
    "Lumvex requires '{}' to run. The package was found on the system but it does not meet the version requirements."
)


class StrSub(str):
    pass


class FakeMetadata:
    """Stands in for importlib.metadata: a table of installed versions, recording each lookup."""

    class PackageNotFoundError(ImportError):
        pass

    def __init__(self, installed):
        self.installed = installed
        self.asked = []

    def version(self, name):
        self.asked.append(name)
        if isinstance(self.installed.get(name), BaseException):
            raise self.installed[name]
        if name not in self.installed:
            raise self.PackageNotFoundError(name)
        return self.installed[name]


@pytest.fixture
def installed(monkeypatch):
    def install(versions):
        fake = FakeMetadata(versions)
        monkeypatch.setattr(sc, "metadata", fake)
        return fake

    return install


class TagRecorder:
    def __init__(self, error=None):
        self.tags = []
        self.error = error

    def set_tag(self, *args, **kwargs):
        self.tags.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return "ignored"


@pytest.fixture
def monitoring(monkeypatch):
    rec = TagRecorder()
    monkeypatch.setattr(sc, "monitoring", rec)
    return rec


def entry(requirement, optional=False):
    return {"requirement": requirement, "optional": optional}


def test_module_bindings_and_interfaces():
    assert sc.monitoring is real_monitoring
    assert sc.optional_requirements is req.optional_requirements
    assert sc.RequirementList is req.RequirementList
    assert sc.Literal is typing.Literal and sc.cast is typing.cast
    assert sc.metadata is importlib.metadata

    assert str(inspect.signature(sc.MissingDependencyError)) == "(requirement: 'str', versionConflict: 'bool' = False)"
    assert str(inspect.signature(sc.ExperimentalModeError)) == "(mode: \"Literal['pt', 'tf']\")"
    assert sc.is_installed.__annotations__ == {"requirements": "RequirementList"}
    assert sc.validate_deps.__annotations__ == {"mode": "Literal['pt', 'tf']"}
    assert sc.validate_mode.__annotations__ == {"mode": "str", "return": "Literal['pt', 'tf']"}

    assert sc.MissingDependencyError.__bases__ == (ImportError,)
    assert sc.ExperimentalModeError.__bases__ == (ValueError,)
    assert sc.MissingDependencyError.__doc__ == (
        "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    "
    )
    assert sc.ExperimentalModeError.__doc__ == "\n    Raised when the selected mode is considered experimental.\n    "
    for cls in (sc.MissingDependencyError, sc.ExperimentalModeError):
        assert [k for k, v in vars(cls).items() if callable(v)] == ["__init__"]
        assert cls.__module__ == "lumvex.common_utils.setup_checks"


# ---- the exception types ----


@pytest.mark.parametrize(
    "args, kwargs, template",
    [
        (("timm>=0.9.12",), {}, MISSING),
        (("timm>=0.9.12", 1), {}, CONFLICT),
        (("timm>=0.9.12", "yes"), {}, CONFLICT),
        (("timm>=0.9.12", 0), {}, MISSING),
        (("timm>=0.9.12", ""), {}, MISSING),
        (("timm>=0.9.12",), {"versionConflict": True}, CONFLICT),
        ((), {"requirement": "torch>=1.13.0", "versionConflict": False}, MISSING),
    ],
)
def test_missing_dependency_error_messages(args, kwargs, template):
    requirement = (args or (kwargs["requirement"],))[0]
    err = sc.MissingDependencyError(*args, **kwargs)
    text = template.format(requirement)
    assert str(err) == text and err.args == (text,)
    assert err.requirement is requirement
    assert not hasattr(err, "versionConflict")
    assert isinstance(err, ImportError)


def test_missing_dependency_error_text_for_torch():
    assert str(sc.MissingDependencyError("torch>=1.13.0")) == (
        "Lumvex requires 'torch>=1.13.0' to run but it is not currently installed."
    )


@pytest.mark.parametrize("value, shown", [(5, "int"), (None, "NoneType"), (StrSub("timm"), "StrSub")])
def test_missing_dependency_error_refuses_non_text(value, shown):
    with pytest.raises(TypeError) as info:
        sc.MissingDependencyError(value, True)
    assert str(info.value) == f"Argument 'requirement' has incorrect type (expected str, got {shown})"


class Formatted:
    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "as-str"


@pytest.mark.parametrize("mode, shown", [("tf", "tf"), (3, "3"), (None, "None"), (Formatted(), "formatted")])
def test_experimental_mode_error(mode, shown):
    err = sc.ExperimentalModeError(mode)
    text = f"Lumvex's '{shown}' mode is currently experimental."
    assert str(err) == text and err.args == (text,)
    assert err.mode is mode
    assert isinstance(err, ValueError)


# ---- validate_mode ----


def test_validate_mode_accepts_pt_and_tags_it(monitoring):
    mode = "".join(["p", "t"])  # a fresh object, to see that the very argument comes back
    assert sc.validate_mode(mode) is mode
    assert monitoring.tags == [(("mode", "pt"), {})]


def test_validate_mode_tags_tf_then_refuses_it_as_experimental(monitoring):
    with pytest.raises(sc.ExperimentalModeError) as info:
        sc.validate_mode(mode="tf")
    assert info.value.mode == "tf"
    assert str(info.value) == "Lumvex's 'tf' mode is currently experimental."
    assert monitoring.tags == [(("mode", "tf"), {})]


@pytest.mark.parametrize("mode", ["PT", "", "torch", " pt", "tf "])
def test_validate_mode_refuses_unknown_modes_without_tagging(mode, monitoring):
    with pytest.raises(ValueError) as info:
        sc.validate_mode(mode)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Invalid mode '{mode}'. Must be one of 'pt' or 'tf'."
    assert monitoring.tags == []


@pytest.mark.parametrize("mode, shown", [(None, "NoneType"), (1, "int"), (StrSub("pt"), "StrSub"), (b"pt", "bytes")])
def test_validate_mode_refuses_non_text_without_tagging(mode, shown, monitoring):
    with pytest.raises(TypeError) as info:
        sc.validate_mode(mode)
    assert str(info.value) == f"Argument 'mode' has incorrect type (expected str, got {shown})"
    assert monitoring.tags == []


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_validate_mode_passes_monitoring_errors_on_unchanged(mode, monkeypatch):
    boom = RuntimeError("monitoring down")
    rec = TagRecorder(error=boom)
    monkeypatch.setattr(sc, "monitoring", rec)
    with pytest.raises(RuntimeError) as info:
        sc.validate_mode(mode)
    assert info.value is boom
    assert rec.tags == [(("mode", mode), {})]


# ---- validate_deps ----


@pytest.mark.parametrize(
    "mode, key",
    [
        ("pt", "torch"),
        ("tf", "tensorflow"),
        ("torch", "tensorflow"),
        ("PT", "tensorflow"),
        (None, "tensorflow"),
        (1, "tensorflow"),
    ],
)
def test_validate_deps_picks_the_flavour_list(mode, key, monkeypatch):
    # A mode other than the two is checked as TensorFlow, with one warning naming the modes.
    seen = []
    monkeypatch.setattr(sc, "is_installed", lambda requirements: seen.append(requirements) or "ignored")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert sc.validate_deps(mode) is None
    assert len(seen) == 1 and seen[0] is req.optional_requirements[key]
    if mode in ("pt", "tf"):
        assert caught == []
    else:
        (warning,) = caught
        assert warning.category is UserWarning and warning.filename == __file__
        assert str(warning.message) == (
            f'validate_deps: mode {mode!r} is neither "pt" (PyTorch) nor "tf" '
            "(TensorFlow): the TensorFlow packages are checked"
        )


def test_validate_deps_sees_in_place_changes_and_passes_errors_on(installed, monkeypatch):
    monkeypatch.setitem(req.optional_requirements, "torch", [entry("torch>=1.13.0"), entry("lumvex-extra>=2.0")])
    fake = installed({"torch": "2.14.1", "lumvex-extra": "1.9"})
    with pytest.raises(sc.MissingDependencyError) as info:
        sc.validate_deps("pt")
    assert str(info.value) == CONFLICT.format("lumvex-extra>=2.0")
    assert fake.asked == ["torch", "lumvex-extra"]


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_validate_deps_on_this_installation(mode):
    # The test environment has both framework flavours installed.
    assert sc.validate_deps(mode) is None


# ---- is_installed ----


@pytest.mark.parametrize(
    "entries, versions, asked",
    [
        ([], {}, []),
        ([entry("torch>=1.13.0", True), entry("tensorflow-macos>=2.5.0; platform_system=='Darwin'", True)], {}, []),
        ([entry("torch>=1.13.0", 1), entry("timm>=0.9.12", "yes")], {}, []),
        (
            [entry("torch>=1.13.0"), entry("torchvision>=0.14.0"), entry("timm>=0.9.12")],
            {"torch": "2.14.1", "torchvision": "0.29.1", "timm": "0.9.12"},
            ["torch", "torchvision", "timm"],
        ),
        # a development or release-candidate build of a newer release meets a lower bound
        ([entry("torch>=1.13.0")], {"torch": "2.6.0.dev20241001"}, ["torch"]),
        ([entry("tensorflow>=2.4.0")], {"tensorflow": "2.22.0rc1"}, ["tensorflow"]),
        # a marker that excludes this system makes the requirement void; one that holds keeps it
        ([entry("lumvex-nowhere>=1.0; platform_system=='NoSuchSystem'")], {}, []),
        ([entry("lumvex-here>=1.0; python_version>='3'")], {"lumvex-here": "1.0"}, ["lumvex-here"]),
        ([entry("Lumvex_Odd.Name>=1")], {"Lumvex_Odd.Name": "1"}, ["Lumvex_Odd.Name"]),
        ((entry("torch>=1.13.0"), entry("timm>=0.9.12", True)), {"torch": "2.0"}, ["torch"]),
        ((e for e in [entry("torch>=1.13.0")]), {"torch": "2.0"}, ["torch"]),
    ],
)
def test_is_installed_passes(entries, versions, asked, installed):
    fake = installed(versions)
    assert sc.is_installed(entries) is True
    assert fake.asked == asked


@pytest.mark.parametrize(
    "entries, versions, failing, template, asked",
    [
        ([entry("torch>=1.13.0"), entry("timm>=0.9.12")], {"timm": "1.0"}, "torch>=1.13.0", MISSING, ["torch"]),
        (
            [entry("torch>=1.13.0"), entry("timm>=0.9.12")],
            {"torch": "1.12.1", "timm": "1.0"},
            "torch>=1.13.0",
            CONFLICT,
            ["torch"],
        ),
        (
            [entry("torch>=1.13.0"), entry("timm>=0.9.12"), entry("torchvision>=0.14.0")],
            {"torch": "2.0", "timm": "0.9.11"},
            "timm>=0.9.12",
            CONFLICT,
            ["torch", "timm"],
        ),
        (
            [entry("timm>=0.9.12", True), entry("torchvision>=0.14.0")],
            {},
            "torchvision>=0.14.0",
            MISSING,
            ["torchvision"],
        ),
        (
            [entry("lumvex-here>=1.0; python_version>='3'")],
            {},
            "lumvex-here>=1.0; python_version>='3'",
            MISSING,
            ["lumvex-here"],
        ),
        ([entry("timm>=1.0")], {"timm": "1.0rc1"}, "timm>=1.0", CONFLICT, ["timm"]),
    ],
)
def test_is_installed_reports_the_first_failing_entry(entries, versions, failing, template, asked, installed):
    fake = installed(versions)
    with pytest.raises(sc.MissingDependencyError) as info:
        sc.is_installed(entries)
    err = info.value
    assert str(err) == template.format(failing) and err.requirement == failing
    assert fake.asked == asked
    assert err.__cause__ is None and not err.__suppress_context__
    if template is MISSING:
        assert isinstance(err.__context__, FakeMetadata.PackageNotFoundError)
        assert err.__context__.args == (asked[-1],)
    else:
        assert err.__context__ is None


def test_missing_keeps_the_lookup_error_as_context_inside_a_callers_handler():
    # Called from an `except` block, the chain must still run through the lookup error.
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(sc.MissingDependencyError) as info:
            sc.is_installed([entry("lumvex-not-a-real-distribution>=1.0")])
    assert isinstance(info.value.__context__, importlib.metadata.PackageNotFoundError)
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "entries, error, asked",
    [
        ([{"requirement": "torch>=1.13.0"}, entry("timm>=0.9.12")], KeyError, []),
        ([{"optional": False}, entry("timm>=0.9.12")], KeyError, []),
        (["torch>=1.13.0"], TypeError, []),
        ([entry("torch>>1.13.0"), entry("timm>=0.9.12")], InvalidRequirement, []),
        ([entry("timm>=0.9.12"), entry(None)], TypeError, ["timm"]),
        ([entry("broken>=1.0"), entry("timm>=0.9.12")], PermissionError, ["broken"]),
    ],
)
def test_is_installed_passes_other_errors_on_unchanged(entries, error, asked, installed):
    fake = installed({"timm": "1.0", "broken": PermissionError("metadata unreadable")})
    with pytest.raises(error) as info:
        sc.is_installed(entries)
    assert not isinstance(info.value, sc.MissingDependencyError)
    assert fake.asked == asked


def test_is_installed_looks_its_names_up_when_called(installed, monkeypatch):
    made = []

    class Recording(sc.MissingDependencyError):
        def __init__(self, requirement, versionConflict=False):
            made.append((requirement, versionConflict))
            super().__init__(requirement, versionConflict)

    monkeypatch.setattr(sc, "MissingDependencyError", Recording)
    installed({"torch": "1.0"})
    with pytest.raises(Recording):
        sc.is_installed([entry("torch>=1.13.0")])
    with pytest.raises(Recording):
        sc.is_installed([entry("timm>=0.9.12")])
    assert made == [("torch>=1.13.0", True), ("timm>=0.9.12", False)]


@pytest.mark.parametrize(
    "requirement, template",
    [
        ("numpy>=1.0", None),
        ("numpy>=999", CONFLICT),
        ("lumvex-not-a-real-distribution>=1.0", MISSING),
        ("python-dotenv>=1.0.0", None),
        ("python_dotenv>=1.0.0", None),
    ],
)
def test_is_installed_against_this_installation(requirement, template):
    if template is None:
        assert sc.is_installed([entry(requirement)]) is True
        return
    with pytest.raises(sc.MissingDependencyError) as info:
        sc.is_installed([entry(requirement)])
    assert str(info.value) == template.format(requirement)
