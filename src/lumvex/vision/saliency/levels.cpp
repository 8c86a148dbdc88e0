// lumvex.vision.saliency: the level loop.
//
// At every level the grid doubles; each window is scored against the saliency
// gathered so far, the windows that reach a class's threshold are perturbed
// (last selected first), their clamped drops credited to their footprints, and
// the level's credits folded into the product of (1 + credits) over the levels,
// which is what the logged maps show.
#include "saliency.hpp"

#include <algorithm>

namespace lumvex::vision::saliency {

namespace {

// The windows a level keeps and, per window, which classes reached their
// threshold (mask_len values each: one per class, or one for all).
struct Selection {
    std::vector<pt::Window> windows;
    std::vector<int32_t> class_masks;
    int mask_len = 0;
};

template <typename T>
class Levels {
public:
    Levels(Run &run, ThresholdMode mode)
        : run_(run), mode_(mode), C_(kernel_extent(run.classes, "the number of targets")),
          H_(kernel_extent(run.H, "the image height")), W_(kernel_extent(run.W, "the image width")),
          plane_(static_cast<size_t>(C_) * static_cast<size_t>(H_) * static_cast<size_t>(W_)), sal_(plane_, T(0)),
          level_(plane_, T(0)), product_(plane_, T(1)) {}

    // One level of n cells per side; false when no window reaches a threshold.
    bool perturb(long n) {
        std::vector<T> threshold = thresholds();
        pt::AxisProfiles<T> ys = profile(n, H_, true), xs = profile(n, W_, false);
        Selection chosen = select(static_cast<int>(n), ys, xs, threshold);
        if (chosen.windows.empty()) return false;
        credit(chosen, n, ys, xs);
        nb::gil_scoped_release unlocked;
        pt::fold_level(product_.data(), level_.data(), product_.size());
        return true;
    }

    LevelValues blend(nb::handle step) { return saliency::blend(run_, product_, step); }
    static nb::object result(nb::handle x) { return x.attr("detach")(); }
    static nb::object host(nb::handle x) { return to_numpy(x); }

private:
    // Thresholds from the saliency gathered before this level: one per class,
    // or in mode "var" one for all.
    std::vector<T> thresholds() const {
        const std::vector<size_t> shape{static_cast<size_t>(C_), 1, static_cast<size_t>(H_), static_cast<size_t>(W_)};
        nb::object sal4 = host_tensor(run_, sal_.data(), sal_.size(), shape);
        nb::object dims = nb::make_tuple(2, 3);
        nb::object thr;
        if (mode_ == ThresholdMode::mean) {
            thr = sal4.attr("mean")("dim"_a = dims);
        } else {
            nb::object lo = sal4.attr("amin")("dim"_a = dims), hi = sal4.attr("amax")("dim"_a = dims);
            thr = lo + (hi - lo) / nb::int_(2);
            if (mode_ == ThresholdMode::var) thr = -run_.torch.attr("var")(thr);
        }
        const size_t count = mode_ == ThresholdMode::var ? 1 : static_cast<size_t>(C_);
        return host_values<T>(run_, thr.attr("reshape")(-1), count, "the level's thresholds").values;
    }

    // The footprint profiles along the rows (len H) or the columns (len W):
    // per window, the sum of the library's corner-aligned upsampling of each
    // of its cells.
    pt::AxisProfiles<T> profile(long n, int len, bool rows) const {
        nb::object eye = run_.torch.attr("eye")(n, "dtype"_a = run_.host_dtype);
        nb::object cells = rows ? eye.attr("reshape")(1, n, n, 1) : eye.attr("reshape")(1, n, 1, n);
        nb::object size = rows ? nb::make_tuple(len, 1) : nb::make_tuple(1, len);
        nb::object up = run_.torch.attr("nn").attr("functional").attr("interpolate")(
            cells, "size"_a = size, "mode"_a = run_.interp_mode, "align_corners"_a = true);
        const HostValues<T> basis = host_values<T>(run_, up.attr("reshape")(n, len),
                                                   static_cast<size_t>(n) * static_cast<size_t>(len),
                                                   "the upsampled cells");
        return pt::cell_profiles(basis.data(), static_cast<int>(n), len);
    }

