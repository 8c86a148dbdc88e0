// lumvex.common_utils.run_recorder: VornData, the record of a table or a chart.
//
// A table record ("WANDB_TABLE") carries column names and rows for Weights &
// Biases. A chart record ("VEGA") writes its rows as JSON next to the images
// when it is made and keeps, as `data`, the Vega-Lite chart definition that a
// preset's chart builder makes of them.
#include "arrays.hpp"

#include <algorithm>

namespace lumvex::common_utils::run_recorder {

namespace {

// One dictionary per row, from column name to cell, cells as the rows hold them.
nb::list rows_as_dicts(nb::handle columns, nb::handle rows) {
    nb::list values;
    if (check_object_cells(rows, "rows") && shape_of(rows, "rows").size() == 2) {
        ObjectGrid grid(rows, false, "rows");
        std::vector<nb::object> names = collect_at_most(columns, static_cast<size_t>(grid.cols()));
        Py_ssize_t width = static_cast<Py_ssize_t>(names.size());
        for (Py_ssize_t r = 0; r < grid.rows(); ++r) {
            // The row's cells are read first: making the dictionary hashes the
            // names, which may run Python code.
            std::vector<nb::object> cells = grid.row(r, width);
            nb::dict row;
            for (Py_ssize_t j = 0; j < width; ++j) row[names[static_cast<size_t>(j)]] = cells[static_cast<size_t>(j)];
            values.append(row);
        }
        return values;
    }
    nb::object builtins = import("builtins");
    for (nb::handle r : rows) values.append(builtins.attr("dict")(builtins.attr("zip")(columns, r)));
    return values;
}

// Encoded before the file is opened, so a cell the encoder refuses leaves no
// half-written file behind.
void write_chart_rows(nb::handle file_name, nb::handle vega_values) {
    nb::object text = own("json").attr("dumps")(vega_values);
    nb::object file = import("builtins").attr("open")(file_name, "w");
    with_context_void(file, [&](nb::handle f) { f.attr("write")(text); });
}

// The presets and the chart builders that make `data` of the rows.
struct Preset {
    const char *name;
    const char *builder;
};
const Preset kPresets[] = {{"prototype_entanglement", "entanglement_chart"},
                           {"entanglement_matrix", "entanglement_matrix"},
                           {"entanglement_graph", "entanglement_graph"}};

}  // namespace

nb::object vorn_data_init(VornDataArgs &a) {
    nb::handle self = a.self, content_type = a.content_type, columns = a.columns, rows = a.rows,
               vega_preset = a.vega_preset;
    check_object_cells(rows, "rows");
    if (!rows.is_none() && !nb::hasattr(rows, "tolist"))
        raise(PyExc_TypeError, "rows: expected a 2-D array (numpy) of the table's cells, row by row, got " +
                                   lumvex::native::type_name(rows));
    bool chart = equals_text(content_type, "VEGA");
    if (chart) {
        // A chart record is made of its rows, named by its columns, in the file of its preset.
        for (const auto &[name, value] :
             {std::pair<const char *, nb::handle>{"columns", columns}, {"rows", rows}, {"vega_preset", vega_preset}})
            if (value.is_none())
                raise(PyExc_TypeError,
                      std::string("VornData: a VEGA record needs columns, rows and vega_preset; ") + name + " is None");
    }
    nb::setattr(self, "content_type", content_type);
    nb::setattr(self, "columns", columns);
    nb::setattr(self, "rows", rows.is_none() ? nb::none() : rows.attr("tolist")());
    nb::object path = stored_path(a.path);
    nb::setattr(self, "path", path);

    if (chart) {
        nb::object vega_values = rows_as_dicts(columns, rows);
        nb::setattr(self, "vega_values", vega_values);
        write_chart_rows(format_value(path + vega_preset) + nb::str(".json"), vega_values);
        for (const Preset &preset : kPresets)
            if (equals_text(vega_preset, preset.name)) nb::setattr(self, "data", own(preset.builder)(vega_values));
    }
    nb::setattr(self, "priority", a.priority);
    return nb::none();
}

nb::object vorn_data_to_wandb(SelfArgs &a) {
    nb::handle self = a.self;
    if (equals_text(self.attr("content_type"), "VEGA")) return nb::none();
    nb::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return nb::none();
    nb::list data;
    nb::object list_type = import("builtins").attr("list");
    for (nb::handle row : rows) data.append(list_type(row));
    return own("wandb").attr("Table")("columns"_a = columns, "data"_a = data);
}

nb::object vorn_data_to_st(NoArgs &) { return nb::none(); }

}  // namespace lumvex::common_utils::run_recorder
