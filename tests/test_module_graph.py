"""Importing a module imports first-hand exactly the neighbours CMakeLists.txt declares for it, and loads
those, theirs, and nothing else of the package.

The Keras modules are checked in tests/tensorflow/test_module_graph_tf.py.
"""

import pytest

from support.module_graph import declared, expected, extension_modules, loaded

GRAPH = declared()


def test_every_neighbour_is_a_module_of_the_package():
    unknown = {n for loads in GRAPH.values() for n in loads} - set(GRAPH)
    assert not unknown


@pytest.mark.parametrize(
    "module", [m for m in extension_modules(GRAPH) if not m.rpartition(".")[2].startswith("keras_")]
)
def test_a_module_loads_its_declared_neighbours(module):
    links, everything = loaded(module)
    assert links == GRAPH[module]
    assert everything == expected(module, GRAPH)
