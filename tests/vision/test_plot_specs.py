import copy
import inspect
import json
import math
from collections import OrderedDict

import pytest

import lumvex.vision.plot_specs as plot_specs

SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json"


def target():
    return {"field": "target_class", "type": "nominal"}


def output():
    return {"field": "output_class", "type": "nominal"}


def entanglement():
    return {"field": "entanglement", "type": "quantitative"}


def tooltip():
    return [target(), output(), entanglement()]


def head(values):
    return {"$schema": SCHEMA, "title": "Prototype Entanglement", "data": {"values": values}}


def tick_encoding():
    return {"x": target(), "y": entanglement(), "color": output(), "tooltip": tooltip()}


def cell_layer(with_tooltip):
    color = {
        "scale": {"domainMid": 0, "scheme": "viridis"},
        "field": "entanglement",
        "type": "quantitative",
        "title": "Entanglement",
        "legend": {"direction": "vertical"},
    }
    encoding = {"tooltip": tooltip(), "color": color} if with_tooltip else {"color": color}
    return {"mark": "rect", "encoding": encoding}


def label_layer():
    return {
        "mark": "text",
        "encoding": {
            "text": {"field": "entanglement", "type": "quantitative", "format": ".1f"},
            "color": {"condition": {"test": "datum['entanglement'] > 0", "value": "black"}, "value": "white"},
        },
    }


def expected_chart(values):
    return {**head(values), "config": {"tick": {"thickness": 2}}, "mark": "tick", "encoding": tick_encoding()}


