// lumvex.common_utils.run_recorder: binding a Logger to a run.
//
// Logger.update derives what every logged step reads: the base and target
// labels, the per-target classes, the objective and transform names, the
// verbosity level, the file-name infix and prefix; and it makes sure the output
// folder exists. It never touches the remote client, the logging function or
// the kept result table.
#include "arrays.hpp"
#include "run_types.hpp"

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
        shape_error("target_mask == 1", "one truth value per mask entry, shape " + shape_text({rows, cols}), hit_shape);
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

// The mask as a host array: itself when it is one, else what numpy reads of it
// (nested lists, tensors), or of its `tolist()` when numpy cannot read it
// (a tensor on a device).
nb::object host_mask(nb::handle target_mask) {
    nb::object np = own("np");
    if (is_instance(target_mask, np.attr("ndarray"))) return nb::borrow(target_mask);
    try {
        return np.attr("asarray")(target_mask);
    } catch (nb::python_error &e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_RuntimeError)) || !nb::hasattr(target_mask, "tolist"))
            throw;
    }
    return np.attr("asarray")(target_mask.attr("tolist")());
}

// The marked classes of every mask row, from a mask of two axes (a list of
// class ids, a single one-hot row or a number is refused in the caller's
// terms), compared as a whole on the host: a tensor's own nonzero() would
// answer in another layout.
nb::list target_classes_of(nb::handle target_mask) {
    target_mask_shape(target_mask);
    nb::object mask = host_mask(target_mask);
    check_object_cells(mask, "target_mask");
    Py_ssize_t rows = 0, cols = 0;
    bool matrix = false;
    {
        // Only the shape is read from the buffer, which goes back at once.
        BufferView view;
        if (view.try_acquire(mask, PyBUF_STRIDES | PyBUF_FORMAT) && view.ndim() == 2) {
            matrix = true;
            rows = view.shape(0);
            cols = view.shape(1);
        }
    }
    if (!matrix) {
        // No buffer to read the shape from, or a mask whose own shape said two
        // axes while numpy reads its values otherwise.
        TargetMaskShape dims = target_mask_shape(mask);
        rows = dims.rows;
        cols = dims.columns;
    }
    return target_classes_of_array(mask, rows, cols);
}

// The second word of an objective's text form ("<function logit_objective at
// 0x...>" gives "logit_objective").
nb::object objective_name(nb::handle objective) {
    nb::object parts = nb::str(objective).attr("split")(" ");
    if (length(parts) < 2) raise(PyExc_IndexError, "list index out of range");
    return getitem(parts, 1);
}

// len(value), or -1 for a value without a length.
Py_ssize_t length_or_none(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return -1;
}

// The labels of the base targets: one per entry of
// config.vision_config.target_classes, each entry listing class indices into
// config.vision_config.class_list.
nb::object base_labels(nb::handle vision) {
    nb::object target_classes = vision_field(vision, "target_classes");
    nb::object class_list = vision_field(vision, "class_list");
    if (!iterator_of(target_classes).is_valid())
        fail(PyExc_TypeError,
             "config.vision_config.target_classes must be a list with the class indices of each base target (for "
             "example [[3], [7]]); got {}",
             text(lumvex::native::type_name(target_classes)));
    try {
        return own("get_labels")(target_classes, class_list);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        Py_ssize_t labels = length_or_none(class_list);
        std::string past = labels < 0 ? "the labels" : "the " + std::to_string(labels) + " label(s)";
        nb::object error = nb::handle(PyExc_ValueError)(
            nb::str("config.vision_config.target_classes names a class past {} of config.vision_config.class_list: "
                    "each entry lists class indices into that list; got {!r:.80}")
                .attr("format")(text(past), target_classes));
        raise_from(error, e);
    }
}

