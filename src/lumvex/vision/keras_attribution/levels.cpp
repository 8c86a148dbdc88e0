// lumvex.vision.keras_attribution: what a level asks of TensorFlow, and the
// level loop.
//
// The loop itself (window scores, selection, the perturbation pass and its
// credits, the fold into the product of the level maps) is the shared one
// (shared/saliency_base.hpp). What it asks of TensorFlow here: the windows'
// footprints, which are the framework's resize of their cell masks, and the
// per-target thresholds, taken from the saliency gathered before the level.
// Every resize method the framework offers is separable, so a window's
// full-size footprint is the outer product of its resize along each axis.
#include "keras_attribution.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace lumvex::vision::keras_attribution {

namespace {

// The footprint profiles of a level's windows along each axis: the window
// masks upsampled by the framework's own resize, one axis at a time.
std::pair<pt::AxisProfiles<float>, pt::AxisProfiles<float>> level_profiles(const Run &run, Index n) {
    nb::object tf = own("tf");
    const Index height = run.layout.height, width = run.layout.width;
    const int cells = kernel_int(n, "the cells per side");
    HostArray<float> masks({n + 1, n}, 0.0f);
    for (Index k = 0; k <= n; ++k) {
        const pt::Window w = pt::window_at(static_cast<int>(k), static_cast<int>(k), cells);
        std::fill(masks.data() + k * n + w.x1, masks.data() + k * n + w.x2, 1.0f);
    }
    nb::object resize = tf.attr("image").attr("resize");
    HostArray<float> row_masks = masks;
    row_masks.shape = {n + 1, n, 1, 1};
    nb::object rows = resize(lend(std::move(row_masks)), nb::make_tuple(height, 1), "method"_a = run.interp_mode);
    HostArray<float> ys = host_copy(rows, (n + 1) * height, "the resized window rows");
    masks.shape = {n + 1, 1, n, 1};
    nb::object cols = resize(lend(std::move(masks)), nb::make_tuple(1, width), "method"_a = run.interp_mode);
    HostArray<float> xs = host_copy(cols, (n + 1) * width, "the resized window columns");
    return {pt::window_profiles(ys.data(), cells, kernel_int(height, "the image height")),
            pt::window_profiles(xs.data(), cells, kernel_int(width, "the image width"))};
}

// Per-target thresholds (one shared value in "var" mode) from the saliency
// gathered before the level, over each target's height and width.
std::vector<float> thresholds(const Run &run, const HostArray<float> &saliency) {
    nb::object tf = own("tf");
    nb::object s = tf.attr("convert_to_tensor")(lend_copy(saliency));
    nb::object axes = nb::make_tuple(-1, -2);
    nb::object thr;
    if (run.mode == ThresholdMode::mean) {
        thr = tf.attr("reduce_mean")(s, "axis"_a = axes);
    } else {
        nb::object lo = tf.attr("reduce_min")(s, "axis"_a = axes), hi = tf.attr("reduce_max")(s, "axis"_a = axes);
        thr = lo + (hi - lo) / nb::int_(2);
        if (run.mode == ThresholdMode::var) thr = -tf.attr("math").attr("reduce_variance")(thr);
    }
    const Index count = run.mode == ThresholdMode::var ? 1 : run.classes;
    return host_copy(thr, count, "the thresholds").values;
}

}  // namespace

// The footprint profiles, then the thresholds.
LevelPlan<float> Framework::plan(const HostArray<float> &saliency, Index n) const {
    LevelPlan<float> plan;
    std::tie(plan.rows, plan.cols) = level_profiles(run, n);
    plan.threshold = thresholds(run, saliency);
    return plan;
}

// The spread of a window's target scores, against the spread of the thresholds.
std::vector<float> Framework::spreads(const HostArray<float> &scores) const {
    nb::object tf = own("tf");
    return host_copy(-tf.attr("math").attr("reduce_variance")(lend_copy(scores), "axis"_a = 1), scores.shape[0],
                     "the window spreads")
        .values;
}

nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Index num_cells, Index max_depth) {
    Framework framework(run);
    Levels<float, Framework> levels(framework, own);
    return levels.loop(max_steps, logger, num_cells, max_depth);
}

}  // namespace lumvex::vision::keras_attribution
