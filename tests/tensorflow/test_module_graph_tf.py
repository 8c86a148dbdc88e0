"""Importing a Keras module loads exactly the neighbours CMakeLists.txt declares for it (and theirs)."""
import pytest

from support.module_graph import declared, expected, extension_modules, loaded

GRAPH = declared()


@pytest.mark.parametrize("module", [m for m in extension_modules(GRAPH) if m.rpartition(".")[2].startswith("keras_")])
def test_a_keras_module_loads_its_declared_neighbours(module):
    assert loaded(module) == expected(module, GRAPH)
