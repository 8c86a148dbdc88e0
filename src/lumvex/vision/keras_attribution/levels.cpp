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

using Profiles = pt::AxisProfiles<float>;

// The maps of one call, (targets, 1, H, W): the saliency of all levels, the
// credits of the current level, and the product of (1 + credits) over the
// completed levels.
struct Maps {
    std::vector<float> saliency, level, product;
};

// Per-target thresholds (one shared value in "var" mode) from the saliency
// gathered before the level, over each target's height and width.
std::vector<float> thresholds(const Run &run, const std::vector<float> &saliency) {
    nb::object tf = own("tf");
    const std::vector<size_t> shape{static_cast<size_t>(run.classes), 1, static_cast<size_t>(run.height()),
                                    static_cast<size_t>(run.width())};
    nb::object s = tf.attr("convert_to_tensor")(lend_copy(saliency.data(), saliency.size(), shape));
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
    return host_copy(thr, count, "the thresholds").values;
}

// The footprint profiles of a level's windows along each axis: the window
// masks upsampled by the framework's own resize, one axis at a time (its
// resize methods are separable, so a window's full-size mask is their outer
// product).
std::pair<Profiles, Profiles> level_profiles(const Run &run, long n) {
    nb::object tf = own("tf");
    std::vector<float> masks(static_cast<size_t>((n + 1) * n), 0.0f);
    for (long k = 0; k <= n; ++k) {
        const pt::Window w = pt::window_at(static_cast<int>(k), static_cast<int>(k), static_cast<int>(n));
        std::fill(masks.data() + k * n + w.x1, masks.data() + k * n + w.x2, 1.0f);
    }
    const size_t windows = static_cast<size_t>(n + 1), cells = static_cast<size_t>(n);
    nb::object resize = tf.attr("image").attr("resize");
    nb::object rows = resize(lend_copy(masks.data(), masks.size(), {windows, cells, 1, 1}),
                             nb::make_tuple(run.height(), 1), "method"_a = run.interp_mode);
    HostArray ys = host_copy(rows, static_cast<size_t>((n + 1) * run.height()), "the resized window rows");
    nb::object cols = resize(lend(std::move(masks), {windows, 1, cells, 1}), nb::make_tuple(1, run.width()),
                             "method"_a = run.interp_mode);
    HostArray xs = host_copy(cols, static_cast<size_t>((n + 1) * run.width()), "the resized window columns");
    return {pt::window_profiles(ys.data(), static_cast<int>(n), static_cast<int>(run.height())),
            pt::window_profiles(xs.data(), static_cast<int>(n), static_cast<int>(run.width()))};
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
        pt::score_column(maps.saliency.data(), static_cast<int>(T), static_cast<int>(run.height()),
                         static_cast<int>(run.width()), profiles.first, profiles.second, static_cast<int>(kx),
                         static_cast<int>(n), scores.data() + static_cast<size_t>(kx * per_axis * T));
    });

    const bool shared = run.mode == ThresholdMode::var;
    std::vector<float> window_scores;
    if (shared) {
        // The spread of a window's target scores, against the spread of the thresholds.
        nb::object tf = own("tf");
        nb::object table = lend_copy(scores.data(), scores.size(),
                                     {static_cast<size_t>(per_axis * per_axis), static_cast<size_t>(T)});
        window_scores = host_copy(-tf.attr("math").attr("reduce_variance")(table, "axis"_a = 1),
                                  static_cast<size_t>(per_axis * per_axis), "the window spreads")
                            .values;
    }
    std::vector<pt::Window> windows;
    pt::select_windows(shared ? window_scores.data() : scores.data(), threshold.data(), static_cast<int>(n),
                       shared ? 1 : static_cast<int>(T), !shared, windows, class_masks);
    return windows;
}

// The outputs of the first copies of `batch`, each evaluated alone.
HostArray probe_alone(Run &run, nb::handle batch, long count) {
    const long probe = std::min<long>(kBatchProbe, count);
    HostArray alone;
    for (long k = 0; k < probe; ++k) {
        HostArray one = run.outputs_of(run.forward(getitem(batch, nb::slice(k, k + 1))), 1);
        if (alone.shape.empty()) alone.shape = {0, one.shape[1]};
        if (one.shape[1] != alone.shape[1])
            raise(PyExc_ValueError, "the model gave " + std::to_string(one.shape[1]) + " outputs for an image after " +
                                        std::to_string(alone.shape[1]));
        alone.values.insert(alone.values.end(), one.values.begin(), one.values.end());
        ++alone.shape[0];
    }
    return alone;
}