    // Scores every window, column by column (x outer, y inner), and keeps those
    // where at least one class reaches its threshold.
    Selection select(int n, const pt::AxisProfiles<T> &ys, const pt::AxisProfiles<T> &xs,
                     const std::vector<T> &threshold) const {
        const Py_ssize_t per_axis = n + 1, windows = per_axis * per_axis;
        std::vector<T> scores(static_cast<size_t>(windows * C_));
        with_progress(own, range(-1, n), per_axis, [&](long kx) {
            T *out = scores.data() + static_cast<size_t>(kx * per_axis * C_);
            nb::gil_scoped_release unlocked;
            pt::score_column(sal_.data(), C_, H_, W_, ys, xs, static_cast<int>(kx), n, out);
        });
        Selection chosen;
        if (mode_ != ThresholdMode::var) {
            chosen.mask_len = C_;
            pt::select_windows(scores.data(), threshold.data(), n, C_, true, chosen.windows, chosen.class_masks);
            return chosen;
        }
        // Mode "var": one score per window, minus the variance of its class scores.
        nb::object table = host_tensor(run_, scores.data(), scores.size(),
                                       {static_cast<size_t>(windows), static_cast<size_t>(C_)});
        const HostValues<T> spread = host_values<T>(run_, -run_.torch.attr("var")(table, "dim"_a = 1),
                                                    static_cast<size_t>(windows), "the window score spreads");
        chosen.mask_len = 1;
        pt::select_windows(spread.data(), threshold.data(), n, 1, false, chosen.windows, chosen.class_masks);
        return chosen;
    }

    // The perturbation pass, from the last selected window back to the first,
    // a batch of copies per model call; each drop is credited to the running
    // saliency and to this level's credits.
    void credit(const Selection &chosen, long n, const pt::AxisProfiles<T> &ys, const pt::AxisProfiles<T> &xs) {
        std::fill(level_.begin(), level_.end(), T(0));
        const Py_ssize_t cell_h = H_ / n, cell_w = W_ / n;
        const long count = static_cast<long>(chosen.windows.size());
        const bool shared = mode_ == ThresholdMode::var;
        std::vector<size_t> pending;
        auto flush = [&]() {
            const HostValues<T> drop = host_values<T>(run_, run_.drops(chosen.windows, pending, cell_h, cell_w),
                                                      pending.size() * static_cast<size_t>(C_), "the target drops");
            nb::gil_scoped_release unlocked;
            for (size_t k = 0; k < pending.size(); ++k)
                pt::credit_window(sal_.data(), level_.data(), C_, H_, W_, ys, xs, chosen.windows[pending[k]],
                                  drop.data() + k * C_, chosen.class_masks.data() + pending[k] * chosen.mask_len,
                                  shared);
        };
        with_progress(own, range(0, count), count, [&](long k) {
            pending.push_back(static_cast<size_t>(count - 1 - k));
            if (static_cast<Py_ssize_t>(pending.size()) >= run_.max_batch || k == count - 1) {
                flush();
                pending.clear();
            }
        });
    }

    Run &run_;
    const ThresholdMode mode_;
    const int C_, H_, W_;
    const size_t plane_;
    // The running saliency, this level's credits and the product of the
    // levels, (C, H, W) each.
    std::vector<T> sal_, level_, product_;
};

}  // namespace

template <typename T>
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Py_ssize_t num_cells, Py_ssize_t max_depth,
                      ThresholdMode mode) {
    Levels<T> levels(run, mode);
    return level_loop(levels, max_steps, logger, num_cells, max_depth);
}

template nb::object run_levels<float>(Run &, nb::handle, nb::handle, Py_ssize_t, Py_ssize_t, ThresholdMode);
template nb::object run_levels<double>(Run &, nb::handle, nb::handle, Py_ssize_t, Py_ssize_t, ThresholdMode);

}  // namespace lumvex::vision::saliency
