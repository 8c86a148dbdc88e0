// lumvex.vision.saliency: what a level asks of torch, and the level loop.
//
// The loop itself (window scores, selection, the perturbation pass and its
// credits, the fold into the product of the level maps) is the shared one
// (shared/saliency_base.hpp). What it asks of torch here: the thresholds,
// taken from the saliency gathered before the level, and the windows'
// footprints, which are the library's corner-aligned upsampling of their cell
// masks, computed one axis at a time (the upsampling is separable, so a
// window's footprint is the outer product of the two).
#include "saliency.hpp"

namespace lumvex::vision::saliency {

// Thresholds from the saliency gathered before this level: one per class, or
// in mode "var" one for all; then the footprint profiles.
template <typename T>
LevelPlan<T> Framework<T>::plan(const HostArray<T> &saliency, Index n) const {
    nb::object sal4 = host_tensor(run, saliency);
    nb::object dims = nb::make_tuple(2, 3);
    nb::object thr;
    if (run.mode == ThresholdMode::mean) {
        thr = sal4.attr("mean")("dim"_a = dims);
    } else {
        nb::object lo = sal4.attr("amin")("dim"_a = dims), hi = sal4.attr("amax")("dim"_a = dims);
        thr = lo + (hi - lo) / nb::int_(2);
        if (run.mode == ThresholdMode::var) thr = -run.torch.attr("var")(thr);
    }
    const Index count = run.mode == ThresholdMode::var ? 1 : run.classes;
    LevelPlan<T> plan;
    plan.threshold = host_values<T>(run, thr.attr("reshape")(-1), count, "the level's thresholds").values;
    plan.rows = profile(n, run.layout.height, true);
    plan.cols = profile(n, run.layout.width, false);
    return plan;
}

// Per window, the sum of the library's corner-aligned upsampling of each of
// its cells.
template <typename T>
pt::AxisProfiles<T> Framework<T>::profile(Index n, Index len, bool rows) const {
    nb::object eye = run.torch.attr("eye")(n, "dtype"_a = run.host_dtype);
    nb::object cells = rows ? eye.attr("reshape")(1, n, n, 1) : eye.attr("reshape")(1, n, 1, n);
    nb::object size = rows ? nb::make_tuple(len, 1) : nb::make_tuple(1, len);
    nb::object up =
        run.torch.attr("nn")
            .attr("functional")
            .attr("interpolate")(cells, "size"_a = size, "mode"_a = run.interp_mode, "align_corners"_a = true);
    const HostArray<T> basis = host_values<T>(run, up.attr("reshape")(n, len), n * len, "the upsampled cells");
    return pt::cell_profiles(basis.data(), kernel_int(n, "the cells per side"), kernel_int(len, "an image side"));
}

template <typename T>
std::vector<T> Framework<T>::spreads(const HostArray<T> &scores) const {
    nb::object table = host_tensor(run, scores);
    return host_values<T>(run, -run.torch.attr("var")(table, "dim"_a = 1), scores.shape[0], "the window score spreads")
        .values;
}

template <typename T>
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Index num_cells, Index max_depth) {
    Framework<T> framework(run);
    Levels<T, Framework<T>> levels(framework, own);
    return levels.loop(max_steps, logger, num_cells, max_depth);
}

template nb::object run_levels<float>(Run &, nb::handle, nb::handle, Index, Index);
template nb::object run_levels<double>(Run &, nb::handle, nb::handle, Index, Index);

}  // namespace lumvex::vision::saliency