// The clamped target drops of the copies of `items` (indices into `windows`),
// items x targets, from one model call, or one per copy for a model whose
// outputs for an image depend on the rest of its batch.
std::vector<float> drops(Run &run, const std::vector<pt::Window> &windows, const std::vector<size_t> &items,
                         long cell_h, long cell_w) {
    const long count = static_cast<long>(items.size());
    const size_t size = run.layout.size();
    std::vector<float> copies(static_cast<size_t>(count) * size);
    {
        nb::gil_scoped_release unlocked;
        for (long k = 0; k < count; ++k) {
            const pt::Window &w = windows[items[k]];
            pt::perturbed_copy(copies.data() + k * size, run.input_host.data(), run.substrate_host.data(),
                               run.layout, w.y1 * cell_h, w.y2 * cell_h, w.x1 * cell_w, w.x2 * cell_w);
        }
    }
    // The copies go over to Python whole: nothing here touches them again.
    nb::object batch = own("tf").attr("convert_to_tensor")(lend(std::move(copies), run.batch_shape(count)));
    const HostArray outputs = run.outputs_of(run.forward(batch), count);
    std::vector<float> values = run.targets(outputs);
    if (count > 1 && !run.batch_checked) {
        run.batch_checked = true;
        const HostArray alone = probe_alone(run, batch, count);
        if (alone.shape[1] != outputs.shape[1] || !same_outputs(alone.data(), outputs.data(), alone.size())) {
            // Every copy alone, those of the probe as they came.
            run.max_batch = 1;
            std::vector<float> one = run.targets(alone);
            for (long k = static_cast<long>(alone.shape[0]); k < count; ++k) {
                const std::vector<float> next =
                    run.targets(run.outputs_of(run.forward(getitem(batch, nb::slice(k, k + 1))), 1));
                one.insert(one.end(), next.begin(), next.end());
            }
            values = std::move(one);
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
    std::fill(maps.level.begin(), maps.level.end(), 0.0f);
    std::vector<size_t> pending;
    auto flush = [&]() {
        const std::vector<float> drop = drops(run, windows, pending, H / n, W / n);
        nb::gil_scoped_release unlocked;
        for (size_t k = 0; k < pending.size(); ++k)
            pt::credit_window(maps.saliency.data(), maps.level.data(), static_cast<int>(T), static_cast<int>(H),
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
LevelValues blend(Run &run, const std::vector<float> &product, nb::handle step) {
    nb::object tf = own("tf");
    nb::object normalise_each = own("normalise_each");
    const std::vector<size_t> shape{static_cast<size_t>(run.classes), 1, static_cast<size_t>(run.height()),
                                    static_cast<size_t>(run.width())};
    nb::object n_saliency =
        normalise_each(tf.attr("convert_to_tensor")(lend_copy(product.data(), product.size(), shape)));
    if (run.layout.channels_last) n_saliency = tf.attr("transpose")(n_saliency, nb::make_tuple(0, 2, 3, 1));
    const int channel_axis = run.layout.channels_last ? 3 : 1;
    LevelValues v;
    v.n_input = tf.attr("tile")(normalise_each(run.input), nb::make_tuple(run.classes, 1, 1, 1));
    v.input_a = tf.attr("concat")(nb::make_tuple(v.n_input, n_saliency), "axis"_a = channel_axis);
    v.input_c = v.n_input * n_saliency + run.substrate * (nb::int_(1) - n_saliency);
    v.logits = run.forward(v.input_c);
    v.probs = tf.attr("nn").attr("softmax")(v.logits, "axis"_a = -1);
    v.step = nb::borrow(step);
    return v;
}

// One call's maps and level passes, for the shared level loop.
class Levels {
public:
    explicit Levels(Run &run) : run_(run) {
        const size_t size = static_cast<size_t>(run.classes) * static_cast<size_t>(run.height()) *
                            static_cast<size_t>(run.width());
        maps_ = Maps{std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f), std::vector<float>(size, 1.0f)};
    }

    // One level of n cells per side; false when no window reaches a threshold.
    bool perturb(long n) {
        const std::pair<Profiles, Profiles> profiles = level_profiles(run_, n);
        std::vector<int32_t> class_masks;
        const std::vector<pt::Window> windows = select(run_, maps_, profiles, n, class_masks);
        if (windows.empty()) return false;
        score_pass(run_, maps_, profiles, n, windows, class_masks);
        nb::gil_scoped_release unlocked;
        pt::fold_level(maps_.product.data(), maps_.level.data(), maps_.product.size());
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

nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, long num_cells, long max_depth) {
    // The host kernels index with C ints: sizes past that are refused before any work.
    kernel_extent(run.classes, "the number of targets");
    kernel_extent(run.height(), "the image height");
    kernel_extent(run.width(), "the image width");
    Levels levels(run);
    const long values_per_copy = std::max<long>(1, static_cast<long>(run.layout.size()));
    run.max_batch = std::clamp(kBatchValueBudget / values_per_copy, 1L, kMaxBatch);
    return level_loop(levels, max_steps, logger, num_cells, max_depth);
}

}  // namespace lumvex::keras_attribution
