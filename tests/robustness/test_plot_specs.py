"""Chart definitions and graph rows under hostile rows and containers."""

from robustness.harness import Case, check_table

SETUP = """
import json
import numpy as np
from lumvex.vision import plot_specs as ps
from robustness.hostile import *

BUILDERS = (ps.entanglement_chart, ps.entanglement_matrix, ps.entanglement_chart_and_matrix)

def row(target="cat", output="dog", **extra):
    return {"output_class": output, "target_class": target, "entanglement": 0.5, **extra}

def each(values):
    for build in BUILDERS:
        json.loads(build(values))

class Clearing(dict):
    # a row that empties the list it stands in when it is written to
    def __init__(self, rows):
        super().__init__(row("a", "a"))
        self.rows = rows
    def __setitem__(self, key, value):
        self.rows.clear()
        super().__setitem__(key, value)

class Growing(dict):
    # a row that adds another such row to the list it stands in when it is read (up to five)
    def __init__(self, rows):
        super().__init__(row())
        self.rows = rows
    def __getitem__(self, key):
        if key == "output_class" and len(self.rows) < 5:
            self.rows.append(Growing(self.rows))
        return super().__getitem__(key)

class BadKeys(dict):
    def keys(self):
        return [[]]
"""

CASES = [
    # the three chart builders embed their rows as given
    Case("charts: surrogate label", "each([row(SURROGATE)])", returns="ok"),
    Case("charts: nan and huge values", "each([row(entanglement=NAN, logits=HUGE)])", returns="ok"),
    Case("charts: rows that lie about their length", "each(LyingLen([row()], claimed=HUGE))", returns="ok"),
    Case("charts: rows whose iteration raises", "each(RaisingIter([row()]))", raises=("RuntimeError",)),
    Case("charts: deep nesting", "ps.entanglement_chart(deep_list())", raises=("RecursionError",)),
    Case("charts: unencodable rows", "ps.entanglement_matrix({1, 2})", raises=("TypeError",)),
    Case("charts: array", "ps.entanglement_chart_and_matrix(np.zeros((2, 2)))", raises=("TypeError",)),
    Case("charts: surrogate keyword", "ps.entanglement_chart(values=[], **{SURROGATE: 1})", raises=("TypeError",)),
    Case("charts: no argument", "ps.entanglement_matrix()", raises=("TypeError",)),
    # the graph rewrites the caller's rows
    Case("graph: empty", "ps.entanglement_graph([])", raises=("IndexError",)),
    Case("graph: label whose == raises", "ps.entanglement_graph([row(RaisingEq())])", raises=("RuntimeError",)),
    Case(
        "graph: labels with a lying array ==",
        "a = np.zeros(3).view(big_eq_array())\nps.entanglement_graph([row(a, a)])",
        raises=("ValueError",),
    ),
    Case(
        "graph: rows that empty themselves when read",
        "ps.entanglement_graph(ShrinkingList([row(), row()]))",
        returns="ok",
    ),
    Case(
        "graph: rows that lie about their length", "ps.entanglement_graph(LyingLen([row()], claimed=0))", returns="ok"
    ),
    Case("graph: rows whose iteration raises", "ps.entanglement_graph(RaisingIter([row()]))", raises=("RuntimeError",)),
    Case(
        "graph: a row that empties the list",
        "rows = []\nrows.append(Clearing(rows))\nps.entanglement_graph(rows)",
        raises=("IndexError",),
    ),
    Case(
        "graph: a row that grows the list",
        "rows = []\nrows.append(Growing(rows))\nps.entanglement_graph(rows)\nassert len(rows) == 6",
        returns="ok",
    ),
    Case("graph: row that is not a mapping", "ps.entanglement_graph([[1, 2]])", raises=("TypeError",)),
    Case("graph: row with unhashable keys", "ps.entanglement_graph([BadKeys(row())])", raises=("TypeError",)),
    Case("graph: tuple of rows", "ps.entanglement_graph((row(),))", raises=("AttributeError",)),
    Case("graph: deep nesting in a row", "ps.entanglement_graph([row(deep=deep_list())])", raises=("RecursionError",)),
    Case("graph: surrogate labels", "ps.entanglement_graph([row(SURROGATE, SURROGATE)])", returns="ok"),
    Case("graph: not iterable", "ps.entanglement_graph(HUGE)", raises=("TypeError",)),
]


def test_chart_definitions_survive_hostile_rows():
    check_table(SETUP, CASES)
