// What the saliency routines of both frameworks (lumvex.vision.saliency for
// PyTorch, lumvex.vision.keras_attribution for Keras) do alike, written once:
// the routine's parameters and its row in the module table; the checks of a
// call's arguments; the grid, depth, threshold, blur-window and batching
// rules; the per-call values both keep (RunBase); the run logger's set-up and
// reports; the progress walk; and the levels themselves (Levels: window
// scores, selection, the perturbation pass and its credits, the fold into the
// product of the level maps, the level loop and the result). Host memory and
// the integer type are host.hpp's, the host kernels perturbation.hpp's. Each
// twin keeps what its framework does differently, as its Framework class: the
// thresholds and footprint profiles of a level, the model's calls on
// perturbed copies, the blends.
#pragma once

#include "../../common_utils/run_recorder/run_types.hpp"
#include "host.hpp"
#include "native.hpp"
#include "perturbation.hpp"
#include "pil_image.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumvex::vision::saliency_base {

namespace nb = nanobind;
using namespace lumvex::native;
namespace pt = lumvex::vision::perturbation;

// ---------------------------------------------------------------------------
// The routine's parameters, the same in both twins.
// ---------------------------------------------------------------------------

// hierarchical_perturbation's arguments (post_processing is accepted and
// dropped: the routine never reads it).
struct PerturbationArgs {
    nb::object config, model, target_mask, input, type, base_classes, substrate, threshold_mode, interp_mode, max_depth,
        logger;
};

// normalise's one argument.
struct XArgs {
    nb::object x;
};

// The parameters in their order, with the defaults both twins share; the
// default of post_processing is the twin's, made once when its module loads.
inline Params<PerturbationArgs> perturbation_params(nb::object post_processing) {
    using A = PerturbationArgs;
    return {{"config", &A::config},
            {"model", &A::model},
            {"target_mask", &A::target_mask},
            {"input", &A::input},
            {"post_processing", nullptr, std::move(post_processing)},
            {"type", &A::type, nb::str("feature_isolation")},
            {"base_classes", &A::base_classes, nb::none()},
            {"substrate", &A::substrate, nb::str("noise")},
            {"threshold_mode", &A::threshold_mode, nb::str("mid-range")},
            {"interp_mode", &A::interp_mode, nb::str("bilinear")},
            {"max_depth", &A::max_depth, nb::int_(-1)},
            {"logger", &A::logger, nb::none()}};
}

// The routine's row of the module table.
inline Function perturbation_row(const std::string &doc, nb::object post_processing,
                                 nb::object (*body)(PerturbationArgs &)) {
    Function f("hierarchical_perturbation");
    f.doc(doc);
    f.body(body, perturbation_params(std::move(post_processing)));
    return f;
}

// The same, for a routine that keeps a state across calls.
template <class State>
Function perturbation_row(const std::string &doc, nb::object post_processing,
                          nb::object (*body)(State &, PerturbationArgs &), State state) {
    Function f("hierarchical_perturbation");
    f.doc(doc);
    f.body(body, perturbation_params(std::move(post_processing)), std::move(state));
    return f;
}

// normalise's row.
inline Function normalise_row(const std::string &doc, nb::object (*body)(XArgs &)) {
    return def("normalise", doc.c_str(), {{"x", &XArgs::x}}, body);
}

// ---------------------------------------------------------------------------
// The call's arguments. Mistakes a caller makes often (a target list where the
// mask belongs, an image without its batch axis, the other framework's layout)
// are refused before any model work, with the parameter and the form expected.
// ---------------------------------------------------------------------------

// The rows and columns of a target mask, read without converting the mask
// itself, in the form every routine that takes one states (the native layer's
// target_mask_shape); the routines need at least one row, one per target.
inline TargetMaskShape mask_shape(nb::handle mask) {
    const TargetMaskShape shape = target_mask_shape(mask);
    if (shape.rows == 0)
        raise(PyExc_ValueError, "target_mask must have at least one row, one per target; got shape " +
                                    shape_text({shape.rows, shape.columns}));
    return shape;
}

// A row of the mask must mark one class: each target is one output.
inline void check_row(Index row, Index marked) {
    if (marked != 1)
        raise(PyExc_ValueError, "each row of target_mask must mark exactly one class with 1; row " +
                                    std::to_string(row) + " marks " + std::to_string(marked));
}