// The ValueError naming the first target that marks a class past the end of
// `class_list`, or an invalid object when none does or the list gives no
// length (then the lookup's own error stands).
nb::object class_past_the_labels(nb::handle target_classes, nb::handle class_list) {
    Py_ssize_t labels = -1;
    try {
        labels = length_or_none(class_list);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;  // a len() that raises or lies past any size
    }
    if (labels < 0) return nb::object();
    std::vector<nb::object> rows = collect(target_classes);
    for (size_t t = 0; t < rows.size(); ++t) {
        for (nb::handle c : rows[t]) {
            if (!PyLong_Check(c.ptr()) || to_ssize(c) < labels) continue;
            return nb::handle(PyExc_ValueError)(
                text(unlabelled_target_text(labels, static_cast<Py_ssize_t>(t), str(c))));
        }
    }
    return nb::object();
}

// The label of every target. They are looked up for the marked classes only: a
// class list that covers them serves a run that never needs the others' labels
// (the result tables check the list where they read it). A marked class past
// the end of the list is named with its target, in place of the index error of
// the lookup.
nb::object target_labels(nb::handle target_classes, nb::handle class_list) {
    try {
        return own("get_labels")(target_classes, class_list);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        nb::object named = class_past_the_labels(target_classes, class_list);
        if (!named.is_valid()) throw;
        raise_from(named, e);
    }
}

// sequence[index] for a caller's `index` (named `name`, described as `what`):
// an index of the wrong kind or past the end is refused by its name.
nb::object getitem_named(nb::handle sequence, nb::handle index, const char *name, const char *what) {
    try {
        return getitem(sequence, index);
    } catch (nb::python_error &e) {
        bool past = e.matches(PyExc_IndexError);
        if (!past && !e.matches(PyExc_TypeError)) throw;
        Py_ssize_t n = length_or_none(sequence);
        std::string range = n > 0 ? " (0 to " + std::to_string(n - 1) + ")" : n == 0 ? " (there is none)" : "";
        nb::object error =
            past ? nb::handle(PyExc_ValueError)(
                       nb::str("{} ({!r:.40}) must be {}{}").attr("format")(name, index, what, text(range)))
                 : nb::handle(PyExc_TypeError)(
                       nb::str("{} must be an int, {}{}; got {}")
                           .attr("format")(name, what, text(range), nb::str(lumvex::native::type_name(index).c_str())));
        raise_from(error, e);
    }
}

// The base label and the file-name infix of the run.
std::pair<nb::object, nb::object> base_label_and_infix(nb::handle self, nb::handle base_classes,
                                                       nb::handle base_class_ix, nb::handle type) {
    if (!base_classes.is_none()) {
        nb::object vision = bound_vision(self);
        nb::object label = getitem_named(base_labels(vision), base_class_ix, "base_class_ix",
                                         "the position of the base target in config.vision_config.target_classes");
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
    try {
        (void)compare_bool(level, nb::int_(2), Py_LT);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object error = nb::handle(PyExc_TypeError)(
            text("config.user_config.verbose: expected a verbosity level, an int from 0 to 4, got " +
                 lumvex::native::type_name(level)));
        raise_from(error, e);
    }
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

nb::list text_forms(nb::handle items, const char *what, const char *expected, nb::object (*form)(nb::handle)) {
    require_iterable(items, what, expected);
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
    nb::setattr(self, "target_classes", target_classes_of(a.target_mask));
    nb::object class_list = vision_field(bound_vision(self), "class_list");
    nb::setattr(self, "target_class_labels", target_labels(self.attr("target_classes"), class_list));
    nb::setattr(self, "objective_names",
                text_forms(a.objectives, "objectives", "a list of objective functions", objective_name));
    nb::setattr(self, "transform_names", text_forms(a.transforms, "transforms", "a list of transforms", plain_text));
    nb::setattr(self, "verbose", verbosity_level(self));
    nb::setattr(self, "file_path", nb::str(kOutputFolder) + safe_name_part(format_value(type)) + nb::str("_"));

    own("makedirs")(kOutputFolder, "exist_ok"_a = true);
    // A type the recorder does not know (a misspelt "prototype") is recorded
    // all the same, but the caller is told, as a generator would tell them;
    // unless a routine of the package binds the Logger, having judged the type.
    if (!recorded_run_type(type) && !truthy(own(kRunTypeJudged).attr("get")()))
        warn_user(unrecorded_run_type_message(type));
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
