// lumvex.common_utils.run_recorder: the result tables of a run's final step.
//
// A prototype run builds the table of every target against every output class
// (logits, probabilities, entanglement, starting logits, and each target's image
// on the row of its own class); isolation runs put their images into the table
// kept from that prototype run; a sample isolation builds a table of one row per
// target. The table goes on as a table record, and for a prototype run also as a
// chart record whose rows are written as JSON. get_table hands the table to the
// caller with image file paths in place of the image records.
#include "arrays.hpp"

#include <optional>
#include <string>
#include <utility>

namespace lumvex::common_utils::run_recorder {

namespace {

const char *const kPrototypeColumns[] = {"output_class", "target_class", "logits",    "probs", "entanglement",
                                         "orig_logits",  "output_ix",    "target_ix", "input", "input"};
const char *const kSampleColumns[] = {"output_class", "logits", "probs", "input", "input"};

template <size_t N>
nb::list names_list(const char *const (&names)[N]) {
    nb::list l;
    for (const char *name : names) l.append(nb::str(name));
    return l;
}

nb::object column_key(Py_ssize_t col) { return nb::make_tuple(full_slice(), nb::int_(col)); }
nb::object but_last(long count) { return nb::slice(nb::none(), nb::int_(-count), nb::none()); }

// The step's main images, one per target.
std::vector<nb::object> images_per_target(nb::handle images, Py_ssize_t n) {
    std::vector<nb::object> out = collect(images);  // the list verbose_log made
    if (static_cast<Py_ssize_t>(out.size()) < n)
        raise(PyExc_ValueError, "post_proc: expected one image per target (" + std::to_string(n) + "), got " +
                                    std::to_string(out.size()));
    return out;
}

// A target's image goes into a row twice: its Weights & Biases image in column
// `col`, and the VornFile itself in the column after it.
void place_image(ObjectGrid &grid, Py_ssize_t row, Py_ssize_t col, nb::handle record) {
    grid.set(row, col, record.attr("to_wandb_image")());
    grid.set(row, col + 1, record);
}

// A value compared with table cells, by the interpreter's `cell == value`,
// without leaving C when both are plain ints that fit a machine integer (the
// index columns of a table hold such ints).
struct Key {
    nb::object value;
    bool is_int = false;
    long long v = 0;
};

Key key_of(nb::handle value) {
    Key k{nb::borrow(value)};
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        k.v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (k.v == -1 && PyErr_Occurred()) throw nb::python_error();
        k.is_int = overflow == 0;
    }
    return k;
}

// One column of the grid, its cells read once; the plain ints among them kept
// apart as machine integers, which a walk over many rows compares in bulk.
class KeyColumn {
public:
    KeyColumn(const ObjectGrid &grid, Py_ssize_t col) {
        for (const nb::object &cell : grid.column(col)) {
            Key k = key_of(cell);
            ints_.push_back(k.v);
            is_int_.push_back(k.is_int);
            cells_.push_back(std::move(k.value));
        }
    }
    // cell r == value
    bool same_as(Py_ssize_t r, const Key &value) const {
        size_t i = static_cast<size_t>(r);
        if (is_int_[i] && value.is_int) return ints_[i] == value.v;
        return compare_bool(cells_[i], value.value, Py_EQ);
    }
    // The first row from `from` on whose cell equals value (the row count if none).
    Py_ssize_t next_same(Py_ssize_t from, const Key &value) const {
        size_t rows = cells_.size();
        for (size_t i = static_cast<size_t>(from); i < rows; ++i) {
            if (is_int_[i] && value.is_int) {
                if (ints_[i] == value.v) return static_cast<Py_ssize_t>(i);
            } else if (compare_bool(cells_[i], value.value, Py_EQ)) {
                return static_cast<Py_ssize_t>(i);
            }
        }
        return static_cast<Py_ssize_t>(rows);
    }
    Key key(Py_ssize_t r) const {
        size_t i = static_cast<size_t>(r);
        return {cells_[i], is_int_[i] != 0, ints_[i]};
    }

private:
    std::vector<long long> ints_;
    std::vector<unsigned char> is_int_;
    std::vector<nb::object> cells_;
};

// Each target's image goes on the diagonal row (output_ix == target_ix) whose
// target_ix is the target's first marked class: the rows are walked in order,
// counting the targets up as they are placed. The walk ends on every input: a
// target that no diagonal row matches (or that marks no class) stays without
// image, and the targets after it are still placed.
void place_prototype_images(ObjectGrid &grid, const Targets &t, const std::vector<nb::object> &images) {
    KeyColumn output_ix(grid, 6), target_ix(grid, 7);
    std::vector<Py_ssize_t> diagonals;
    for (Py_ssize_t r = 0; r < grid.rows(); ++r)
        if (output_ix.same_as(r, target_ix.key(r))) diagonals.push_back(r);

    const Py_ssize_t n = t.count();
    Py_ssize_t it = 0, wanted_for = -1;
    Key wanted;  // the first marked class of target `wanted_for`
    while (it < n) {
        bool placed = false;
        for (Py_ssize_t r : diagonals) {
            if (it >= n) break;
            const nb::object &marked = t.classes[static_cast<size_t>(it)];
            if (length(marked) == 0) continue;
            if (wanted_for != it) {
                wanted = key_of(getitem(marked, 0));
                wanted_for = it;
            }
            if (!target_ix.same_as(r, wanted)) continue;
            place_image(grid, r, 8, images[static_cast<size_t>(it)]);
            ++it;
            placed = true;
        }
        if (!placed) ++it;  // nothing matches this target: it keeps no image
    }
}

// Every column of the prototype table but the images and output_ix, in the
// order the table describes them.
void fill_prototype_values(nb::handle table, nb::handle vision, const Targets &t,
                           const std::vector<nb::object> &outputs, nb::handle logits, nb::handle probs,
                           nb::handle orig_logits) {
    const Py_ssize_t n = t.count(), k = static_cast<Py_ssize_t>(outputs.size());
    const std::string expected = "shape " + shape_text({n, k}) + " (a row per target, a column per output class)";
    // Outputs of the right rows but more columns than labels: the class list falls short.
    const std::pair<const char *, nb::handle> arrays[] = {
        {"logits", logits}, {"probs", probs}, {"orig_logits", orig_logits}};
    for (const auto &[what, array] : arrays) {
        std::vector<Py_ssize_t> shape = shape_of(array, what);
        if (shape.size() == 2 && shape[0] == n)
            require_labels_for(k, "config.vision_config.class_list", shape[1], what);
    }
    require_shape(logits, "logits", n, k, expected);
    require_shape(probs, "probs", n, k, expected);
    require_shape(orig_logits, "orig_logits", n, k, expected);
    {
        // Output class labels, the whole list once per target; each target's label K times.
        std::vector<ObjectGrid::Cell> cells;
        for (Py_ssize_t r = 0; r < n * k; ++r) {
            cells.push_back({r, 0, outputs[static_cast<size_t>(r % k)]});
            cells.push_back({r, 1, t.labels[static_cast<size_t>(r / k)]});
        }
        ObjectGrid(table, true, "table").set_all(cells);
    }
    setitem(table, column_key(2), logits.attr("flatten")());
    setitem(table, column_key(3), probs.attr("flatten")());
    setitem(table, column_key(5), orig_logits.attr("flatten")());
    nb::object entanglement = own("calc_entanglement")(orig_logits, logits);
    require_shape(entanglement, "calc_entanglement(orig_logits, logits)", n, k, expected);
    setitem(table, column_key(4), entanglement.attr("flatten")());
    {
        std::vector<ObjectGrid::Cell> cells;
        for (Py_ssize_t r = 0; r < n * k; ++r) cells.push_back({r, 6, nb::int_(r % k)});
        ObjectGrid(table, true, "table").set_all(cells);
    }
    nb::object target_class_ix = vision_field(vision, "target_class_ix");
    nb::object repeated = own("np").attr("repeat")(target_class_ix, k);
    if (length(repeated) != n * k) {
        Py_ssize_t given = PyObject_Length(target_class_ix.ptr());
        if (given < 0) PyErr_Clear();  // a single value: numpy repeated it as one entry
        raise(PyExc_ValueError,
              "config.vision_config.target_class_ix: expected one class index per target (" + std::to_string(n) +
                  "), got " +
                  (given < 0 ? "a single " + lumvex::native::type_name(target_class_ix) : std::to_string(given)));
    }
    setitem(table, column_key(7), repeated);
}

void build_prototype_table(nb::handle self, nb::handle images, nb::handle logits, nb::handle probs,
                           nb::handle orig_logits) {
    nb::object vision = bound_vision(self);
    std::vector<nb::object> outputs = collect_sized(vision_field(vision, "class_list"), "class_list");
    Targets t = targets_of(self);
    std::vector<nb::object> per_target = images_per_target(images, t.count());
    const Py_ssize_t rows = t.count() * static_cast<Py_ssize_t>(outputs.size());
    nb::object table = own("np").attr("full")(nb::make_tuple(rows, 10), nb::none(), "dtype"_a = "object");
    fill_prototype_values(table, vision, t, outputs, logits, probs, orig_logits);
    nb::setattr(self, "columns", names_list(kPrototypeColumns));
    {
        ObjectGrid grid(table, true, "table");
        place_prototype_images(grid, t, per_target);
    }
    nb::setattr(self, "table", table);
}

// base_classes[0], the base class whose block an isolation run fills.
nb::object first_base_class(nb::handle self) {
    nb::object base_classes = self.attr("base_classes");
    try {
        return getitem(base_classes, 0);
    } catch (nb::python_error &e) {
        bool empty = e.matches(PyExc_IndexError);
        if (!empty && !e.matches(PyExc_TypeError)) throw;
        std::string got =
            empty ? "an empty " + lumvex::native::type_name(base_classes) : lumvex::native::type_name(base_classes);
        nb::object error = nb::handle(empty ? PyExc_ValueError : PyExc_TypeError)(
            text("base_classes: an isolation run fills the rows of its base class, base_classes[0]: expected the "
                 "base class indices (a list such as [3]), got " +
                 got));
        raise_from(error, e);
    }
}

// An isolation run puts its images into the kept table: into every row of the
// target's first marked class in a block of the first base class that has no
// image yet. A target that marks no class has no row, and keeps no image (as in
// the prototype table). Only the last two columns change, so the two tested
// columns are read once.
void fill_isolation_images(nb::handle self, nb::handle images) {
    Targets t = targets_of(self);
    std::vector<nb::object> per_target = images_per_target(images, t.count());
    ObjectGrid grid(self.attr("table"), true, "table");
    const Py_ssize_t rows = grid.rows(), cols = grid.cols();
    if (rows == 0) return;
    if (cols < 4) shape_error("table", "a result table of at least 4 columns", {rows, cols});
    KeyColumn output_ix(grid, cols - 4), target_ix(grid, cols - 3);
    std::optional<Key> base_first;
    for (Py_ssize_t i = 0; i < t.count(); ++i) {
        const nb::object &marked = t.classes[static_cast<size_t>(i)];
        if (length(marked) == 0) continue;
        Key first = key_of(getitem(marked, 0));
        for (Py_ssize_t r = output_ix.next_same(0, first); r < rows; r = output_ix.next_same(r + 1, first)) {
            if (!base_first) base_first = key_of(first_base_class(self));
            if (!target_ix.same_as(r, *base_first) || !grid.is_none(r, cols - 1)) continue;
            place_image(grid, r, cols - 2, per_target[static_cast<size_t>(i)]);
        }
    }
}

void build_sample_isolation_table(nb::handle self, nb::handle images, nb::handle logits, nb::handle probs) {
    nb::object np = own("np");
    Targets t = targets_of(self);
    const Py_ssize_t n = t.count();
    std::vector<nb::object> per_target = images_per_target(images, n);
    nb::object table = np.attr("full")(nb::make_tuple(n, 5), nb::none(), "dtype"_a = "object");
    nb::object marked = np.attr("asarray")(self.attr("target_mask")).attr("astype")(import("builtins").attr("bool"));
    {
        std::vector<ObjectGrid::Cell> cells;
        for (Py_ssize_t r = 0; r < n; ++r) cells.push_back({r, 0, t.labels[static_cast<size_t>(r)]});
        ObjectGrid(table, true, "table").set_all(cells);
    }
    // One marked class per target: each row of the table is one target's value.
    std::vector<Py_ssize_t> mask_shape = shape_of(marked, "target_mask");
    for (const auto &[what, array] : {std::pair<const char *, nb::handle>{"logits", logits}, {"probs", probs}})
        if (shape_of(array, what) != mask_shape)
            shape_error(what,
                        "the shape of target_mask, " + shape_text(mask_shape) +
                            " (a row per target, a column per output class)",
                        shape_of(array, what));
    nb::object marked_count = marked.attr("sum")();
    if (!compare_bool(marked_count, nb::int_(n), Py_EQ))
        raise(PyExc_ValueError,
              "target_mask: a sample_isolation run takes one class per target, each row of the "
              "mask marking one; its " +
                  std::to_string(n) + " rows mark " + lumvex::native::str(marked_count) + " in all");
    setitem(table, column_key(1), getitem(logits, marked).attr("flatten")());
    setitem(table, column_key(2), getitem(probs, marked).attr("flatten")());
    {
        ObjectGrid grid(table, true, "table");
        for (Py_ssize_t r = 0; r < n; ++r) place_image(grid, r, 3, per_target[static_cast<size_t>(r)]);
    }
    nb::setattr(self, "columns", names_list(kSampleColumns));
    nb::setattr(self, "table", table);
}

// The table record (all but the VornFile column) and, for a prototype run, the
// chart record (neither image column), whose rows are written as JSON.
void add_table_records(nb::handle self, nb::handle data_log, bool prototype) {
    nb::object vorn_data = own("VornData");
    nb::object columns = self.attr("columns"), table = self.attr("table"), path = self.attr("file_path");
    setitem(data_log, nb::str("wandb_table"),
            vorn_data("WANDB_TABLE", "path"_a = path, "columns"_a = getitem(columns, but_last(1)),
                      "rows"_a = getitem(table, nb::make_tuple(full_slice(), but_last(1)))));
    if (!prototype) return;
    check_inside_output_folder(path + nb::str("prototype_entanglement") + nb::str(".json"));
    setitem(data_log, nb::str("prototype_entanglement"),
            vorn_data("VEGA", "path"_a = path, "columns"_a = getitem(columns, but_last(2)),
                      "rows"_a = getitem(table, nb::make_tuple(full_slice(), but_last(2))),
                      "vega_preset"_a = "prototype_entanglement"));
}

}  // namespace

