// lumvex.vision.generation: what the caller's objects must fit. Every item index of a
// run comes from the run's own item count; these checks make the caller's batches,
// model outputs, weights and losses agree with it, and name what was expected when
// they do not.
#include "generation.hpp"

#include <algorithm>
#include <cmath>

namespace lumvex::vision::generation {

namespace {

nb::object shape_of(nb::handle x) { return plain_tuple(x.attr("shape")); }

nb::object type_name_of(nb::handle x) { return nb::handle((PyObject *)Py_TYPE(x.ptr())).attr("__name__"); }

}  // namespace

nb::object plain_tuple(nb::handle sequence) { return checked(PySequence_Tuple(sequence.ptr())); }

// torch.Tensor of a caller's array-like, which must be `form`. A single number
// that is no tensor is refused first: torch.Tensor reads an integer as the size
// of a new, uninitialised tensor rather than as a value (and one past 64 bits
// as an error carrying a C++ backtrace).
nb::object TorchRun::converted(nb::handle value, const char *name, const char *form) const {
    std::optional<base::Shape> shape = base::given_shape(value);
    if (shape && shape->empty() && !is_instance(value, tensor_type))
        raise(PyExc_TypeError,
              std::string(name) + " must be " + form + "; got a single " + lumvex::native::type_name(value));
    return base::named(std::string(name) + " could not be converted to a tensor", [&] { return tensor_type(value); });
}

// The converted weights, counted again: what the caller gave may not have said
// how many numbers it holds.
void TorchRun::check_weights() const {
    base::check_weight_count(to_ssize(a.objective_weights.attr("numel")()), static_cast<Index>(objective_list.size()));
}

void TorchRun::check_batches() const {
    if (axes(a.input) != 4)
        fail(PyExc_ValueError, "input must be a batch of images of shape (N, C, H, W), got shape {}",
             shape_of(a.input));
    Index n = extent(a.input, 0);
    if (axes(a.target_mask) != 2 || extent(a.target_mask, 0) != n)
        fail(PyExc_ValueError, "target_mask must have one row per input item, shape ({}, classes), got shape {}", n,
             shape_of(a.target_mask));
}

// The colour channels of the starting batch must keep every item.
void TorchRun::check_slices() const {
    if (axes(orig_input) < 1 || extent(orig_input, 0) != extent(a.input, 0))
        fail(PyExc_ValueError,
             "channel_slice must keep every item of input (select along the channel axis): it "
             "made shape {} of input shape {}",
             shape_of(orig_input), shape_of(a.input));
}

// The model's output for `rows` items: a tensor of logits with one row per item.
void TorchRun::check_logits(nb::handle logits, Index rows, const char *given) const {
    base::check_model_output(logits, is_instance(logits, tensor_type), given);
    if (axes(logits) < 2 || extent(logits, 0) != rows)
        fail(PyExc_ValueError,
             "the model returned logits of shape {} for {} of {} item(s): shape ({}, classes) is "
             "expected",
             shape_of(logits), given, rows, rows);
}

// The gradient blur reflects each item's gradient at its border (torch's
// "reflect" padding, as torchvision's blur pads), which needs the border, half
// the kernel, to be narrower than the image. A kernel beyond that comes from an
// input_dim larger than the images: refused before the first step.
void TorchRun::check_blur_fits() const {
    if (items.empty() || axes(items[0].input) < 2) return;
    const nb::object &x = items[0].input;
    Index kernel = base::largest_kernel(all_ks);
    Index height = extent(x, axes(x) - 2);
    Index width = extent(x, axes(x) - 1);
    Index border = kernel / 2;
    if (kernel <= 1 || border < std::min(height, width)) return;
    fail(PyExc_ValueError,
         "input_dim {!r} gives blur kernels of up to {} pixels, too large for the images of input, "
         "{} x {}: the blur reflects a border of {} pixels, which needs images of at least {} x {}; "
         "input_dim should give the images' height and width",
         schedule_input_dim, kernel, height, width, border, border + 1, border + 1);
}

// One objective's loss for one item: a tensor holding one value, as shape (1,), so
// that the stacked losses have one row per objective.
nb::object TorchRun::item_loss(nb::handle objective, nb::handle result) const {
    if (!is_instance(result, tensor_type))
        fail(PyExc_TypeError, "objective {} returned {}, expected a tensor holding the item's loss",
             base::callable_name(objective), type_name_of(result));
    if (axes(result) == 1 && extent(result, 0) == 1) return nb::borrow(result);
    if (to_ssize(result.attr("numel")()) == 1) return result.attr("reshape")(1);
    fail(PyExc_ValueError, "objective {} returned losses of shape {}, expected one loss for the item, shape (1,)",
         base::callable_name(objective), shape_of(result));
}

}  // namespace lumvex::vision::generation