def expected_matrix(values):
    return {
        **head(values),
        "encoding": {"y": output(), "x": target()},
        "layer": [cell_layer(False), label_layer()],
        "config": {"axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}},
    }


def expected_chart_and_matrix(values):
    return {
        **head(values),
        "config": {"tick": {"thickness": 2}, "axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}},
        "concat": [
            {"mark": "tick", "encoding": tick_encoding()},
            {"encoding": {"y": output(), "x": target()}, "layer": [cell_layer(True), label_layer()]},
        ],
    }


BUILDERS = [
    (plot_specs.entanglement_chart, expected_chart),
    (plot_specs.entanglement_matrix, expected_matrix),
    (plot_specs.entanglement_chart_and_matrix, expected_chart_and_matrix),
]


def recorder_row(output_class, target_class, value, ix=0):
    # The recorder's rows: eight keys in its own order.
    return {
        "output_class": output_class,
        "target_class": target_class,
        "logits": 1.5,
        "probs": 0.25,
        "entanglement": value,
        "orig_logits": -0.5,
        "output_ix": ix,
        "target_ix": 0,
    }


ROW_SETS = {
    "empty": [],
    "recorder rows": [recorder_row("cat", "cat", 0.1), recorder_row("dog", "cat", -2.0, 1)],
    "non-ascii and nan": [
        {"target_class": "café", "output_class": "𝔸", "entanglement": float("nan")},
        {"target_class": 'x"y\\z', "output_class": None, "entanglement": 1e-05},
    ],
    "keys out of order": [{"entanglement": 3, "output_class": "b", "target_class": "a", "flag": True}],
}


@pytest.mark.parametrize("rows", ROW_SETS.values(), ids=ROW_SETS.keys())
@pytest.mark.parametrize("builder, expected", BUILDERS, ids=lambda b: getattr(b, "__name__", ""))
def test_builders_give_dumps_text_of_the_chart_definition(builder, expected, rows):
    before = copy.deepcopy(rows)
    text = builder(rows)
    assert text == json.dumps(expected(rows))
    assert builder(rows) == text
    # The rows are embedded, not rewritten.
    assert json.dumps(rows) == json.dumps(before)


def test_text_details():
    rows = ROW_SETS["non-ascii and nan"]
    text = plot_specs.entanglement_chart(rows)
    assert text.startswith(
        '{"$schema": "https://vega.github.io/schema/vega-lite/v5.json", "title": "Prototype Entanglement"'
    )
    assert "\n" not in text
    assert '"caf\\u00e9"' in text and '"\\ud835\\udd38"' in text and "NaN" in text
    matrix = json.loads(plot_specs.entanglement_matrix([]))
    assert list(matrix) == ["$schema", "title", "data", "encoding", "layer", "config"]
    assert list(matrix["encoding"]) == ["y", "x"]
    assert "tooltip" not in json.dumps(matrix["layer"])
    combined = json.loads(plot_specs.entanglement_chart_and_matrix([]))
    assert list(combined["concat"][1]["layer"][0]["encoding"]) == ["tooltip", "color"]


def test_builders_embed_any_values_and_propagate_encoding_errors():
    assert json.loads(plot_specs.entanglement_chart("not a list"))["data"] == {"values": "not a list"}
    assert json.loads(plot_specs.entanglement_matrix(values=OrderedDict(a=1)))["data"]["values"] == {"a": 1}
    with pytest.raises(TypeError, match="not JSON serializable"):
        plot_specs.entanglement_chart_and_matrix([{"target_class": object()}])


def test_signatures():
    for f in (plot_specs.entanglement_chart, plot_specs.entanglement_matrix, plot_specs.entanglement_chart_and_matrix):
        assert str(inspect.signature(f)) == "(values)"
    assert str(inspect.signature(plot_specs.entanglement_graph)) == "(vega_json)"
    assert plot_specs.json is json


def test_graph_blanks_self_rows_and_appends_root():
    first = recorder_row("cat", "cat", 0.5)
    second = recorder_row("dog", "cat", -1.0, 1)
    rows = [first, second]
    text = plot_specs.entanglement_graph(rows)
    root = dict.fromkeys(first)
    assert text == json.dumps(
        [{**recorder_row("cat", "cat", 0.5), "target_class": ""}, recorder_row("dog", "cat", -1.0, 1), root]
    )
    # The caller's list and rows changed in place.
    assert len(rows) == 3 and rows[0] is first and rows[1] is second
    assert first["target_class"] == "" and second["target_class"] == "cat"
    assert rows[2] == root and list(rows[2]) == list(first)

    # A second call also blanks the earlier root row (None == None) and appends another.
    text = plot_specs.entanglement_graph(rows)
    assert len(rows) == 4 and rows[2]["target_class"] == "" and rows[3] == root
    assert json.loads(text)[2]["target_class"] == ""


def test_graph_uses_interpreter_equality():
    nan = float("nan")
    rows = [{"target_class": nan, "output_class": nan}, {"target_class": 1, "output_class": 1.0}]
    plot_specs.entanglement_graph(rows)
    # nan == nan is false even for the same object; 1 == 1.0 is true.
    assert math.isnan(rows[0]["target_class"]) and rows[1]["target_class"] == ""


class Rows(list):
    """A list subclass whose own append is used."""

    def __init__(self, rows):
        super().__init__(rows)
        self.appended = []

    def append(self, row):
        self.appended.append(row)
        super().append(row)


class Mapping:
    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __setitem__(self, k, v):
        self.d[k] = v

    def keys(self):
        return ["k1", "k2"]


def test_graph_on_other_containers():
    seq = Rows([{"output_class": "a", "target_class": "b"}])
    text = plot_specs.entanglement_graph(seq)
    assert seq.appended == [{"output_class": None, "target_class": None}]
    assert text == json.dumps(list(seq)) and len(seq) == 2

    # The root row takes a mapping's keys from its keys method.
    rows = [Mapping({"target_class": "a", "output_class": "a"})]
    with pytest.raises(TypeError, match="not JSON serializable"):
        plot_specs.entanglement_graph(rows)
    assert rows[0].d["target_class"] == ""
    assert rows[1] == {"k1": None, "k2": None}


@pytest.mark.parametrize(
    "rows, error",
    [
        ([], IndexError),
        ([{"target_class": "a"}], KeyError),
        ([5], TypeError),
        (({"target_class": "a", "output_class": "a"},), AttributeError),
    ],
)
def test_graph_failures_append_nothing(rows, error):
    snapshot = list(rows)
    with pytest.raises(error):
        plot_specs.entanglement_graph(rows)
    assert len(rows) == len(snapshot)


def test_graph_encoding_error_after_append():
    rows = [{"target_class": "a", "output_class": "b", "bad": object()}]
    with pytest.raises(TypeError):
        plot_specs.entanglement_graph(rows)
    assert len(rows) == 2 and rows[1] == {"target_class": None, "output_class": None, "bad": None}