void final_step(nb::handle self, nb::handle data_log, nb::handle images, nb::handle logits, nb::handle probs,
                nb::handle orig_logits) {
    check_object_cells(logits, "logits");
    check_object_cells(probs, "probs");
    check_object_cells(orig_logits, "orig_logits");
    nb::object type = self.attr("type");
    bool prototype = equals_text(type, "prototype");
    if (prototype) {
        build_prototype_table(self, images, logits, probs, orig_logits);
    } else if (equals_text(type, "isolation")) {
        // Without a table from an earlier prototype run there is nothing to fill.
        if (nb::hasattr(self, "table")) fill_isolation_images(self, images);
    } else if (equals_text(type, "sample_isolation")) {
        build_sample_isolation_table(self, images, logits, probs);
    }
    // A run type that has built or kept no table (feature isolation on a fresh
    // Logger) logs its step without a table record.
    if (nb::hasattr(self, "table") && nb::hasattr(self, "columns")) add_table_records(self, data_log, prototype);
}

// A Logger without a result table: the interpreter's missing-attribute error
// for `missing`, in words that say how a run gets a table.
[[noreturn]] void no_table(nb::handle self, const char *missing) {
    std::string why;
    nb::object level = getattr_or_none(self, nb::str("verbose"));
    if (PyLong_Check(level.ptr()) && compare_bool(level, nb::int_(0), Py_LE)) {
        why = "; this Logger's run was recorded at verbosity " + str(level) +
              ", which records nothing: set config.user_config.verbose to 1 or more";
    } else if (equals_text(self.attr("type"), "isolation")) {
        why =
            "; an isolation run fills the table of a prototype run recorded by the same Logger (pass that "
            "run's logger to the isolation runs), and this Logger holds none";
    } else {
        why = "; this Logger has recorded no final step yet";
    }
    nb::object error = nb::handle(PyExc_AttributeError)(
        text("get_table() needs the result table that the final step of a prototype or sample_isolation run "
             "makes at verbosity 1 or more" +
             why),
        "name"_a = missing, "obj"_a = self);
    raise_instance(error);
}

