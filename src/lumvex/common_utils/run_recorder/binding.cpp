// lumvex.common_utils.run_recorder: binding a Logger to a run.
//
// Logger.update derives what every logged step reads: the base and target
// labels, the per-target classes, the objective and transform names, the
// verbosity level, the file-name infix and prefix; and it makes sure the output
// folder exists. It never touches the remote client, the logging function or
// the kept result table.
#include "arrays.hpp"

#include <algorithm>
#include <string>

namespace lumvex::common_utils::run_recorder {

namespace {

// Per mask row, the column indices whose entry equals 1, as plain ints, from
// one comparison of the whole array. The comparison is the array's own `==`,
// which a subclass may answer with anything: its result must have the mask's
// shape, and every hit is checked against the rows.
nb::list target_classes_of_array(nb::handle target_mask, Py_ssize_t rows, Py_ssize_t cols) {
    nb::object np = own("np");
    nb::object hits_mask = np.attr("asarray")(compare(target_mask, nb::int_(1), Py_EQ));
    std::vector<Py_ssize_t> hit_shape = shape_of(hits_mask, "target_mask == 1");
    if (hit_shape != std::vector<Py_ssize_t>{rows, cols})
        shape_error("target_mask == 1", "one truth value per mask entry, shape " + shape_text({rows, cols}),
                    hit_shape);
    nb::object hits = np.attr("nonzero")(hits_mask);
    std::vector<nb::object> row_ix = collect(getitem(hits, 0).attr("tolist")());
    std::vector<nb::object> col_ix = collect(getitem(hits, 1).attr("tolist")());
    if (row_ix.size() != col_ix.size()) raise(PyExc_ValueError, "target_mask: the hits of == 1 do not pair up");
    std::vector<nb::list> per_row(static_cast<size_t>(rows));
    for (size_t i = 0; i < row_ix.size(); ++i) {
        Py_ssize_t r = to_ssize(row_ix[i]);
        if (r < 0 || r >= rows) raise(PyExc_ValueError, "target_mask: a hit of == 1 lies outside its rows");
        per_row[static_cast<size_t>(r)].append(col_ix[i]);
    }
    nb::list result;
    for (auto &l : per_row) result.append(l);
    return result;
}

// The marked classes of every mask row, and the mask's number of columns (-1
// when its rows do not say).
struct MarkedClasses {
    nb::list classes;
    Py_ssize_t columns = -1;
};

// The length of a row, or -1 for a row without one.
Py_ssize_t row_length(nb::handle row) {
    Py_ssize_t n = PyObject_Length(row.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return -1;
}

// Any other mask: row by row, `row == 1` and its first index array.
MarkedClasses target_classes_of(nb::handle target_mask) {
    nb::object np = own("np");
    if (is_instance(target_mask, np.attr("ndarray"))) {
        check_object_cells(target_mask, "target_mask");
        Py_ssize_t rows = 0, cols = 0;
        bool matrix = false;
        {
            // Only the shape is read from the buffer, which goes back at once.
            BufferView view;
            if (view.try_acquire(target_mask, PyBUF_STRIDES | PyBUF_FORMAT) && view.ndim() == 2) {
                matrix = true;
                rows = view.shape(0);
                cols = view.shape(1);
            }
        }
        if (matrix) return {target_classes_of_array(target_mask, rows, cols), cols};
    }
    MarkedClasses marked;
    for (nb::handle t : target_mask) {
        nb::object hits = np.attr("nonzero")(compare(t, nb::int_(1), Py_EQ));
        marked.classes.append(getitem(hits, 0).attr("tolist")());
        marked.columns = std::max(marked.columns, row_length(t));
    }
    return marked;
}

// The second word of an objective's text form ("<function logit_objective at
// 0x...>" gives "logit_objective").
nb::object objective_name(nb::handle objective) {
    nb::object parts = nb::str(objective).attr("split")(" ");
    if (length(parts) < 2) raise(PyExc_IndexError, "list index out of range");
    return getitem(parts, 1);
}

// The base label and the file-name infix of the run.
std::pair<nb::object, nb::object> base_label_and_infix(nb::handle self, nb::handle base_classes,
                                                       nb::handle base_class_ix, nb::handle type) {
    if (!base_classes.is_none()) {
        nb::object vision = bound_vision(self);
        nb::object labels = own("get_labels")(vision_field(vision, "target_classes"), vision_field(vision, "class_list"));
        nb::object label = getitem(labels, base_class_ix);
        (void)(nb::str("base_") + label);  // the plain concatenation decides what a label may be (a text)
        return {label, nb::str("base_") + safe_name_part(label) + nb::str("_target_")};
    }
    if (equals_text(type, "sample_isolation")) {
        nb::object label = nb::str(base_class_ix);
        return {label, nb::str("sample_") + safe_name_part(label) + nb::str("_")};
    }
    return {nb::str(""), nb::str("")};
}

// The requested level when the access key carries the internal marker,
// otherwise at most 2; a baseline below 3 records nothing. Only a text key can
// carry the marker.
nb::object verbosity_level(nb::handle self) {
    nb::object user_config = self.attr("user_config");
    nb::object level = user_field(user_config, "verbose");
    nb::object marker = own("get_env_str")("full_verbosity_key_marker");
    bool uncapped = false;
    if (!marker.is_none() && truthy(marker)) {
        nb::object key = user_field(user_config, "vorn_api_key");
        uncapped = PyUnicode_Check(key.ptr()) && contains(key, marker);
    }
    if (!uncapped && !compare_bool(level, nb::int_(2), Py_LT)) level = nb::int_(2);
    if (equals_text(self.attr("type"), "baseline") && compare_bool(level, nb::int_(3), Py_LT)) level = nb::int_(0);
    return level;
}

nb::list text_forms(nb::handle items, nb::object (*form)(nb::handle)) {
    nb::list names;
    for (nb::handle item : items) names.append(form(item));
    return names;
}

nb::object plain_text(nb::handle item) { return nb::str(item); }

}  // namespace

nb::object update(RunArgs &a) {
    nb::handle self = a.self, config = a.config, type = a.type, base_classes = a.base_classes;
    nb::setattr(self, "vorn_logging", user_field(user_config_of(config), "vorn_logging"));
    nb::setattr(self, "config", config);
    nb::setattr(self, "user_config", user_config_of(config));
    nb::setattr(self, "transforms", a.transforms);
    nb::setattr(self, "type", type);
    nb::setattr(self, "base_classes", base_classes);

    auto [base_label, infix] = base_label_and_infix(self, base_classes, a.base_class_ix, type);
    nb::setattr(self, "base_class_labels", base_label);
    nb::setattr(self, "base_class_labels_str", infix);

    nb::setattr(self, "target_mask", a.target_mask);
    MarkedClasses marked = target_classes_of(a.target_mask);
    nb::setattr(self, "target_classes", marked.classes);
    nb::object class_list = vision_field(bound_vision(self), "class_list");
    if (marked.columns >= 0) {
        Py_ssize_t labels = PyObject_Length(class_list.ptr());
        if (labels < 0) {
            // A class list without a length is only indexed by the label lookup.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        } else {
            require_labels_for(labels, "config.vision_config.class_list", marked.columns, "target_mask");
        }
    }
    nb::setattr(self, "target_class_labels", own("get_labels")(self.attr("target_classes"), class_list));
    nb::setattr(self, "objective_names", text_forms(a.objectives, objective_name));
    nb::setattr(self, "transform_names", text_forms(a.transforms, plain_text));
    nb::setattr(self, "verbose", verbosity_level(self));
    nb::setattr(self, "file_path", nb::str(kOutputFolder) + safe_name_part(format_value(type)) + nb::str("_"));

    own("makedirs")(kOutputFolder, "exist_ok"_a = true);
    return nb::none();
}

nb::object record_prefix(nb::handle self) {
    return nb::str(self.attr("base_class_labels")) + nb::str("_") + nb::str(self.attr("type"));
}

Targets targets_of(nb::handle self) {
    Targets t{collect_sized(self.attr("target_class_labels"), "target_class_labels"),
              collect_sized(self.attr("target_classes"), "target_classes")};
    if (t.labels.size() != t.classes.size())
        raise(PyExc_ValueError, "target_class_labels holds " + std::to_string(t.labels.size()) +
                                    " labels; expected one per entry of target_classes (" +
                                    std::to_string(t.classes.size()) + ")");
    return t;
}

}  // namespace lumvex::common_utils::run_recorder
