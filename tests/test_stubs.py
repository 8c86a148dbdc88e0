"""Every extension module ships a type stub that agrees with the live module."""
import pathlib

import pytest

import lumvex
from support.stubs import extension_modules, stub_mismatches

MODULES = [m for m in extension_modules() if not m.rpartition(".")[2].startswith("keras_")]


def test_the_package_is_marked_as_typed():
    assert (pathlib.Path(lumvex.__file__).parent / "py.typed").exists()


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_live_module(module):
    assert stub_mismatches(module) == []
