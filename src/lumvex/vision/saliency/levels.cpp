// lumvex.vision.saliency: the level loop.
//
// At every level the grid doubles; each window is scored against the saliency
// gathered so far, the windows that reach a class's threshold are perturbed
// (last selected first), their clamped drops credited to their footprints, and
// the level's credits folded into the product of (1 + credits) over the levels,
// which is what the logged maps show.
#include "windows.hpp"

#include <algorithm>

namespace lumvex::vision::saliency {

namespace {

// The windows a level keeps and, per window, which classes reached their
// threshold (mask_len values each: one per class, or one for all).
struct Selection {
    std::vector<Window> windows;
    std::vector<int> class_masks;
    Py_ssize_t mask_len = 0;
};

template <typename T>
class Levels {
public:
    explicit Levels(Run &run)
        : run_(run), C_(run.classes), H_(run.H), W_(run.W), shape_(nb::make_tuple(C_, H_, W_)),
          sal_(filled("zeros"), run.host_dtype, {C_, H_, W_}, "the running saliency"),
          level_(filled("zeros"), run.host_dtype, {C_, H_, W_}, "the level's credits"),
          product_(filled("ones"), run.host_dtype, {C_, H_, W_}, "the product of the levels") {}

    nb::object run(nb::handle config, nb::handle logger, Py_ssize_t num_cells, Py_ssize_t max_depth,
                   ThresholdMode mode) {
        std::optional<LevelValues> last;
        for (Py_ssize_t depth = 1; depth <= max_depth; ++depth) {
            const Py_ssize_t n = num_cells *= 2;
            std::vector<T> threshold = thresholds(mode);
            AxisProfiles<T> ys = profile(n, H_, true), xs = profile(n, W_, false);
            Selection chosen = select(n, ys, xs, mode, threshold);
            if (chosen.windows.empty()) break;
            perturb(chosen, n, ys, xs, mode == ThresholdMode::var);
            fold();
            nb::object step = nb::int_(nb::float_(static_cast<double>(depth) / static_cast<double>(max_depth)) *
                                       config.attr("max_steps"));
            last = blend(run_, product_.tensor(), step);
            if (depth != max_depth) log_level(logger, *last, false);
        }
        // No completed level: the maps are all zero and the blend is the substrate.
        if (!last) last = blend(run_, product_.tensor(), nb::int_(0));
        log_level(logger, *last, true);
        return nb::make_tuple(last->input_c.attr("detach")(), last->logits.attr("detach")(), nb::borrow(logger));
    }

private:
    nb::object filled(const char *how) const { return run_.torch.attr(how)(shape_, "dtype"_a = run_.host_dtype); }

    // Thresholds from the saliency gathered before this level: one per class,
    // or in mode "var" one for all.
    std::vector<T> thresholds(ThresholdMode mode) const {
        nb::object sal4 = sal_.tensor().attr("reshape")(C_, 1, H_, W_);
        nb::object dims = nb::make_tuple(2, 3);
        nb::object thr;
        if (mode == ThresholdMode::mean) {
            thr = sal4.attr("mean")("dim"_a = dims);
        } else {
            nb::object lo = sal4.attr("amin")("dim"_a = dims), hi = sal4.attr("amax")("dim"_a = dims);
            thr = lo + (hi - lo) / nb::int_(2);
            if (mode == ThresholdMode::var) thr = -run_.torch.attr("var")(thr);
        }
        Py_ssize_t count = mode == ThresholdMode::var ? 1 : C_;
        HostArray<T> values(thr.attr("reshape")(-1), run_.host_dtype, {count}, "the level's thresholds");
        return std::vector<T>(values.data(), values.data() + values.size());
    }

    // The footprint profiles along the rows (len H) or the columns (len W):
    // the library's corner-aligned upsampling of each of the n cells.
    AxisProfiles<T> profile(Py_ssize_t n, Py_ssize_t len, bool rows) const {
        nb::object eye = run_.torch.attr("eye")(n, "dtype"_a = run_.host_dtype);
        nb::object cells = rows ? eye.attr("reshape")(1, n, n, 1) : eye.attr("reshape")(1, n, 1, n);
        nb::object size = rows ? nb::make_tuple(len, 1) : nb::make_tuple(1, len);
        nb::object up = run_.torch.attr("nn").attr("functional").attr("interpolate")(
            cells, "size"_a = size, "mode"_a = run_.interp_mode, "align_corners"_a = true);
        HostArray<T> basis(up.attr("reshape")(n, len), run_.host_dtype, {n, len}, "the upsampled cells");
        return make_profiles(basis, n, len);
    }