nb::object get_table(SelfArgs &a) {
    nb::handle self = a.self;
    nb::object type = self.attr("type");
    std::vector<Py_ssize_t> keep;
    nb::object drop;
    if (equals_text(type, "prototype") || equals_text(type, "isolation")) {
        keep = {0, 1, 2, 3, 4, 9};
        drop = nb::make_tuple(5, 6, 7, 8);
    } else if (equals_text(type, "sample_isolation")) {
        keep = {0, 1, 2, 4};
        drop = nb::int_(3);
    } else {
        return nb::make_tuple(nb::none(), nb::none());
    }
    for (const char *kept : {"columns", "table"})
        if (!nb::hasattr(self, kept)) no_table(self, kept);
    nb::object columns = self.attr("columns");
    nb::list names;
    for (Py_ssize_t i : keep) names.append(getitem(columns, i));
    nb::object kept = self.attr("table");
    check_object_cells(kept, "table");
    nb::object table = own("np").attr("delete")(kept, drop, "axis"_a = 1);
    // Images are handed out as the paths of their PNG files.
    ObjectGrid grid(table, true, "table");
    if (grid.cols() > 0) {
        const Py_ssize_t last = grid.cols() - 1;
        std::vector<nb::object> records = grid.column(last);
        for (Py_ssize_t r = 0; r < static_cast<Py_ssize_t>(records.size()); ++r)
            if (!records[static_cast<size_t>(r)].is_none())
                grid.set(r, last, records[static_cast<size_t>(r)].attr("path"));
    }
    return nb::make_tuple(names, table);
}

}  // namespace lumvex::common_utils::run_recorder
