// Host-side kernels of hierarchical perturbation.
#include "perturbation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace lumvex::vision::perturbation {

namespace {

// Records where each profile row is not zero.
template <typename T>
void find_supports(AxisProfiles<T> &p, int windows) {
    // Zeros are trimmed from the two ends alone, so a zero between nonzero values stays inside the
    // range: the row 0, 0, 0.5, 0, 1, 0 gives lo 2 and hi 5. A row of zeros gives lo = hi = len,
    // an empty range that the loops over a support skip.
    p.lo.assign(windows, 0);
    p.hi.assign(windows, 0);
    for (int k = 0; k < windows; ++k) {
        const T *r = p.row(k);
        int lo = 0, hi = p.len;
        while (lo < hi && r[lo] == T(0)) ++lo;
        while (hi > lo && r[hi - 1] == T(0)) --hi;
        p.lo[k] = lo;
        p.hi[k] = hi;
    }
}

}  // namespace

// The rows are copied, so the result does not refer to the caller's buffer afterwards; that buffer
// must hold (n + 1) * len values.
template <typename T>
AxisProfiles<T> window_profiles(const T *values, int n, int len) {
    AxisProfiles<T> p;
    p.len = len;
    p.values.assign(values, values + static_cast<size_t>(n + 1) * len);
    find_supports(p, n + 1);
    return p;
}

template <typename T>
AxisProfiles<T> cell_profiles(const T *basis, int n, int len) {
    AxisProfiles<T> p;
    p.len = len;
    p.values.assign(static_cast<size_t>(n + 1) * len, T(0));
    for (int k = 0; k <= n; ++k) {
        T *out = p.values.data() + static_cast<size_t>(k) * len;
        // The clamps drop the cells that edge windows would take from outside the grid: with n =
        // 4, window 0 sums cell 0 alone, window 2 cells 1 and 2, window 4 cell 3 alone.
        for (int c = std::max(0, k - 1); c < std::min(k + 1, n); ++c) {
            const T *b = basis + static_cast<size_t>(c) * len;
            for (int i = 0; i < len; ++i) out[i] += b[i];
        }
    }
    find_supports(p, n + 1);
    return p;
}

// With n = 4, index 0 covers cell 0 alone (0 to 1), index 2 cells 1 and 2 (1 to 3), and index 4
// cell 3 alone (3 to 4), the end being exclusive.
Window window_at(int kx, int ky, int n) {
    const int x = kx - 1, y = ky - 1;
    return Window{kx, ky, std::max(0, x), std::min(x + 2, n), std::max(0, y), std::min(y + 2, n)};
}

