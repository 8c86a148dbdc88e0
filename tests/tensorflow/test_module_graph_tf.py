"""Importing a Keras module imports first-hand exactly the neighbours CMakeLists.txt declares for it, and
loads those, theirs, and nothing else of the package."""

import pytest

from support.module_graph import declared, expected, extension_modules, loaded

GRAPH = declared()


@pytest.mark.parametrize("module", [m for m in extension_modules(GRAPH) if m.rpartition(".")[2].startswith("keras_")])
def test_a_keras_module_loads_its_declared_neighbours(module):
    links, everything = loaded(module)
    assert links == GRAPH[module]
    assert everything == expected(module, GRAPH)
