# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Vega-Lite (v5) definitions of the entanglement charts, and the rows of the entanglement graph.

Each function takes the entanglement rows of a prototype run (dictionaries with "target_class",
"output_class" and "entanglement") and returns JSON text.
"""


import json as json

def entanglement_chart(values):
    """The Vega-Lite chart of entanglement values: one tick per row, by target class.

    Each row becomes a tick at its target class (x) and entanglement (y), coloured by its output
    class, with the three values as a tooltip; the chart is titled "Prototype Entanglement".

    Args:
        values (list): The entanglement rows, dictionaries with at least the keys "target_class",
            "output_class" and "entanglement". They are embedded as given and not changed.

    Returns:
        str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).
    """

def entanglement_matrix(values):
    """The Vega-Lite heat map of entanglement values: output classes against target classes.

    Each row becomes a cell at its target class (x) and output class (y), coloured by its
    entanglement (viridis, centred on 0) and labelled with it to one decimal; the chart is titled
    "Prototype Entanglement".

    Args:
        values (list): The entanglement rows, dictionaries with at least the keys "target_class",
            "output_class" and "entanglement". They are embedded as given and not changed.

    Returns:
        str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).
    """

def entanglement_chart_and_matrix(values):
    """The tick chart and the heat map of entanglement values, one after the other in one view.

    The two panels are those of entanglement_chart and entanglement_matrix, over the same rows; the
    heat-map cells also carry the tooltip of the ticks.

    Args:
        values (list): The entanglement rows, dictionaries with at least the keys "target_class",
            "output_class" and "entanglement". They are embedded as given and not changed.

    Returns:
        str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).
    """

def entanglement_graph(vega_json):
    """The rows of the entanglement graph, as JSON text; changes the given rows in place.

    In every row whose "target_class" equals its "output_class", "target_class" becomes the
    empty text; then a root row, the keys of the first row each mapped to None, is appended to the
    list.

    Args:
        vega_json (list): The entanglement rows, dictionaries with at least the keys "target_class"
            and "output_class".

    Returns:
        str: The changed list as JSON text (json.dumps at its default settings).

    Raises:
        IndexError: when the list is empty (it has no first row).
    """
