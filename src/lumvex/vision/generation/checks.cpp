// lumvex.vision.generation: what the caller's objects must fit. Every item index of a
// run comes from the run's own item count; these checks make the caller's batches,
// model outputs, weights and losses agree with it, and name what was expected when
// they do not.
#include "run.hpp"

#include <cmath>

namespace lumvex::generation {

namespace {

nb::object shape_of(nb::handle x) { return plain_tuple(x.attr("shape")); }

nb::object type_name_of(nb::handle x) { return nb::handle((PyObject *)Py_TYPE(x.ptr())).attr("__name__"); }

// A caller's callable as messages name it.
nb::object name_of(nb::handle f) {
    nb::object name = getattr_or_none(f, nb::str("__qualname__"));
    return PyUnicode_Check(name.ptr()) ? name : nb::repr(f);
}

}  // namespace

nb::object plain_tuple(nb::handle sequence) { return checked(PySequence_Tuple(sequence.ptr())); }

void Run::check_weights() const {
    Py_ssize_t count = to_ssize(objective_weights.attr("numel")());
    // A single weight applies to every objective.
    if (count != (Py_ssize_t)objective_list.size() && count != 1)
        fail(PyExc_ValueError, "objective_weights holds {} weights for {} objectives: one weight per objective is "
                               "expected", count, objective_list.size());
}

void Run::check_batches() const {
    if (axes(input) != 4)
        fail(PyExc_ValueError, "input must be a batch of images of shape (N, C, H, W), got shape {}",
             shape_of(input));
    Py_ssize_t items = extent(input, 0);
    if (axes(target_mask) != 2 || extent(target_mask, 0) != items)
        fail(PyExc_ValueError, "target_mask must have one row per input item, shape ({}, classes), got shape {}",
             items, shape_of(target_mask));
}

// The colour channels of the starting batch must keep every item.
void Run::check_slices() const {
    if (axes(orig_input) < 1 || extent(orig_input, 0) != extent(input, 0))
        fail(PyExc_ValueError, "channel_slice must keep every item of input (select along the channel axis): it "
                               "made shape {} of input shape {}", shape_of(orig_input), shape_of(input));
}

// The model's output for `rows` items: a tensor of logits with one row per item.
void Run::check_logits(nb::handle logits, Py_ssize_t rows, const char *given) const {
    if (!is_instance(logits, tensor_type))
        fail(PyExc_TypeError, "the model returned {} for {}, expected a tensor of logits", type_name_of(logits),
             given);
    if (axes(logits) < 2 || extent(logits, 0) != rows)
        fail(PyExc_ValueError, "the model returned logits of shape {} for {} of {} item(s): shape ({}, classes) is "
                               "expected", shape_of(logits), given, rows, rows);
}

// One target-mask column per class score, when the scores are one row per item.
void Run::check_classes() const {
    if (axes(orig_logits) == 2 && extent(orig_logits, 1) != extent(target_mask, 1))
        fail(PyExc_ValueError, "target_mask has {} columns but the model gives {} class scores: one column per "
                               "class is expected", extent(target_mask, 1), extent(orig_logits, 1));
}

// One objective's loss for one item: a tensor holding one value, as shape (1,), so
// that the stacked losses have one row per objective.
nb::object Run::item_loss(nb::handle objective, nb::handle result) const {
    if (!is_instance(result, tensor_type))
        fail(PyExc_TypeError, "objective {} returned {}, expected a tensor holding the item's loss",
             name_of(objective), type_name_of(result));
    if (axes(result) == 1 && extent(result, 0) == 1) return nb::borrow(result);
    if (to_ssize(result.attr("numel")()) == 1) return result.attr("reshape")(1);
    fail(PyExc_ValueError, "objective {} returned losses of shape {}, expected one loss for the item, shape (1,)",
         name_of(objective), shape_of(result));
}

}  // namespace lumvex::generation
