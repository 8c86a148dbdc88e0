// lumvex.vision.keras_attribution: the level loop of hierarchical_perturbation.
//
// Each level doubles the grid, takes per-target thresholds from the saliency
// gathered so far, scores every window over its footprint's support on host
// arrays and keeps the windows where some target reaches its threshold. The
// kept windows are then perturbed, last kept first: their copies of the image
// are built a batch at a time, just before the model sees them, and the clamped
// drop of each target output is credited to the window's footprint. A level
// ends with the blend of the normalised image and the substrate through each
// target's normalised map, which is reported and, for the last level, returned.
#include "attribution.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumvex::keras_attribution {

namespace {

// Perturbed copies per model call: bounded by the number of input values they
// hold, so large images go in smaller batches (two at 512 x 512 x 3, thirteen
// at 224 x 224 x 3), which bounds what the model's own activations add.
constexpr long kBatchValueBudget = 1L << 21;
constexpr long kMaxBatch = 32;
// Batches stand in for one call per copy only when the first copies of the
// call's first batch, evaluated alone, give target outputs within this
// fraction of the largest drop in that batch (exactly equal when nothing
// drops): a drop is a difference of two outputs, so rounding that is small
// beside the outputs can be large beside the drops, and the maps are sums of
// drops scaled by their range.
constexpr long kBatchProbe = 4;
constexpr double kBatchTolerance = 1e-6;

using Profiles = pt::AxisProfiles<float>;

// The maps of one call, (targets, 1, H, W): the saliency of all levels, the
// credits of the current level, and the product of (1 + credits) over the
// completed levels.
struct Maps {
    HostArray saliency, level, product;
};

// Per-target thresholds (one shared value in "var" mode) from the saliency
// gathered before the level, over each target's height and width.
std::vector<float> thresholds(const Run &run, const HostArray &saliency) {
    nb::object tf = own("tf");
    nb::object s = tf.attr("convert_to_tensor")(saliency.array);
    nb::object axes = nb::make_tuple(-1, -2);
    nb::object thr;
    if (run.mode == ThresholdMode::mean) {
        thr = tf.attr("reduce_mean")(s, "axis"_a = axes);
    } else {
        nb::object lo = tf.attr("reduce_min")(s, "axis"_a = axes), hi = tf.attr("reduce_max")(s, "axis"_a = axes);
        thr = lo + (hi - lo) / nb::int_(2);
        if (run.mode == ThresholdMode::var) thr = -tf.attr("math").attr("reduce_variance")(thr);
    }
    const size_t count = run.mode == ThresholdMode::var ? 1 : static_cast<size_t>(run.classes);
    HostArray h = host_copy(thr, count, "the thresholds");
    return std::vector<float>(h.data, h.data + count);
}

// The footprint profiles of a level's windows along each axis: the window
// masks upsampled by the framework's own resize, one axis at a time (its
// resize methods are separable, so a window's full-size mask is their outer
// product).
std::pair<Profiles, Profiles> level_profiles(const Run &run, long n) {
    nb::object tf = own("tf");
    HostArray masks = host_full(nb::make_tuple(n + 1, n), nb::float_(0.0));
    for (long k = 0; k <= n; ++k) {
        const pt::Window w = pt::window_at(static_cast<int>(k), static_cast<int>(k), static_cast<int>(n));
        std::fill(masks.data + k * n + w.x1, masks.data + k * n + w.x2, 1.0f);
    }
    nb::object resize = tf.attr("image").attr("resize");
    nb::object rows = resize(tf.attr("reshape")(masks.array, nb::make_tuple(n + 1, n, 1, 1)),
                             nb::make_tuple(run.height(), 1), "method"_a = run.interp_mode);
    nb::object cols = resize(tf.attr("reshape")(masks.array, nb::make_tuple(n + 1, 1, n, 1)),
                             nb::make_tuple(1, run.width()), "method"_a = run.interp_mode);
    HostArray ys = host_copy(rows, static_cast<size_t>((n + 1) * run.height()), "the resized window rows");
    HostArray xs = host_copy(cols, static_cast<size_t>((n + 1) * run.width()), "the resized window columns");
    return {pt::window_profiles(ys.data, static_cast<int>(n), static_cast<int>(run.height())),
            pt::window_profiles(xs.data, static_cast<int>(n), static_cast<int>(run.width()))};
}

// Walks the level's windows column by column and keeps those that reach a
// threshold; their class masks follow in `class_masks`, mask_len per window.
std::vector<pt::Window> select(const Run &run, const Maps &maps, const std::pair<Profiles, Profiles> &profiles,
                               long n, std::vector<int32_t> &class_masks) {
    const std::vector<float> threshold = thresholds(run, maps.saliency);
    const long T = run.classes, per_axis = n + 1;
    std::vector<float> scores(static_cast<size_t>(per_axis * per_axis * T));
    with_progress(own, range(-1, n), per_axis, [&](long kx) {
        nb::gil_scoped_release unlocked;
        pt::score_column(maps.saliency.data, static_cast<int>(T), static_cast<int>(run.height()),
                         static_cast<int>(run.width()), profiles.first, profiles.second, static_cast<int>(kx),
                         static_cast<int>(n), scores.data() + static_cast<size_t>(kx * per_axis * T));
    });

    const bool shared = run.mode == ThresholdMode::var;
    std::vector<float> window_scores;
    if (shared) {
        // The spread of a window's target scores, against the spread of the thresholds.
        nb::object tf = own("tf");
        HostArray table = host_full(nb::make_tuple(per_axis * per_axis, T), nb::float_(0.0));
        std::copy(scores.begin(), scores.end(), table.data);
        HostArray spread = host_copy(-tf.attr("math").attr("reduce_variance")(table.array, "axis"_a = 1),
                                     static_cast<size_t>(per_axis * per_axis), "the window spreads");
        window_scores.assign(spread.data, spread.data + spread.size());
    }
    std::vector<pt::Window> windows;
    pt::select_windows(shared ? window_scores.data() : scores.data(), threshold.data(), static_cast<int>(n),
                       shared ? 1 : static_cast<int>(T), !shared, windows, class_masks);
    return windows;
}

// Whether the model gives the first copies of `batch` the same target outputs
// alone as inside the batch (`values`, from the batch). The outputs alone
// replace the batch's for those copies.
bool batch_invariant(Run &run, nb::handle batch, std::vector<float> &values) {
    const size_t T = static_cast<size_t>(run.classes);
    double largest_drop = 0.0, largest_change = 0.0;
    for (size_t i = 0; i < values.size(); ++i)
        largest_drop = std::max(largest_drop, static_cast<double>(run.output[i % T]) - values[i]);
    const long probe = std::min<long>(kBatchProbe, static_cast<long>(values.size() / T));
    bool same = true;
    for (long k = 0; k < probe; ++k) {
        const std::vector<float> alone = run.targets_of(run.model(getitem(batch, nb::slice(k, k + 1))), 1);
        for (size_t t = 0; t < T; ++t) {
            const float inside = values[k * T + t];
            const double change = std::abs(static_cast<double>(alone[t]) - inside);
            same &= change == change || (alone[t] != alone[t] && inside != inside);
            largest_change = std::max(largest_change, change == change ? change : 0.0);
            values[k * T + t] = alone[t];
        }
    }
    return same && largest_change <= kBatchTolerance * largest_drop;
}

// The clamped target drops of the copies of `items` (indices into `windows`),
// items x targets, from one model call, or one per copy for a model whose
// outputs for an image depend on the rest of its batch.
std::vector<float> drops(Run &run, const std::vector<pt::Window> &windows, const std::vector<size_t> &items,
                         long cell_h, long cell_w) {
    const long count = static_cast<long>(items.size());
    HostArray copies = host_full(run.batch_shape(count), nb::none());
    {
        nb::gil_scoped_release unlocked;
        const size_t size = run.layout.size();
        for (long k = 0; k < count; ++k) {
            const pt::Window &w = windows[items[k]];
            pt::perturbed_copy(copies.data + k * size, run.input_host.data, run.substrate_host.data, run.layout,
                               w.y1 * cell_h, w.y2 * cell_h, w.x1 * cell_w, w.x2 * cell_w);
        }
    }
    nb::object batch = own("tf").attr("convert_to_tensor")(copies.array);
    std::vector<float> values = run.targets_of(run.model(batch), count);
    if (count > 1 && !run.batch_checked) {
        run.batch_checked = true;
        if (!batch_invariant(run, batch, values)) {
            run.max_batch = 1;
            const size_t T = static_cast<size_t>(run.classes);
            for (long k = std::min(kBatchProbe, count); k < count; ++k) {
                const std::vector<float> one = run.targets_of(run.model(getitem(batch, nb::slice(k, k + 1))), 1);
                std::copy(one.begin(), one.end(), values.begin() + k * T);
            }
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const float d = run.output[i % run.output.size()] - values[i];
        values[i] = d < 0.0f ? 0.0f : d;
    }
    return values;
}

// The scoring pass of a level: the kept windows from the last back to the
// first, in batches, each credited to its footprint.
void score_pass(Run &run, Maps &maps, const std::pair<Profiles, Profiles> &profiles, long n,
                const std::vector<pt::Window> &windows, const std::vector<int32_t> &class_masks) {
    const long T = run.classes, H = run.height(), W = run.width();
    const bool shared = run.mode == ThresholdMode::var;
    const size_t mask_len = shared ? 1 : static_cast<size_t>(T);
    std::fill(maps.level.data, maps.level.data + maps.level.size(), 0.0f);
    std::vector<size_t> pending;
    auto flush = [&]() {
        const std::vector<float> drop = drops(run, windows, pending, H / n, W / n);
        nb::gil_scoped_release unlocked;
        for (size_t k = 0; k < pending.size(); ++k)
            pt::credit_window(maps.saliency.data, maps.level.data, static_cast<int>(T), static_cast<int>(H),
                              static_cast<int>(W), profiles.first, profiles.second, windows[pending[k]],
                              drop.data() + k * T, class_masks.data() + pending[k] * mask_len, shared);
        pending.clear();
    };
    const long count = static_cast<long>(windows.size());
    with_progress(own, range(0, count), count, [&](long k) {
        pending.push_back(static_cast<size_t>(count - 1 - k));
        if (static_cast<long>(pending.size()) >= run.max_batch || k == count - 1) flush();
    });
}

// The maps of the completed levels blended with the image, and the model's
// outputs on the blends, in the caller's layout.
LevelValues blend(Run &run, const HostArray &product, nb::handle step) {
    nb::object tf = own("tf");
    nb::object normalise_each = own("normalise_each");
    nb::object n_saliency = normalise_each(tf.attr("convert_to_tensor")(product.array));
    if (run.layout.channels_last) n_saliency = tf.attr("transpose")(n_saliency, nb::make_tuple(0, 2, 3, 1));
    const int channel_axis = run.layout.channels_last ? 3 : 1;
    LevelValues v;
    v.n_input = tf.attr("tile")(normalise_each(run.input), nb::make_tuple(run.classes, 1, 1, 1));
    v.input_a = tf.attr("concat")(nb::make_tuple(v.n_input, n_saliency), "axis"_a = channel_axis);
    v.input_c = v.n_input * n_saliency + run.substrate * (nb::int_(1) - n_saliency);
    v.logits = run.model(v.input_c);
    v.probs = tf.attr("nn").attr("softmax")(v.logits, "axis"_a = -1);
    v.step = nb::borrow(step);
    return v;
}

// One call's maps and level passes, for the shared level loop.
class Levels {
public:
    explicit Levels(Run &run) : run_(run) {
        nb::object shape = nb::make_tuple(run.classes, 1, run.height(), run.width());
        maps_ = Maps{host_full(shape, nb::float_(0.0)), host_full(shape, nb::float_(0.0)),
                     host_full(shape, nb::float_(1.0))};
    }

    // One level of n cells per side; false when no window reaches a threshold.
    bool perturb(long n) {
        const std::pair<Profiles, Profiles> profiles = level_profiles(run_, n);
        std::vector<int32_t> class_masks;
        const std::vector<pt::Window> windows = select(run_, maps_, profiles, n, class_masks);
        if (windows.empty()) return false;
        score_pass(run_, maps_, profiles, n, windows, class_masks);
        nb::gil_scoped_release unlocked;
        pt::fold_level(maps_.product.data, maps_.level.data, maps_.product.size());
        return true;
    }

    LevelValues blend(nb::handle step) { return keras_attribution::blend(run_, maps_.product, step); }
    // Host copies, for the caller and the run logger alike, never shared between them.
    static nb::object result(nb::handle x) { return host(x); }
    static nb::object host(nb::handle x) { return own("np").attr("array")(x); }

private:
    Run &run_;
    Maps maps_;
};

}  // namespace

nb::object run_levels(Run &run, nb::handle config, nb::handle logger, long num_cells, long max_depth) {
    // The host kernels index with C ints: sizes past that are refused before any work.
    kernel_extent(run.classes, "the number of targets");
    kernel_extent(run.height(), "the image height");
    kernel_extent(run.width(), "the image width");
    Levels levels(run);
    const long values_per_copy = std::max<long>(1, static_cast<long>(run.layout.size()));
    run.max_batch = std::clamp(kBatchValueBudget / values_per_copy, 1L, kMaxBatch);
    return level_loop(levels, config, logger, num_cells, max_depth);
}

}  // namespace lumvex::keras_attribution