    // Scores every window, column by column (x outer, y inner), and keeps those
    // where at least one class reaches its threshold.
    Selection select(Py_ssize_t n, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs, ThresholdMode mode,
                     const std::vector<T> &threshold) const {
        const Py_ssize_t per_axis = n + 1, windows = per_axis * per_axis;
        HostArray<T> scores(run_.torch.attr("empty")(nb::make_tuple(windows, C_), "dtype"_a = run_.host_dtype),
                            run_.host_dtype, {windows, C_}, "the window scores");
        nb::object columns = import("builtins").attr("range")(-1, n);
        with_progress(columns, per_axis, [&](Py_ssize_t kx) {
            T *out = scores.data() + static_cast<size_t>(kx * per_axis * C_);
            nb::gil_scoped_release unlocked;
            score_column(sal_.data(), C_, H_, W_, ys, xs, kx, n, out);
        });
        if (mode != ThresholdMode::var) return keep(scores.data(), n, C_, false, threshold);
        // Mode "var": one score per window, minus the variance of its class scores.
        HostArray<T> spread(-run_.torch.attr("var")(scores.tensor(), "dim"_a = 1), run_.host_dtype, {windows},
                            "the window score spreads");
        return keep(spread.data(), n, 1, true, threshold);
    }

    static Selection keep(const T *values, Py_ssize_t n, Py_ssize_t mask_len, bool shared,
                          const std::vector<T> &threshold) {
        Selection chosen;
        chosen.mask_len = mask_len;
        std::vector<int> m(static_cast<size_t>(mask_len));
        for (Py_ssize_t kx = 0; kx <= n; ++kx) {
            for (Py_ssize_t ky = 0; ky <= n; ++ky) {
                const T *s = values + static_cast<size_t>(kx * (n + 1) + ky) * mask_len;
                int any = 0;
                for (Py_ssize_t c = 0; c < mask_len; ++c) {
                    T score = s[c];
                    if (!shared && T(0) > score) score = T(0);
                    m[c] = score >= threshold.at(c) ? 1 : 0;
                    any += m[c];
                }
                if (any < 1) continue;
                const Py_ssize_t x = kx - 1, y = ky - 1;
                chosen.windows.push_back(Window{kx, ky, std::max<Py_ssize_t>(0, x), std::min(x + 2, n),
                                                std::max<Py_ssize_t>(0, y), std::min(y + 2, n)});
                chosen.class_masks.insert(chosen.class_masks.end(), m.begin(), m.end());
            }
        }
        return chosen;
    }

    // The perturbation pass, from the last selected window back to the first,
    // a batch of copies per model call; each drop is credited to the running
    // saliency and to this level's credits.
    void perturb(const Selection &chosen, Py_ssize_t n, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs,
                 bool shared) {
        std::fill(level_.data(), level_.data() + level_.size(), T(0));
        const Py_ssize_t cell_h = H_ / n, cell_w = W_ / n;
        const Py_ssize_t count = static_cast<Py_ssize_t>(chosen.windows.size());
        std::vector<size_t> pending;
        auto flush = [&]() {
            HostArray<T> drop(run_.drops(chosen.windows, pending, cell_h, cell_w), run_.host_dtype,
                              {static_cast<Py_ssize_t>(pending.size()), C_}, "the target drops");
            nb::gil_scoped_release unlocked;
            for (size_t k = 0; k < pending.size(); ++k)
                credit_window(sal_.data(), level_.data(), C_, H_, W_, ys, xs, chosen.windows[pending[k]],
                              drop.data() + k * C_, chosen.class_masks.data() + pending[k] * chosen.mask_len,
                              shared);
        };
        nb::object items = import("builtins").attr("range")(count);
        with_progress(items, count, [&](Py_ssize_t k) {
            pending.push_back(static_cast<size_t>(count - 1 - k));
            if (static_cast<Py_ssize_t>(pending.size()) >= run_.max_batch || k == count - 1) {
                flush();
                pending.clear();
            }
        });
    }

    // The level is complete: its credits join the product.
    void fold() {
        nb::gil_scoped_release unlocked;
        T *p = product_.data();
        const T *l = level_.data();
        for (size_t i = 0, total = product_.size(); i < total; ++i) p[i] *= T(1) + l[i];
    }

    Run &run_;
    const Py_ssize_t C_, H_, W_;
    nb::object shape_;
    HostArray<T> sal_, level_, product_;
};

}  // namespace

template <typename T>
nb::object run_levels(Run &run, nb::handle config, nb::handle logger, Py_ssize_t num_cells, Py_ssize_t max_depth,
                      ThresholdMode mode) {
    Levels<T> levels(run);
    return levels.run(config, logger, num_cells, max_depth, mode);
}

template nb::object run_levels<float>(Run &, nb::handle, nb::handle, Py_ssize_t, Py_ssize_t, ThresholdMode);
template nb::object run_levels<double>(Run &, nb::handle, nb::handle, Py_ssize_t, Py_ssize_t, ThresholdMode);

}  // namespace lumvex::vision::saliency
