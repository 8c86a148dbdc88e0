// lumvex.vision.keras_synthesis: what the caller's objects must fit. Every item
// index of a run comes from the run's own item count; these checks make the
// caller's batches, model outputs and weights agree with it, and name what was
// expected when they do not.
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

namespace {

// The blur builds a ks x ks float32 Gaussian table at every blurred step (and
// works on copies of it as large): the largest table a run's kernels may make.
constexpr double kKernelTableMiB = 256;
constexpr Index kLargestTableKernel = 8192;  // 8192 x 8192 x 4 bytes = 256 MiB

}  // namespace

nb::object KerasRun::converted(nb::handle value, const char *what) const {
    return base::named(std::string(what) + " could not be converted to a tensor",
                       [&] { return tf.attr("convert_to_tensor")(value, "dtype"_a = tf.attr("float32")); });
}

// The first axis of `value` must hold one row per item of input.
void KerasRun::check_rows(nb::handle value, const char *what) const {
    Index rows = extent(value, 0), n = extent(a.input, 0);
    if (rows != n)
        raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(rows) +
                                    " rows; expected one per item of input (" + std::to_string(n) + ")");
}

// A model of several outputs returns them together, as a list, tuple or dict:
// refused in the words the PyTorch generator refuses them in.
void check_scores_form(nb::handle scores, const char *given) {
    bool several = PyList_Check(scores.ptr()) || PyTuple_Check(scores.ptr()) || PyDict_Check(scores.ptr());
    base::check_model_output(scores, !several, given);
}

void check_item_scores(nb::handle scores) {
    check_scores_form(scores, "one item");
    nb::object shape = getattr_or_none(scores, nb::str("shape"));
    if (shape.is_none()) return;
    std::optional<base::Shape> lengths = base::given_shape(scores);
    if (!lengths || lengths->empty() || (*lengths)[0] == 1) return;
    fail(PyExc_ValueError,
         "the model returned scores of shape {} for one item: one row of scores per item is expected, shape "
         "(1, classes)",
         base::shape_tuple(*lengths));
}

nb::object item_loss(nb::handle objective, nb::handle result, Index images) {
    // A shape the trace does not know yet is left to TensorFlow's own checks.
    std::optional<base::Shape> shape = base::given_shape(result);
    if (!shape) return nb::borrow(result);
    Index numbers = 1;
    for (Index length : *shape) numbers *= length;
    if (numbers == 1)
        return shape->size() == 1 ? nb::borrow(result) : own("tf").attr("reshape")(result, nb::make_tuple(1));
    if (shape->size() == 1 && (*shape)[0] == images) return nb::borrow(result);
    fail(PyExc_ValueError,
         "objective {} returned losses of shape {}, expected one loss for the item, shape (1,) (or one per starting "
         "image, shape ({},), which the item's loss sums)",
         base::callable_name(objective), base::shape_tuple(*shape), images);
}

// The input mask as it is now, for the items' gradients: the caller's mask
// (its alpha part when only alpha is optimised), as float32 and spread over a
// gradient's shape, as a gradient times the mask would spread it. The caller
// may change the mask during a run; one that no longer spreads over a
// gradient's shape (which the multiplication would widen, or could not make)
// is refused, naming input_mask.
nb::object KerasRun::mask_now() const {
    if (a.input_mask.is_none()) return nb::none();
    nb::object mask = alpha_items ? base::selected(a.input_mask, a.alpha_slice, "alpha_slice") : a.input_mask;
    nb::object tensor = base::named("input_mask could not be converted to a float32 tensor",
                                    [&] { return tf.attr("convert_to_tensor")(mask, "dtype"_a = tf.attr("float32")); });
    std::optional<base::Shape> shape = base::given_shape(tensor);
    const base::Shape &gradient = grad_lengths;
    bool fits = shape && shape->size() <= gradient.size();
    for (size_t k = 1; fits && k <= shape->size(); ++k) {
        Index m = (*shape)[shape->size() - k], g = gradient[gradient.size() - k];
        fits = m == g || m == 1;
    }
    if (!fits)
        fail(
            PyExc_ValueError,
            "input_mask of shape {} no longer fits the items' gradients of shape {}: the mask the run started with had "
            "the shape of one input item, and a mask the run applies must spread over a gradient's shape",
            base::shape_tuple(shape.value_or(base::Shape{})), grad_shape);
    return tf.attr("broadcast_to")(tensor, grad_shape);
}

// The converted weights, counted again: what the caller gave may not have said
// how many numbers it holds.
void KerasRun::check_weights() const {
    base::check_weight_count(to_ssize(tf.attr("size")(a.objective_weights)), static_cast<Index>(objective_list.size()));
}

// The gradient blur pads each item's gradient with zeros, so a kernel larger
// than the images applies: its taps beyond the images meet the padding. What
// bounds a kernel is the ks x ks Gaussian table the blur builds for it: a table
// past kKernelTableMiB (a kernel of more than kLargestTableKernel pixels) comes
// from an input_dim far beyond any image and would take the machine's memory,
// so it is refused before the first step.
void KerasRun::check_blur_fits() const {
    Index kernel = base::largest_kernel(all_ks);
    if (kernel <= kLargestTableKernel) return;
    double mib = static_cast<double>(kernel) * static_cast<double>(kernel) * 4.0 / (1024.0 * 1024.0);
    fail(PyExc_ValueError,
         "input_dim {!r} gives blur kernels of up to {} pixels, whose {} x {} Gaussian table would take {:.0f} MiB: "
         "the blur takes kernels of up to {} pixels (a table of {:.0f} MiB); input_dim should give the images' "
         "height and width",
         schedule_input_dim, kernel, kernel, kernel, mib, kLargestTableKernel, kKernelTableMiB);
}

}  // namespace lumvex::vision::keras_synthesis
