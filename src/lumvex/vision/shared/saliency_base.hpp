// What the saliency routines of both frameworks (lumvex.vision.saliency for
// PyTorch, lumvex.vision.keras_attribution for Keras) share around the host
// kernels of perturbation.hpp: the grid and depth rules, the
// threshold modes, the blur window, the run logger's set-up and reports, the
// progress walk and the level loop itself. Each module keeps what its
// framework does differently: its tensors, its upsampling, its model calls.
#pragma once

#include "native.hpp"
#include "perturbation.hpp"

#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace lumvex::vision::saliency_base {

namespace nb = nanobind;
using namespace lumvex::native;
namespace pt = lumvex::vision::perturbation;

// The enumerated threshold rules; any other value means the mid-range.
enum class ThresholdMode { mean, var, mid_range };

inline ThresholdMode threshold_mode(nb::handle mode) {
    if (equal(mode, nb::str("mean"))) return ThresholdMode::mean;
    if (equal(mode, nb::str("var"))) return ThresholdMode::var;
    return ThresholdMode::mid_range;
}

// The grid rule, from the shorter image side: the base cell count and how
// many doublings that side allows.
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
// the blend through all-zero maps is reported as step 0.
template <typename Levels>
nb::object level_loop(Levels &levels, nb::handle config, nb::handle logger, long num_cells, long max_depth) {
    std::optional<LevelValues> last;
    for (long depth = 1; depth <= max_depth; ++depth) {
        if (!levels.perturb(num_cells *= 2)) break;
        nb::object step = nb::int_(nb::float_(static_cast<double>(depth) / static_cast<double>(max_depth)) *
                                   config.attr("max_steps"));
        last = levels.blend(step);
        if (depth != max_depth) report_level(logger, *last, false, Levels::host);
    }
    if (!last) last = levels.blend(nb::int_(0));
    report_level(logger, *last, true, Levels::host);
    return nb::make_tuple(levels.result(last->input_c), levels.result(last->logits), nb::borrow(logger));
}

}  // namespace lumvex::vision::saliency_base