template <typename T>
void score_column(const T *sal, int classes, int H, int W, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs, int kx,
                  int n, T *out) {
    const T *rx = xs.row(kx);
    const int x0 = xs.lo[kx], x1 = xs.hi[kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (int ky = 0; ky <= n; ++ky) {
        const T *ry = ys.row(ky);
        const int y0 = ys.lo[ky], y1 = ys.hi[ky];
        // The loops below visit the support alone, so the zeros outside it must be accounted for
        // separately, and only if there are such pixels. Products of -0.2 and -0.1 score 0 on a
        // partial support but -0.1 on one that fills the image.
        const bool covers_all = y0 == 0 && y1 == H && x0 == 0 && x1 == W;
        for (int c = 0; c < classes; ++c) {
            const T *s = sal + c * plane;
            T m = -std::numeric_limits<T>::infinity();
            bool nan = false;
            for (int i = y0; i < y1; ++i) {
                const T r = ry[i];
                const T *srow = s + static_cast<size_t>(i) * W;
                for (int j = x0; j < x1; ++j) {
                    const T v = (r * rx[j]) * srow[j];
                    // A comparison with NaN is false, so the maximum passes over NaN; the flag is
                    // what carries it to the score.
                    m = v > m ? v : m;
                    nan |= v != v;
                }
            }
            // This also lifts the starting minus infinity to 0 when the support is empty.
            if (!covers_all && T(0) > m) m = T(0);
            out[static_cast<size_t>(ky) * classes + c] = nan ? std::numeric_limits<T>::quiet_NaN() : m;
        }
    }
}

// Both vectors are appended to and never cleared here. Each kept window adds mask_len mask
// entries, so the masks of windows[i] start at i * mask_len when both start out empty, which is
// how Levels::credit finds them.
template <typename T>
void select_windows(const T *scores, const T *threshold, int n, int mask_len, bool rectify,
                    std::vector<Window> &windows, std::vector<int32_t> &class_masks) {
    std::vector<int32_t> m(mask_len);
    const int per_axis = n + 1;
    for (int kx = 0; kx < per_axis; ++kx) {
        for (int ky = 0; ky < per_axis; ++ky) {
            // With n = 2 and mask_len = 3, window (1, 2) starts at (1 * 3 + 2) * 3 = 15.
            const T *s = scores + (static_cast<size_t>(kx) * per_axis + ky) * mask_len;
            int32_t any = 0;
            for (int c = 0; c < mask_len; ++c) {
                T score = s[c];
                // Mode "var" passes rectify as false: its scores are negated variances, which this
                // clamp would all turn into 0. A NaN score passes through unclamped and then fails
                // the threshold test.
                if (rectify && T(0) > score) score = T(0);
                m[c] = score >= threshold[c] ? 1 : 0;
                any += m[c];
            }
            if (any < 1) continue;
            windows.push_back(window_at(kx, ky, n));
            class_masks.insert(class_masks.end(), m.begin(), m.end());
        }
    }
}

template <typename T>
void credit_window(T *sal, T *level, int classes, int H, int W, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs,
                   const Window &w, const T *drop, const int32_t *class_mask, bool shared_mask) {
    const T *ry = ys.row(w.ky), *rx = xs.row(w.kx);
    const int y0 = ys.lo[w.ky], y1 = ys.hi[w.ky], x0 = xs.lo[w.kx], x1 = xs.hi[w.kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (int c = 0; c < classes; ++c) {
        // A shared mask has a single entry, while drop still holds one value per class.
        if (class_mask[shared_mask ? 0 : c] == 0) continue;
        const T d = drop[c];
        if (d == T(0)) continue;
        for (int i = y0; i < y1; ++i) {
            const size_t off = c * plane + static_cast<size_t>(i) * W;
            T *srow = sal + off, *lrow = level + off;
            const T r = ry[i];
            for (int j = x0; j < x1; ++j) {
                // The absolute value gives the credit the sign of the drop even where the
                // footprint is negative: a drop of 0.5 on a footprint of -0.08 adds 0.04.
                // score_column uses the signed footprint instead.
                const T v = d * std::abs(r * rx[j]);
                srow[j] += v;
                lrow[j] += v;
            }
        }
    }
}

template <typename T>
void fold_level(T *product, const T *level, size_t count) {
    for (size_t i = 0; i < count; ++i) product[i] *= T(1) + level[i];
}

template <typename T>
void perturbed_copy(T *out, const T *image, const T *substrate, const ImageLayout &layout, Index r0, Index r1, Index c0,
                    Index c1) {
    // An image without values (no channels) has nothing to copy, and its
    // buffers may be null, which memcpy must not be given even for 0 bytes.
    if (layout.size() == 0) return;
    // The whole image goes in first and the block is then written over it, so an empty block
    // leaves a plain copy. As memcpy requires, out must not overlap either source.
    std::memcpy(out, image, static_cast<size_t>(layout.size()) * sizeof(T));
    const Index C = layout.channels, W = layout.width;
    if (r0 >= r1 || c0 >= c1) return;
    const size_t plane = static_cast<size_t>(layout.height * W), run = static_cast<size_t>(c1 - c0);
    for (Index ch = 0; ch < C; ++ch) {
        for (Index r = r0; r < r1; ++r) {
            // One offset serves both buffers, so the substrate must have the image's full layout.
            // For 4 x 5 planes, channel 1, row 2 and c0 = 3 give 20 + 13 = 33.
            const size_t off = static_cast<size_t>(ch) * plane + static_cast<size_t>(r * W + c0);
            std::memcpy(out + off, substrate + off, run * sizeof(T));
        }
    }
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. A new kernel needs its own entry, and a new value type its own use
// of the macro.
#define LUMVEX_PERTURBATION_KERNELS(T)                                                                             \
    template AxisProfiles<T> window_profiles<T>(const T *, int, int);                                              \
    template AxisProfiles<T> cell_profiles<T>(const T *, int, int);                                                \
    template void score_column<T>(const T *, int, int, int, const AxisProfiles<T> &, const AxisProfiles<T> &, int, \
                                  int, T *);                                                                       \
    template void select_windows<T>(const T *, const T *, int, int, bool, std::vector<Window> &,                   \
                                    std::vector<int32_t> &);                                                       \
    template void credit_window<T>(T *, T *, int, int, int, const AxisProfiles<T> &, const AxisProfiles<T> &,      \
                                   const Window &, const T *, const int32_t *, bool);                              \
    template void fold_level<T>(T *, const T *, size_t);                                                           \
    template void perturbed_copy<T>(T *, const T *, const T *, const ImageLayout &, Index, Index, Index, Index);

LUMVEX_PERTURBATION_KERNELS(float)
LUMVEX_PERTURBATION_KERNELS(double)

#undef LUMVEX_PERTURBATION_KERNELS

}  // namespace lumvex::vision::perturbation
