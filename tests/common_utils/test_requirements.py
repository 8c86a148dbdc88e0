import typing

import lumvex.common_utils.requirements as req


def test_lists_and_extras():
    assert req.INSTALL_REQUIRES == [
        "ipython>=7.23.1",
        "pandas>=1.4.4",
        "tqdm>=4.42.1",
        "wandb>=0.15.4",
        "numpy>=1.19.5",
        "transformers>=4.30.2",
        "matplotlib>=3.3.4",
        "sentry-sdk>=1.37.1",
        "python-dotenv>=1.0.0",
    ]
    assert list(req.optional_requirements) == ["tensorflow", "torch"]
    assert req.optional_requirements["tensorflow"] == [
        {"requirement": "tensorflow>=2.4.0", "optional": False},
        {"requirement": "tensorflow-macos>=2.5.0; platform_system=='Darwin'", "optional": True},
    ]
    assert [e["optional"] for e in req.optional_requirements["torch"]] == [False, False, False]
    assert all(list(e) == ["requirement", "optional"] for v in req.optional_requirements.values() for e in v)
    assert all(type(e["optional"]) is bool for v in req.optional_requirements.values() for e in v)
    assert req.EXTRAS_REQUIRE == {
        "with-tensorflow": ["tensorflow>=2.4.0", "tensorflow-macos>=2.5.0; platform_system=='Darwin'"],
        "with-torch": ["torch>=1.13.0", "torchvision>=0.14.0", "timm>=0.9.12"],
    }
    assert list(req.EXTRAS_REQUIRE) == ["with-tensorflow", "with-torch"]


def test_type_names():
    assert typing.is_typeddict(req.RequirementSpec)
    assert list(req.RequirementSpec.__annotations__) == ["requirement", "optional"]
    assert req.RequirementSpec.__required_keys__ == frozenset({"requirement", "optional"})
    assert req.RequirementList == typing.List[req.RequirementSpec]
    assert req.OptionalRequirements == typing.Dict[str, req.RequirementList]
    assert req.TypedDict is typing.TypedDict and req.List is typing.List and req.Dict is typing.Dict
    assert not any(n in vars(req) for n in ("key", "value", "entry"))


def test_pyproject_extras_match():
    import tomllib
    from pathlib import Path

    data = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    assert data["project"]["optional-dependencies"] == req.EXTRAS_REQUIRE
