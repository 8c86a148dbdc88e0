"""The Keras modules' committed type stubs agree with the live modules."""

import pytest

from support.stubs import REGENERATE, check_up_to_date, extension_modules, stub_mismatches, undocumented

MODULES = [m for m in extension_modules() if m.rpartition(".")[2].startswith("keras_")]


@pytest.mark.parametrize("module", MODULES)
def test_the_module_and_its_public_callables_have_docstrings(module):
    assert undocumented(module) == []


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_live_module(module):
    assert stub_mismatches(module) == [], REGENERATE


@pytest.mark.parametrize("module", MODULES)
def test_stub_is_up_to_date(module):
    check_up_to_date(module)
