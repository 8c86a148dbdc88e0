// What the saliency routines of both frameworks (lumvex.vision.saliency for
// PyTorch, lumvex.vision.keras_attribution for Keras) share around the host
// kernels of perturbation.hpp: the checks of a call's arguments, the grid and
// depth rules, the threshold modes, the blur window, the host memory the
// kernels work on, the batching decision, the run logger's set-up and reports,
// the progress walk and the level loop itself. Each module keeps what its
// framework does differently: its tensors, its upsampling, its model calls.
#pragma once

#include "native.hpp"
#include "perturbation.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumvex::vision::saliency_base {

namespace nb = nanobind;
using namespace lumvex::native;
namespace pt = lumvex::vision::perturbation;

// ---------------------------------------------------------------------------
// The call's arguments. Mistakes a caller makes often (a target list where the
// mask belongs, an image without its batch axis, the other framework's layout)
// are refused before any model work, with the parameter and the form expected.
// ---------------------------------------------------------------------------

inline constexpr const char *kMaskForm =
    "target_mask must be a 2-D array with one row per target and one column per model output, 1 marking the "
    "row's class (for classes 3 and 7: np.eye(num_classes)[[3, 7]])";

// The rows and columns of a target mask, read without converting the mask
// itself: its own shape when it has one, else the shape numpy reads from it.
struct MaskShape {
    Py_ssize_t rows = 0, columns = 0;
};

inline MaskShape mask_shape(nb::handle mask) {
    nb::object shape = getattr_or_none(mask, nb::str("shape"));
    if (shape.is_none()) {
        try {
            shape = import("numpy").attr("asarray")(mask).attr("shape");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            nb::object error = nb::handle(PyExc_ValueError)(
                nb::str("{}; its rows differ in length").attr("format")(kMaskForm));
            raise_from(error, e);
        }
    }
    std::vector<Py_ssize_t> dims;
    for (nb::handle d : shape) dims.push_back(to_size(d, "a target_mask extent"));
    if (dims.size() == 0)
        fail(PyExc_ValueError, "{}; got {} {!r:.60}", kMaskForm, nb::str(lumvex::native::type_name(mask).c_str()),
             mask);
    if (dims.size() == 1)
        raise(PyExc_ValueError, std::string(kMaskForm) + "; got a 1-D array of shape " + shape_text(dims) +
                                    " (a list of class ids, or a single one-hot row, needs one row per target)");
    if (dims.size() != 2) raise(PyExc_ValueError, std::string(kMaskForm) + "; got shape " + shape_text(dims));
    if (dims[0] == 0)
        raise(PyExc_ValueError,
              "target_mask must have at least one row, one per target; got shape " + shape_text(dims));
    return {dims[0], dims[1]};
}

// A row of the mask must mark one class: each target is one output.
inline void check_row(size_t row, Py_ssize_t marked) {
    if (marked != 1)
        raise(PyExc_ValueError, "each row of target_mask must mark exactly one class with 1; row " +
                                    std::to_string(row) + " marks " + std::to_string(marked));
}

