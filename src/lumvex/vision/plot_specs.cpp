// lumvex.vision.plot_specs: Vega-Lite (v5) chart definitions of the entanglement
// views and the rows of the entanglement graph, returned as JSON text.
//
// The text is whatever the interpreter's json.dumps gives at its default
// settings, so the key order of every object below shows in the output:
// dictionaries are filled in exactly the order the charts expect.
#include "native.hpp"

namespace lumvex::vision::plot_specs {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Builds chart definitions as nested Python dictionaries and serialises them with json.dumps. The
// three chart builders start from the same head and combine shared encoding, layer and config
// helpers, so a change to a helper shows in each chart that uses it. The graph function works
// differently: it edits the caller's rows and serialises those. `json` is read from the module at
// call time, so define_module must have bound it first.
const ModuleAttrs own{"lumvex.vision.plot_specs"};
constexpr const char *kSchema = "https://vega.github.io/schema/vega-lite/v5.json";

nb::object dumps(nb::handle value) { return own("json").attr("dumps")(value); }

// The type tells Vega-Lite how to scale the field: "nominal" gives separate categories,
// "quantitative" a continuous number scale.
nb::dict field(const char *name, const char *type) {
    nb::dict d;
    d["field"] = name;
    d["type"] = type;
    return d;
}
// This and the two helpers below build a new dictionary per call, so adding a key to one use
// leaves the others alone.
nb::dict target_ref() { return field("target_class", "nominal"); }
nb::dict output_ref() { return field("output_class", "nominal"); }
nb::dict entanglement_ref() { return field("entanglement", "quantitative"); }

nb::list tooltip() {
    nb::list t;
    t.append(target_ref());
    t.append(output_ref());
    t.append(entanglement_ref());
    return t;
}

// "$schema", "title" and "data" open every chart definition; the rows are the
// caller's own object, embedded as given.
nb::dict head(nb::handle values) {
    // The rows are held by reference and not copied. They sit under "values" because that is
    // Vega-Lite's form for inline data.
    nb::dict chart;
    chart["$schema"] = kSchema;
    chart["title"] = "Prototype Entanglement";
    nb::dict data;
    data["values"] = values;
    chart["data"] = data;
    return chart;
}

nb::dict tick_encoding() {
    nb::dict enc;
    enc["x"] = target_ref();
    enc["y"] = entanglement_ref();
    enc["color"] = output_ref();
    enc["tooltip"] = tooltip();
    return enc;
}

// Here y goes in before x, the reverse of tick_encoding. Swapping them would draw the same picture
// but change the JSON text.
nb::dict matrix_encoding() {
    nb::dict enc;
    enc["y"] = output_ref();
    enc["x"] = target_ref();
    return enc;
}

nb::dict tick_config() {
    nb::dict tick;
    tick["thickness"] = 2;
    return tick;
}

nb::dict axis_config() {
    nb::dict axis;
    axis["grid"] = true;
    // Puts ticks and grid lines at the edges of each band instead of its centre, so that the grid
    // frames the heat-map cells.
    axis["tickBand"] = "extent";
    return axis;
}

nb::dict text_config() {
    nb::dict text;
    text["fontSize"] = 8;
    return text;
}

// The heat-map cells; the combined view adds a tooltip ahead of the colour.
nb::dict cell_layer(bool with_tooltip) {
    nb::dict scale;
    // Pins 0 to the middle of the colour scheme whatever the data range. With values from -1 to 3,
    // the middle colour still means 0 and not 1.
    scale["domainMid"] = 0;
    scale["scheme"] = "viridis";
    nb::dict legend;
    legend["direction"] = "vertical";
    nb::dict color;
    color["scale"] = scale;
    color["field"] = "entanglement";
    color["type"] = "quantitative";
    color["title"] = "Entanglement";
    color["legend"] = legend;
    nb::dict enc;
    if (with_tooltip) enc["tooltip"] = tooltip();
    enc["color"] = color;
    nb::dict layer;
    layer["mark"] = "rect";
    layer["encoding"] = enc;
    return layer;
}

// The value printed in each cell, dark on positive values and light elsewhere.
nb::dict label_layer() {
    nb::dict text;
    text["field"] = "entanglement";
    text["type"] = "quantitative";
    // Rounds only the printed text. The colour test below reads the raw value, so 0.04 prints as
    // 0.0 yet is black, while an exact 0 is white.
    text["format"] = ".1f";
    nb::dict condition;
    condition["test"] = "datum['entanglement'] > 0";
    condition["value"] = "black";
    nb::dict color;
    // Vega-Lite uses the condition's colour where the test holds and falls back to the plain
    // "value" elsewhere.
    color["condition"] = condition;
    color["value"] = "white";
    nb::dict enc;
    enc["text"] = text;
    enc["color"] = color;
    nb::dict layer;
    layer["mark"] = "text";
    layer["encoding"] = enc;
    return layer;
}

// Later layers are drawn on top, so the labels must follow the cells or the rectangles would cover
// them.
nb::list matrix_layers(bool with_tooltip) {
    nb::list layers;
    layers.append(cell_layer(with_tooltip));
    layers.append(label_layer());
    return layers;
}

// The one parameter of the three chart builders.
struct ValuesArgs {
    nb::object values;
};

struct GraphArgs {
    nb::object vega_json;
};

// Config comes before mark and encoding here, but last in entanglement_matrix. Each position is
// part of the output text, so keep it when editing.
nb::object entanglement_chart(ValuesArgs &a) {
    nb::dict chart = head(a.values);
    nb::dict config;
    config["tick"] = tick_config();
    chart["config"] = config;
    chart["mark"] = "tick";
    chart["encoding"] = tick_encoding();
    return dumps(chart);
}

nb::object entanglement_matrix(ValuesArgs &a) {
    nb::dict chart = head(a.values);
    // Set on the chart and not in a layer: both layers inherit these axes and add only their own
    // colour, text or tooltip.
    chart["encoding"] = matrix_encoding();
    chart["layer"] = matrix_layers(false);
    nb::dict config;
    config["axis"] = axis_config();
    config["text"] = text_config();
    chart["config"] = config;
    return dumps(chart);
}

nb::object entanglement_chart_and_matrix(ValuesArgs &a) {
    nb::dict chart = head(a.values);
    // Vega-Lite accepts config only at the top level of a definition, so the settings of both
    // panels are merged here instead of being placed in the views.
    nb::dict config;
    config["tick"] = tick_config();
    config["axis"] = axis_config();
    config["text"] = text_config();
    chart["config"] = config;
    nb::dict tick_view;
    tick_view["mark"] = "tick";
    tick_view["encoding"] = tick_encoding();
    nb::dict matrix_view;
    // The axes stay inside this view, where its two layers inherit them. The rows, by contrast,
    // come from the chart's top-level data and serve both panels.
    matrix_view["encoding"] = matrix_encoding();
    matrix_view["layer"] = matrix_layers(true);
    nb::list concat;
    concat.append(tick_view);
    concat.append(matrix_view);
    chart["concat"] = concat;
    return dumps(chart);
}

// Blanks the target label of each row that points at its own class, appends a
// root row (the first row's keys, all None) to the caller's list, and returns
// the whole list as JSON text. The rows are the caller's and change in place.
nb::object entanglement_graph(GraphArgs &a) {
    nb::handle rows = a.vega_json;
    nb::object empty = nb::str("");
    // Only values inside the rows change during this loop, not the list being iterated. A row
    // lacking either key raises, and rows already blanked stay blanked.
    for (nb::handle row : rows) {
        nb::object target = getitem(row, nb::str("target_class"));
        nb::object output = getitem(row, nb::str("output_class"));
        // The interpreter's `==` followed by its truth test (no identity shortcut).
        if (compare_bool(target, output, Py_EQ)) setitem(row, nb::str("target_class"), empty);
    }
    // Taken before the append, so an empty list fails here with nothing added, instead of the root
    // becoming its own first row.
    nb::object first = getitem(rows, 0);
    nb::dict root;
    // For the single row {"target_class": "a", "output_class": "a", "entanglement": 1}, the list
    // ends as that row with target "" followed by a root with the same three keys, each written as
    // null.
    for (nb::handle key : first.attr("keys")()) root[key] = nb::none();
    rows.attr("append")(root);
    return dumps(rows);
}

const char *const kChartDoc =
    "The Vega-Lite chart of entanglement values: one tick per row, by target class.\n"
    "\n"
    "Each row becomes a tick at its target class (x) and entanglement (y), coloured by its output\n"
    "class, with the three values as a tooltip; the chart is titled \"Prototype Entanglement\".\n"
    "\n"
    "Args:\n"
    "    values (list): The entanglement rows, dictionaries with at least the keys \"target_class\",\n"
    "        \"output_class\" and \"entanglement\". They are embedded as given and not changed.\n"
    "\n"
    "Returns:\n"
    "    str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).\n";

const char *const kMatrixDoc =
    "The Vega-Lite heat map of entanglement values: output classes against target classes.\n"
    "\n"
    "Each row becomes a cell at its target class (x) and output class (y), coloured by its\n"
    "entanglement (viridis, centred on 0) and labelled with it to one decimal; the chart is titled\n"
    "\"Prototype Entanglement\".\n"
    "\n"
    "Args:\n"
    "    values (list): The entanglement rows, dictionaries with at least the keys \"target_class\",\n"
    "        \"output_class\" and \"entanglement\". They are embedded as given and not changed.\n"
    "\n"
    "Returns:\n"
    "    str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).\n";

const char *const kChartAndMatrixDoc =
    "The tick chart and the heat map of entanglement values, one after the other in one view.\n"
    "\n"
    "The two panels are those of entanglement_chart and entanglement_matrix, over the same rows; the\n"
    "heat-map cells also carry the tooltip of the ticks.\n"
    "\n"
    "Args:\n"
    "    values (list): The entanglement rows, dictionaries with at least the keys \"target_class\",\n"
    "        \"output_class\" and \"entanglement\". They are embedded as given and not changed.\n"
    "\n"
    "Returns:\n"
    "    str: The Vega-Lite (v5) chart definition as JSON text (json.dumps at its default settings).\n";

const char *const kGraphDoc =
    "The rows of the entanglement graph, as JSON text; changes the given rows in place.\n"
    "\n"
    "In every row whose \"target_class\" equals its \"output_class\", \"target_class\" becomes the\n"
    "empty text; then a root row, the keys of the first row each mapped to None, is appended to the\n"
    "list.\n"
    "\n"
    "Args:\n"
    "    vega_json (list): The entanglement rows, dictionaries with at least the keys \"target_class\"\n"
    "        and \"output_class\".\n"
    "\n"
    "Returns:\n"
    "    str: The changed list as JSON text (json.dumps at its default settings).\n"
    "\n"
    "Raises:\n"
    "    IndexError: when the list is empty (it has no first row).\n";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Vega-Lite (v5) definitions of the entanglement charts, and the rows of the entanglement graph.\n"
        "\n"
        "Each function takes the entanglement rows of a prototype run (dictionaries with \"target_class\",\n"
        "\"output_class\" and \"entanglement\") and returns JSON text.";
    Module mod(m, own.name());
    m.attr("json") = import("json");
    // One parameter table serves the three chart builders, so they share the keyword `values`. The
    // member pointer ties that keyword to the field it fills.
    const Params<ValuesArgs> values = {{"values", &ValuesArgs::values}};
    define(mod, {
                    def("entanglement_chart", kChartDoc, values, entanglement_chart),
                    def("entanglement_matrix", kMatrixDoc, values, entanglement_matrix),
                    def("entanglement_chart_and_matrix", kChartAndMatrixDoc, values, entanglement_chart_and_matrix),
                    def("entanglement_graph", kGraphDoc, {{"vega_json", &GraphArgs::vega_json}}, entanglement_graph),
                });
}

}  // namespace lumvex::vision::plot_specs

NB_MODULE(plot_specs, m) { lumvex::vision::plot_specs::define_module(m); }