// "1 label", "3 labels".
inline std::string count_text(Index count, const char *noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The labels of the run: the run logger names each target by its class's
// entry of config.vision_config.class_list, so the list must be a sized
// sequence of labels (whether it holds a label for every target is
// target_columns' check, once the targets are read). Returns its length.
inline Index class_list_length(nb::handle config) {
    nb::object vision = field(config, "config", "vision_config");
    nb::object labels = field(vision, "config.vision_config", "class_list");
    try {
        return length(labels);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object error = nb::handle(PyExc_TypeError)(
            nb::str("config.vision_config.class_list must be a list of class labels, one per model output; got {}")
                .attr("format")(nb::str(lumvex::native::type_name(labels).c_str())));
        raise_from(error, e);
    }
}

// A level d of D is reported as step int(d / D * config.max_steps). The last
// level's step, int(1.0 * max_steps), is worked out first, so that a value no
// step can be made of (a text, None, NaN, an infinity) is refused before any
// work rather than after the first level.
inline nb::object checked_max_steps(nb::handle config) {
    nb::object max_steps = field(config, "config", "max_steps");
    try {
        (void)nb::int_(nb::float_(1.0) * max_steps);
    } catch (nb::python_error &e) {
        const bool of_type = e.matches(PyExc_TypeError);
        if (!of_type && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        nb::object error = nb::handle(of_type ? PyExc_TypeError : PyExc_ValueError)(
            nb::str("config.max_steps must be a finite number, the step the last level is reported as (level d of D "
                    "is reported as int(d / D * max_steps)); got {!r}")
                .attr("format")(max_steps));
        raise_from(error, e);
    }
    return max_steps;
}

// max_depth: -1 for as many levels as the image allows, or a number of levels,
// 0 or more (more than the image allows gives as many as it allows). Returns
// it as an int.
inline nb::object checked_max_depth(nb::handle max_depth) {
    const char *form = "max_depth must be -1 (as many levels as the image allows) or a number of levels, 0 or more";
    nb::object depth;
    try {
        depth = nb::steal(PyNumber_Index(max_depth.ptr()));
        if (!depth.is_valid()) throw nb::python_error();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object error =
            nb::handle(PyExc_TypeError)(nb::str("{}; got {!r}, which is no integer").attr("format")(form, max_depth));
        raise_from(error, e);
    }
    if (compare_bool(depth, nb::int_(-1), Py_LT)) fail(PyExc_ValueError, "{}; got {!r}", form, depth);
    return depth;
}

// The enumerated threshold rules; any other value means the mid-range, and is
// warned about once, naming the rules.
enum class ThresholdMode { mean, var, mid_range };

inline ThresholdMode threshold_mode(nb::handle mode) {
    if (equal(mode, nb::str("mean"))) return ThresholdMode::mean;
    if (equal(mode, nb::str("var"))) return ThresholdMode::var;
    if (!equal(mode, nb::str("mid-range")))
        warn_user(nb::str("threshold_mode {!r} is none of \"mid-range\", \"mean\" and \"var\": the mid-range threshold "
                          "is used")
                      .attr("format")(mode));
    return ThresholdMode::mid_range;
}

// A max_depth of 0 runs no level: the maps stay all zeros and the result is
// the substrate alone. The call runs as asked, with one warning saying so.
inline void warn_no_level(nb::handle max_depth) {
    if (!compare_bool(max_depth, nb::int_(0), Py_EQ)) return;
    warn_user(
        nb::str("max_depth 0 runs no level: every saliency map is all zeros and each blended image is the "
                "substrate alone; give -1 for as many levels as the image allows, or a number of levels from 1"));
}

// What both routines check and read first, in this order: the target mask's
// shape, the class list, config.max_steps, max_depth and the threshold rule.
struct Checked {
    Index columns = 0, labels = 0;
    nb::object max_steps, max_depth;
    ThresholdMode mode = ThresholdMode::mid_range;
};

inline Checked check_call(const PerturbationArgs &a) {
    Checked checked;
    checked.columns = mask_shape(a.target_mask).columns;
    checked.labels = class_list_length(a.config);
    checked.max_steps = checked_max_steps(a.config);
    checked.max_depth = checked_max_depth(a.max_depth);
    warn_no_level(checked.max_depth);
    checked.mode = threshold_mode(a.threshold_mode);
    return checked;
}

// The class column of every target row, in row order. `marked(row, r)` gives
// the positions of the 1s of row r as a one-dimensional sequence, by the
// twin's framework; there must be exactly one, and the class list (`labels`
// long) must hold its label: the run logger reads the targets' labels alone.
template <typename Marked>
std::vector<Index> target_columns(nb::handle target_mask, Index labels, Marked marked) {
    std::vector<Index> columns;
    for (nb::handle row : target_mask) {
        const Index r = static_cast<Index>(columns.size());
        nb::object hits = marked(row, r);
        check_row(r, length(hits));
        const Index column = to_size(getitem(hits, 0), "a class index");
        if (column >= labels)
            raise(PyExc_ValueError,
                  lumvex::common_utils::run_recorder::unlabelled_target_text(labels, r, std::to_string(column)));
        columns.push_back(column);
    }
    if (columns.empty()) raise(PyExc_ValueError, "target_mask must have at least one row, one per target");
    return columns;
}

// The model's outputs against the mask: one mask column per output.
inline void check_outputs(Index outputs, Index columns) {
    if (outputs != columns)
        raise(PyExc_ValueError, "target_mask has " + count_text(columns, "column") + " but the model gives " +
                                    count_text(outputs, "output") + ": one column per model output");
}

// The model's outputs on a batch of `rows` images must be one row of class
// outputs per image.
inline void check_output_rows(const std::vector<Index> &shape, Index rows) {
    if (shape.size() != 2 || shape[0] != rows)
        raise(PyExc_ValueError, "the model must give one row of class outputs per image, (" + std::to_string(rows) +
                                    ", classes) for " + std::to_string(rows) + " image(s); it gave " +
                                    shape_text(shape));
}

// The extents of the image batch, which must hold one image on four axes;
// `form` is the layout the routine reads, as the caller would write it.
inline std::vector<Index> image_extents(nb::handle input, const std::string &form) {
    std::vector<Index> extents;
    for (nb::handle d : input.attr("shape")) extents.push_back(to_size(d, "an image extent"));
    if (extents.size() != 4)
        raise(PyExc_ValueError, "input must be a batch holding one image, 4 axes " + form + "; got shape " +
                                    shape_text(extents) +
                                    (extents.size() == 3 ? ": add the batch axis (input[None])" : ""));
    if (extents[0] != 1)
        raise(PyExc_ValueError,
              "input must hold one image (a batch of 1), " + form + "; got a batch of " + std::to_string(extents[0]));
    return extents;
}

// A PIL image (Image.open(...)) is refused before it is converted, saying how
// to make of it the batch both routines read, (1, C, H, W): neither framework
// converts it into a batch (torch fails on it in words of its own). `more` is
// what the twin adds for its models.
inline void check_not_pil_image(nb::handle input, const std::string &form, const std::string &more = "") {
    if (pil_image::is_pil_image(input))
        raise(PyExc_ValueError, "input must be a batch holding one image, 4 axes " + form + "; got " +
                                    pil_image::given_text(input, false) + more);
}

// The smallest side on which the grid has a level: two cells of 2 pixels.
inline constexpr Index kSmallestSide = 4;

// An image side too small for the grid comes, as a rule, from reading the
// image in the other layout (channels where the routine expects a side):
// `read_as` says how the routine read it, `hint` what the caller checks.
inline void check_sides(Index height, Index width, const std::vector<Index> &extents, const std::string &read_as,
                        const std::string &hint) {
    const Index side = std::min(height, width);
    if (side < kSmallestSide)
        raise(PyExc_ValueError, "input of shape " + shape_text(extents) + " read as " + read_as + " has a side of " +
                                    count_text(side, "pixel") + ", too small for the grid " + "(at least " +
                                    std::to_string(kSmallestSide) + "): " + hint);
}

// The image's layout: both routines read it with its channels second,
// (1, C, H, W), whatever the run configuration's channel_ix says; its extents
// (`form` as for image_extents) and its sides as read (`read_as` and `hint`,
// as for check_sides) are checked.
inline pt::ImageLayout image_layout(nb::handle input, const std::string &form, const std::string &read_as,
                                    const std::string &hint, std::vector<Index> &extents) {
    extents = image_extents(input, form);
    pt::ImageLayout layout;
    layout.channels = extents[1];
    layout.height = extents[2];
    layout.width = extents[3];
    check_sides(layout.height, layout.width, extents, read_as, hint);
    return layout;
}

// NaN or infinite values in the image (`bad` of `total`) would come back as NaN
// maps and logits: they are refused, naming `what`.
inline void check_finite(const char *what, Index bad, Index total) {
    if (bad != 0)
        raise(PyExc_ValueError, std::string(what) + " holds NaN or infinite values (" + std::to_string(bad) + " of " +
                                    std::to_string(total) + "), which would make every map and logit NaN: give " +
                                    what + " finite values");
}

// The model must return its class outputs alone, as one tensor: a model that
// returns several outputs (a tuple or list of them), a mapping of named
// outputs or an object without a shape is refused, saying how to give the
// routine the logits alone.
inline void check_single_output(nb::handle outputs) {
    if (PyTuple_Check(outputs.ptr()) || PyList_Check(outputs.ptr()))
        raise(PyExc_TypeError, "the model must return one tensor of class outputs (images, classes); it returned a " +
                                   lumvex::native::type_name(outputs) + " of " + count_text(length(outputs), "output") +
                                   ": give the routine a model that returns the logits alone (for example a wrapper "
                                   "whose call returns model(x)[0])");
    if (is_instance(outputs, import("collections.abc").attr("Mapping"))) {
        nb::object keys = import("builtins").attr("list")(outputs.attr("keys")());
        nb::object message = nb::str(
                                 "the model must return one tensor of class outputs (images, classes); it "
                                 "returned a {} with the keys {!r}: give the routine a model that returns the "
                                 "logits alone (for example a wrapper whose call returns model(x)[\"logits\"])")
                                 .attr("format")(lumvex::native::type_name(outputs).c_str(), keys);
        raise_instance(nb::handle(PyExc_TypeError)(message));
    }
    // An object that holds the outputs without being them (a dataclass with a
    // `logits` field, say) has no shape to read them by; one that numpy
    // converts (by its __array__) is read as the array it gives.
    if (getattr_or_none(outputs, nb::str("shape")).is_none() &&
        getattr_or_none(outputs, nb::str("__array__")).is_none()) {
        const bool has_logits = !getattr_or_none(outputs, nb::str("logits")).is_none();
        raise(PyExc_TypeError,
              "the model must return one tensor of class outputs (images, classes); it returned a "
              "value of type " +
                  lumvex::native::type_name(outputs) +
                  ", which has no shape: give the routine a model that returns the logits alone" +
                  (has_logits ? " (for example a wrapper whose call returns model(x).logits)" : ""));
    }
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

// A shape (a sequence of extents, torch.Size or TensorShape among them) as
// a plain tuple, which prints as the interpreter prints shapes.
inline nb::object shape_tuple(nb::handle shape) { return checked(PySequence_Tuple(shape.ptr())); }

// A substrate image given by the caller must have the input's shape: it is
// laid over the input window by window, and blended with it. With `stretched`
// (the PyTorch routine, whose window copies broadcast), a shape whose axes of
// length 1 stretch to the input's serves too (a grey substrate of a colour
// image).
inline void check_substrate_shape(nb::handle input, nb::handle substrate, bool stretched = false) {
    nb::object want = shape_tuple(input.attr("shape")), got = shape_tuple(substrate.attr("shape"));
    if (equal(want, got)) return;
    Index wanted = length(want), given = length(got);
    bool fits = stretched && given <= wanted;
    for (Index k = 1; fits && k <= given; ++k) {
        nb::object side = getitem(got, given - k);
        fits = equal(side, getitem(want, wanted - k)) || equal(side, nb::int_(1));
    }
    if (fits) return;
    raise(PyExc_ValueError, "substrate must have the input's shape " + lumvex::native::str(want) +
                                (stretched ? " (or axes of length 1 in its place)" : "") + "; got " +
                                lumvex::native::str(got));
}

// ---------------------------------------------------------------------------
// The rules of a run.
// ---------------------------------------------------------------------------

// The grid rule, from the shorter image side (check_sides refuses sides
// without a level first): the base cell count and how many doublings that
// side allows.
struct Grid {
    Index num_cells, base_max_depth;
};

inline Grid grid_of(Index dim) {
    const double side = static_cast<double>(dim);
    const double num_cells = std::trunc(std::max(std::ceil(std::log2(side)), 1.0) / 2.0);
    if (num_cells == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    return {static_cast<Index>(num_cells), static_cast<Index>(std::trunc(std::log2(side / num_cells))) - 1};
}

// The depth rule: -1, or more levels than the grid allows, gives as many as it
// allows; any other number of levels (checked_max_depth's) stands.
inline Index depth_of(nb::handle requested, const Grid &grid) {
    nb::object base = nb::int_(grid.base_max_depth);
    if (compare_bool(requested, nb::int_(-1), Py_EQ) || compare_bool(requested, base, Py_GT))
        return grid.base_max_depth;
    return to_ssize(requested);
}

// The blur substrate's window: odd, about the square root of the largest
// extent of the image batch.
inline Index blur_window(const std::vector<Index> &extents) {
    const Index largest = *std::max_element(extents.begin(), extents.end());
    const Index k_size = static_cast<Index>(std::sqrt(static_cast<double>(largest)));
    return k_size % 2 == 0 ? k_size + 1 : k_size;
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

inline constexpr Index kBatchProbe = 4;
inline constexpr double kBatchTolerance = 1e-4;
inline constexpr Index kMaxBatch = 32;

// Perturbed copies per model call: as many as `budget` input values hold, so
// that large images go in smaller batches (the budget is the twin's, for what
// its framework's activations add), at least 1 and at most kMaxBatch.
inline Index copies_per_call(const pt::ImageLayout &layout, double budget) {
    const double values = std::max(1.0, static_cast<double>(layout.channels) * static_cast<double>(layout.height) *
                                            static_cast<double>(layout.width));
    return std::clamp(static_cast<Index>(budget / values), Index(1), kMaxBatch);
}

// Whether `alone` and `inside` (count outputs each) agree: NaN where the other
// is NaN, infinities equal, finite values within the tolerance.
template <typename T>
bool same_outputs(const T *alone, const T *inside, Index count) {
    double scale = 0.0, largest = 0.0;
    bool same = true;
    for (Index i = 0; i < count; ++i) {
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

// ---------------------------------------------------------------------------
// One call's values, as both twins keep them; each twin's Run adds its own.
// ---------------------------------------------------------------------------

struct RunBase {
    // The caller's model, and what the routine calls for its outputs: the
    // model itself, or what the twin calls it through.
    nb::object model, forward;
    // The image and the substrate as the framework's tensors, in the caller's
    // layout.
    nb::object input, substrate;
    nb::object interp_mode;
    // The image's extents as given, and how they are read.
    std::vector<Index> extents;
    pt::ImageLayout layout;
    // Targets (rows of the mask) and mask columns (one per model output).
    Index classes = 0, columns = 0;
    ThresholdMode mode = ThresholdMode::mid_range;
    // Perturbed copies per model call; 1 once the model's outputs for an image
    // are found to depend on the other images of its batch.
    Index max_batch = 1;
    bool batch_checked = false;
};

// Whether the model's outputs on a batch of `count` perturbed copies stand.
// They do, but for the call's first batch of several copies: there
// `agree(probe)` runs the first `probe` copies alone and says whether they
// give what they gave inside the batch; if not, the batch's outputs do not
// stand (the caller evaluates its copies one at a time) and the rest of the
// call goes one copy per model call.
template <typename Agree>
bool batch_stands(RunBase &run, Index count, Agree agree) {
    if (count <= 1 || run.batch_checked) return true;
    run.batch_checked = true;
    if (agree(std::min(kBatchProbe, count))) return true;
    run.max_batch = 1;
    return false;
}

// ---------------------------------------------------------------------------
// The run logger and the progress bar.
// ---------------------------------------------------------------------------

// The run logger, made (the module's replaceable `Logger`) or rebound before
// any model work: a feature-isolation run has no objectives, the framework's
// identity as its one transform and no base-class index.
inline nb::object start_logger(const ModuleAttrs &own, const PerturbationArgs &a, nb::handle identity) {
    nb::list objectives, transforms;
    transforms.append(identity);
    nb::object args =
        nb::make_tuple(a.config, a.target_mask, objectives, transforms, a.base_classes, nb::none(), a.type);
    // Any type is taken here (a file-name prefix, say): the recorder does not
    // warn of it.
    return lumvex::common_utils::run_recorder::run_type_judged([&]() -> nb::object {
        if (a.logger.is_none()) return own("Logger")(*args);
        a.logger.attr("update")(*args);
        return a.logger;
    });
}

// Runs `step(k)` for k = 0 .. count - 1 while a progress bar (the module's
// replaceable `tqdm`) goes over `items`: the bar shows progress only, and the
// work is counted here whatever the bar yields or however long it runs.
// The bar is made by the module's call form (the items its only argument); it
// is then given `description`, what it counts, when it takes one.
template <typename Step>
void with_progress(const ModuleAttrs &own, nb::handle items, Index count, const std::string &description, Step step) {
    nb::object bar = own("tqdm")(items);
    if (nb::hasattr(bar, "set_description")) bar.attr("set_description")(description);
    Index k = 0;
    for (nb::handle ignored : bar) {
        (void)ignored;
        if (k == count) break;
        step(k++);
    }
    while (k < count) step(k++);
}

// range(start, stop), for the progress bars.
inline nb::object range(Index start, Index stop) { return import("builtins").attr("range")(start, stop); }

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

// ---------------------------------------------------------------------------
// The levels. At every level the grid doubles; each window is scored against
// the saliency gathered so far, the windows that reach a class's threshold are
// perturbed (last selected first, a batch of copies per model call), their
// clamped drops credited to their footprints, and the level's credits folded
// into the product of (1 + credits) over the levels, which is what the
// reported maps show.
// ---------------------------------------------------------------------------

// What a level starts from, by the twin's framework: the thresholds taken from
// the saliency gathered before it (one per class, or in mode "var" one for
// all) and its windows' footprint profiles along the rows (H values each) and
// the columns (W values each).
template <typename T>
struct LevelPlan {
    std::vector<T> threshold;
    pt::AxisProfiles<T> rows, cols;
};

// The windows a level keeps and, per window, which classes reached their
// threshold (mask_len values each: one per class, or one for all).
struct Selection {
    std::vector<pt::Window> windows;
    std::vector<int32_t> class_masks;
    Index mask_len = 0;
};

// One call's maps and levels over host values of T. `Framework` is the twin's
// side of it, holding the call's Run (a RunBase) as `run`:
//   LevelPlan<T> plan(const HostArray<T> &saliency, Index n): a level of n
//       cells per side (the saliency (C, 1, H, W));
//   std::vector<T> spreads(const HostArray<T> &scores): in mode "var", per
//       window, minus the variance of its class scores (scores (windows, C));
//   std::vector<T> drops(windows, items, cell_h, cell_w): the clamped target
//       drops of the perturbed copies of `items` (positions in `windows`),
//       items x C values;
//   LevelValues blend(const HostArray<T> &product, nb::handle step): the maps
//       of the completed levels blended with the image, and the model's
//       outputs on the blends;
//   static nb::object result(nb::handle), host(nb::handle): what the caller
//       and the run logger get of a blend or its logits.
template <typename T, typename Framework>
class Levels {
public:
    Levels(Framework &framework, const ModuleAttrs &own)
        : f_(framework),
          run_(framework.run),
          own_(own),
          C_(kernel_int(run_.classes, "the number of targets")),
          H_(kernel_int(run_.layout.height, "the image height")),
          W_(kernel_int(run_.layout.width, "the image width")),
          saliency_(map_shape(), T(0)),
          level_(map_shape(), T(0)),
          product_(map_shape(), T(1)) {}

    // The level loop and the result triple. Levels are reported as they
    // complete, the last one as final; with no completed level the blend
    // through all-zero maps is reported as step 0. `max_steps` is the
    // configuration's, which the reported steps are scaled to.
    nb::object loop(nb::handle max_steps, nb::handle logger, Index num_cells, Index max_depth) {
        std::optional<LevelValues> last;
        for (Index depth = 1; depth <= max_depth; ++depth) {
            level_name_ = "saliency level " + std::to_string(depth);
            if (!perturb(num_cells *= 2)) break;
            nb::object step =
                nb::int_(nb::float_(static_cast<double>(depth) / static_cast<double>(max_depth)) * max_steps);
            last = f_.blend(product_, step);
            if (depth != max_depth) report_level(logger, *last, false, Framework::host);
        }
        if (!last) last = f_.blend(product_, nb::int_(0));
        report_level(logger, *last, true, Framework::host);
        return nb::make_tuple(Framework::result(last->input_c), Framework::result(last->logits), nb::borrow(logger));
    }

private:
    std::vector<Index> map_shape() const { return {run_.classes, 1, run_.layout.height, run_.layout.width}; }

    // One level of n cells per side; false when no window reaches a threshold.
    bool perturb(Index n) {
        const LevelPlan<T> plan = f_.plan(saliency_, n);
        const Selection chosen = select(kernel_int(n, "the cells per side"), plan);
        if (chosen.windows.empty()) return false;
        credit(chosen, n, plan);
        nb::gil_scoped_release unlocked;
        pt::fold_level(product_.data(), level_.data(), product_.values.size());
        return true;
    }

    // Scores every window, column by column (x outer, y inner), and keeps those
    // where at least one class reaches its threshold.
    Selection select(int n, const LevelPlan<T> &plan) const {
        const Index per_axis = n + 1, windows = per_axis * per_axis;
        HostArray<T> scores({windows, C_}, T(0));
        with_progress(own_, range(-1, n), per_axis, level_name_ + ", window columns scored", [&](Index kx) {
            T *out = scores.data() + kx * per_axis * C_;
            nb::gil_scoped_release unlocked;
            pt::score_column(saliency_.data(), C_, H_, W_, plan.rows, plan.cols, static_cast<int>(kx), n, out);
        });
        Selection chosen;
        if (run_.mode != ThresholdMode::var) {
            chosen.mask_len = C_;
            pt::select_windows(scores.data(), plan.threshold.data(), n, C_, true, chosen.windows, chosen.class_masks);
            return chosen;
        }
        // Mode "var": one score per window, minus the variance of its class scores.
        const std::vector<T> spread = f_.spreads(scores);
        chosen.mask_len = 1;
        pt::select_windows(spread.data(), plan.threshold.data(), n, 1, false, chosen.windows, chosen.class_masks);
        return chosen;
    }

    // The perturbation pass, from the last selected window back to the first,
    // a batch of copies per model call; each drop is credited to the running
    // saliency and to this level's credits.
    void credit(const Selection &chosen, Index n, const LevelPlan<T> &plan) {
        std::fill(level_.values.begin(), level_.values.end(), T(0));
        const Index cell_h = H_ / n, cell_w = W_ / n;
        const Index count = static_cast<Index>(chosen.windows.size());
        const bool shared = run_.mode == ThresholdMode::var;
        std::vector<Index> pending;
        auto flush = [&]() {
            const std::vector<T> drop = f_.drops(chosen.windows, pending, cell_h, cell_w);
            {
                nb::gil_scoped_release unlocked;
                for (size_t k = 0; k < pending.size(); ++k)
                    pt::credit_window(saliency_.data(), level_.data(), C_, H_, W_, plan.rows, plan.cols,
                                      chosen.windows[static_cast<size_t>(pending[k])], drop.data() + k * C_,
                                      chosen.class_masks.data() + pending[k] * chosen.mask_len, shared);
            }
            pending.clear();
        };
        with_progress(own_, range(0, count), count, level_name_ + ", windows perturbed", [&](Index k) {
            pending.push_back(count - 1 - k);
            if (static_cast<Index>(pending.size()) >= run_.max_batch || k == count - 1) flush();
        });
    }

    Framework &f_;
    const RunBase &run_;
    const ModuleAttrs &own_;
    const int C_, H_, W_;
    // The running saliency, this level's credits and the product of the
    // levels, (C, 1, H, W) each.
    HostArray<T> saliency_, level_, product_;
    // "saliency level d", the start of the level's progress bar descriptions.
    std::string level_name_;
};

}  // namespace lumvex::vision::saliency_base