// "1 label", "3 labels".
inline std::string count_text(Py_ssize_t count, const char *noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The labels of the run: the run logger names each target by
// config.vision_config.class_list, so the list must cover every column of the
// mask. Returns its length.
inline Py_ssize_t class_list_length(nb::handle config, Py_ssize_t columns) {
    nb::object vision = field(config, "config", "vision_config");
    nb::object labels = field(vision, "config.vision_config", "class_list");
    Py_ssize_t count = 0;
    try {
        count = length(labels);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object error = nb::handle(PyExc_TypeError)(
            nb::str("config.vision_config.class_list must be a list of class labels, one per model output; got {}")
                .attr("format")(nb::str(lumvex::native::type_name(labels).c_str())));
        raise_from(error, e);
    }
    if (count < columns)
        raise(PyExc_ValueError, "config.vision_config.class_list has " + count_text(count, "label") +
                                    ", fewer than the " + count_text(columns, "column") +
                                    " of target_mask: give one label per model output");
    return count;
}

// The model's outputs against the mask: one mask column per output (with the
// class list covering the columns, it then covers the outputs too).
inline void check_outputs(Py_ssize_t outputs, Py_ssize_t columns) {
    if (outputs != columns)
        raise(PyExc_ValueError, "target_mask has " + count_text(columns, "column") + " but the model gives " +
                                    count_text(outputs, "output") + ": one column per model output");
}

// The model's outputs on a batch of `rows` images must be one row of class
// outputs per image.
template <typename Lengths>
void check_output_rows(const Lengths &shape, size_t rows) {
    if (shape.size() != 2 || static_cast<size_t>(shape[0]) != rows)
        raise(PyExc_ValueError, "the model must give one row of class outputs per image, (" + std::to_string(rows) +
                                    ", classes) for " + std::to_string(rows) + " image(s); it gave " +
                                    shape_text(shape));
}

// The extents of the image batch, which must hold one image on four axes;
// `form` is the layout the routine reads, as the caller would write it.
inline std::vector<Py_ssize_t> image_extents(nb::handle input, const std::string &form) {
    std::vector<Py_ssize_t> extents;
    for (nb::handle d : input.attr("shape")) extents.push_back(to_size(d, "an image extent"));
    if (extents.size() != 4)
        raise(PyExc_ValueError, "input must be a batch holding one image, 4 axes " + form + "; got shape " +
                                    shape_text(extents) +
                                    (extents.size() == 3 ? ": add the batch axis (input[None])" : ""));
    if (extents[0] != 1)
        raise(PyExc_ValueError, "input must hold one image (a batch of 1), " + form + "; got a batch of " +
                                    std::to_string(extents[0]));
    return extents;
}

// The smallest side on which the grid has a level: two cells of 2 pixels.
inline constexpr long kSmallestSide = 4;

// An image side too small for the grid comes, as a rule, from reading the
// image in the other layout (channels where the routine expects a side):
// `read_as` says how the routine read it.
inline void check_sides(long height, long width, const std::vector<Py_ssize_t> &extents, const std::string &read_as) {
    const long side = std::min(height, width);
    if (side < kSmallestSide)
        raise(PyExc_ValueError, "input of shape " + shape_text(extents) + " read as " + read_as +
                                    " has a side of " + count_text(side, "pixel") + ", too small for the grid " +
                                    "(at least " + std::to_string(kSmallestSide) +
                                    "): check that channel_ix names the image's channel axis");
}

// The substrate: a text names one of the three kinds; anything else is the
// substrate image itself.
enum class Substrate { blur, noise, fade, image };

inline Substrate substrate_kind(nb::handle given) {
    if (!PyUnicode_Check(given.ptr())) return Substrate::image;
    if (equal(given, nb::str("blur"))) return Substrate::blur;
    if (equal(given, nb::str("noise"))) return Substrate::noise;
    if (equal(given, nb::str("fade"))) return Substrate::fade;
    fail(PyExc_ValueError, "substrate must be \"blur\", \"noise\", \"fade\" or an image of the input's shape; got {!r}",
         given);
}

// ---------------------------------------------------------------------------
// Host memory. The maps, scores and perturbed copies that the kernels read and
// write live in memory native code owns: Python code runs between two uses of
// them (the model, the progress bar, the module's replaceable bindings), and
// an array whose memory Python could reallocate (a numpy array that owns its
// data can be resized in place) would leave native code with a dangling
// pointer. Python is handed copies, or arrays over native memory that it
// cannot reallocate; what Python gives back is copied out before Python runs
// again.
// ---------------------------------------------------------------------------

// Values copied out of an array, with its shape.
template <typename T>
struct HostValues {
    std::vector<size_t> shape;
    std::vector<T> values;
    size_t size() const { return values.size(); }
    const T *data() const { return values.data(); }
};

template <typename T>
constexpr const char *dtype_name() {
    return sizeof(T) == sizeof(double) ? "float64" : "float32";
}

// The values of a C-contiguous host array of T (what the frameworks' host
// copies are), copied at once.
template <typename T>
HostValues<T> copy_out(nb::handle array, const char *what) {
    nb::ndarray<T, nb::c_contig, nb::device::cpu, nb::ro> view;
    if (!nb::try_cast(array, view, false))
        raise(PyExc_TypeError, std::string(what) + ": expected a C-contiguous " + dtype_name<T>() +
                                   " host array, got " + lumvex::native::type_name(array));
    HostValues<T> h;
    for (size_t axis = 0; axis < view.ndim(); ++axis) h.shape.push_back(view.shape(axis));
    h.values.assign(view.data(), view.data() + view.size());
    return h;
}

// The same, refused with ValueError naming `what` unless it holds `count`
// values: what native code reads from it is bounded by that count.
template <typename T>
HostValues<T> copy_out(nb::handle array, size_t count, const char *what) {
    HostValues<T> h = copy_out<T>(array, what);
    if (h.size() != count)
        raise(PyExc_ValueError, std::string(what) + " must hold " + std::to_string(count) + " values; got shape " +
                                    shape_text(h.shape));
    return h;
}

// A numpy array over `values`, which it keeps alive for as long as anything
// holds it. It does not own its data, so it cannot be resized in place.
template <typename T>
nb::object lend(std::vector<T> &&values, const std::vector<size_t> &shape) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    T *data = owned->data();
    nb::capsule owner(owned.get(), [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    owned.release();
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.data(), owner).cast();
}

// A lent copy of `count` values.
template <typename T>
nb::object lend_copy(const T *data, size_t count, const std::vector<size_t> &shape) {
    return lend(std::vector<T>(data, data + count), shape);
}

// ---------------------------------------------------------------------------
// Batching. Perturbed copies go to the model a batch at a time, but only for a
// model whose outputs for an image do not depend on the rest of its batch.
// That is checked once per call: the first copies of the first batch are run
// again alone, and every output must agree with the batched one to within
// kBatchTolerance of the largest output magnitude. The scale is the outputs'
// own: float32 rounding of a batched evaluation stays orders of magnitude
// below it, while a model that mixes the images of a batch moves its outputs
// by a fraction of their size.
// ---------------------------------------------------------------------------

inline constexpr long kBatchProbe = 4;
inline constexpr double kBatchTolerance = 1e-4;

// Whether `alone` and `inside` (count outputs each) agree: NaN where the other
// is NaN, infinities equal, finite values within the tolerance.
template <typename T>
bool same_outputs(const T *alone, const T *inside, size_t count) {
    double scale = 0.0, largest = 0.0;
    bool same = true;
    for (size_t i = 0; i < count; ++i) {
        const double a = static_cast<double>(alone[i]), b = static_cast<double>(inside[i]);
        if (!std::isfinite(a) || !std::isfinite(b)) {
            same &= a == b || (std::isnan(a) && std::isnan(b));
            continue;
        }
        scale = std::max({scale, std::abs(a), std::abs(b)});
        largest = std::max(largest, std::abs(a - b));
    }
    return same && largest <= kBatchTolerance * scale;
}

// The enumerated threshold rules; any other value means the mid-range.
enum class ThresholdMode { mean, var, mid_range };

inline ThresholdMode threshold_mode(nb::handle mode) {
    if (equal(mode, nb::str("mean"))) return ThresholdMode::mean;
    if (equal(mode, nb::str("var"))) return ThresholdMode::var;
    return ThresholdMode::mid_range;
}

// The grid rule, from the shorter image side (check_sides refuses sides
// without a level first): the base cell count and how many doublings that
// side allows.
struct Grid {
    long num_cells, base_max_depth;
};

inline Grid grid_of(long dim) {
    const double side = static_cast<double>(dim);
    const double num_cells = std::trunc(std::max(std::ceil(std::log2(side)), 1.0) / 2.0);
    if (num_cells == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    return {static_cast<long>(num_cells), static_cast<long>(std::trunc(std::log2(side / num_cells))) - 1};
}

// The depth rule: -1, or more levels than the grid allows, gives as many as it
// allows; any other integer stands.
inline long depth_of(nb::handle requested, const Grid &grid) {
    nb::object base = nb::int_(grid.base_max_depth);
    if (compare_bool(requested, nb::int_(-1), Py_EQ) || compare_bool(requested, base, Py_GT))
        return grid.base_max_depth;
    return to_ssize(requested);
}

// The blur substrate's window: odd, about the square root of the largest
// extent of the image batch.
inline long blur_window(long largest_extent) {
    long k_size = static_cast<long>(std::sqrt(static_cast<double>(largest_extent)));
    return k_size % 2 == 0 ? k_size + 1 : k_size;
}

// The host kernels index with C ints; an extent past that is refused.
inline int kernel_extent(long value, const char *what) {
    if (value > INT_MAX)
        raise(PyExc_OverflowError, std::string(what) + " of " + std::to_string(value) + " is too large (at most " +
                                       std::to_string(INT_MAX) + ")");
    return static_cast<int>(value);
}

// The run logger, made (the module's replaceable `Logger`) or rebound before
// any model work: a feature-isolation run has no objectives, the framework's
// identity as its one transform and no base-class index.
inline nb::object start_logger(const ModuleAttrs &own, Call &c, nb::handle identity) {
    nb::list objectives, transforms;
    transforms.append(identity);
    nb::object args = nb::make_tuple(c["config"], c["target_mask"], objectives, transforms, c["base_classes"],
                                     nb::none(), c["type"]);
    nb::object logger = nb::borrow(c["logger"]);
    if (logger.is_none()) return own("Logger")(*args);
    logger.attr("update")(*args);
    return logger;
}

// Runs `step(k)` for k = 0 .. count - 1 while a progress bar (the module's
// replaceable `tqdm`) goes over `items`: the bar shows progress only, and the
// work is counted here whatever the bar yields or however long it runs.
template <typename Step>
void with_progress(const ModuleAttrs &own, nb::handle items, long count, Step step) {
    nb::object bar = own("tqdm")(items);
    long k = 0;
    for (nb::handle ignored : bar) {
        (void)ignored;
        if (k == count) break;
        step(k++);
    }
    while (k < count) step(k++);
}

// range(start, stop), for the progress bars.
inline nb::object range(long start, long stop) { return import("builtins").attr("range")(start, stop); }

// The values of a completed level that the logger and the result need.
struct LevelValues {
    nb::object input_c, input_a, n_input, logits, probs, step;
};

// One level's report to the run logger, each array through `host` (a copy the
// caller's tensors never share).
inline void report_level(nb::handle logger, const LevelValues &v, bool final, nb::object (*host)(nb::handle)) {
    logger.attr("verbose_log")(v.step, host(v.logits), host(v.probs), nb::none(), nb::none(), host(v.input_c),
                               host(v.input_a), host(v.n_input), nb::none(), "final"_a = final);
}

// The level loop. `levels` gives `bool perturb(n)` (one level of n cells per
// side; false when it keeps no window), `LevelValues blend(step)` (the blend
// through the maps of the completed levels), `result(x)` (what the caller gets
// of a blend or its logits) and `host(x)` (what the logger gets). Levels are
// reported as they complete, the last one as final; with no completed level
// the blend through all-zero maps is reported as step 0. `max_steps` is the
// configuration's, which the reported steps are scaled to.
template <typename Levels>
nb::object level_loop(Levels &levels, nb::handle max_steps, nb::handle logger, long num_cells, long max_depth) {
    std::optional<LevelValues> last;
    for (long depth = 1; depth <= max_depth; ++depth) {
        if (!levels.perturb(num_cells *= 2)) break;
        nb::object step = nb::int_(nb::float_(static_cast<double>(depth) / static_cast<double>(max_depth)) *
                                   max_steps);
        last = levels.blend(step);
        if (depth != max_depth) report_level(logger, *last, false, Levels::host);
    }
    if (!last) last = levels.blend(nb::int_(0));
    report_level(logger, *last, true, Levels::host);
    return nb::make_tuple(levels.result(last->input_c), levels.result(last->logits), nb::borrow(logger));
}

}  // namespace lumvex::vision::saliency_base
