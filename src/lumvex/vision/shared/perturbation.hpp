// Host-side kernels of hierarchical perturbation, shared by the saliency
// routines of both frameworks.
//
// A level covers the image with n x n cells and (n + 1) x (n + 1) overlapping
// windows: window (kx, ky), for kx, ky = 0 .. n, starts at cell (kx - 1, ky - 1)
// and covers up to 2 x 2 cells inside the grid. The frameworks upsample a
// window's cell mask to the image size with separable filters, so a window's
// footprint is the outer product of two one-dimensional profiles; the kernels
// here work over the nonzero part of those profiles (the window's support) on
// plain host arrays of maps laid out as (classes, H, W). The kernels index
// with C ints (callers convert with kernel_int, host.hpp); an image's layout
// and the rows and columns of a perturbed block are Indexes.
#pragma once

#include "host.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumvex::vision::perturbation {

// The footprint profiles of one level's windows along one axis, and the range
// [lo, hi) of pixels where each is not zero.
template <typename T>
struct AxisProfiles {
    int len = 0;
    std::vector<T> values;  // (n + 1) x len
    std::vector<int> lo, hi;
    const T *row(int k) const { return values.data() + static_cast<size_t>(k) * len; }
};

// Profiles given window by window: `values` holds n + 1 rows of `len` values,
// the upsampled cell mask of each window along the axis.
template <typename T>
AxisProfiles<T> window_profiles(const T *values, int n, int len);

// Profiles summed from the upsampled basis vector of each of the n cells
// (`basis`, n rows of `len` values): window k sums cells k - 1 and k.
template <typename T>
AxisProfiles<T> cell_profiles(const T *basis, int n, int len);

// One window of a level: its profile indices and the cells it covers,
// columns x1 .. x2 - 1 and rows y1 .. y2 - 1.
struct Window {
    int kx, ky;
    int x1, x2, y1, y2;
};

// The window whose profile indices are (kx, ky) on a grid of n cells per side.
Window window_at(int kx, int ky, int n);

// Window scores of one grid column kx: per window ky = 0 .. n and class, the
// maximum over all pixels of footprint x saliency, pixels outside the support
// counting as 0; NaN when a product under the support is NaN.
// out: (n + 1) x classes.
template <typename T>
void score_column(const T *sal, int classes, int H, int W, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs, int kx,
                  int n, T *out);

// Selects the windows of a level, walking columns (kx) outer and rows (ky)
// inner. `scores` holds mask_len values per window in that order; a window's
// class mask is score >= threshold per entry (after clamping the score at 0
// when `rectify`), and the window is kept when any entry passes. Kept windows
// and their masks are appended in walk order.
template <typename T>
void select_windows(const T *scores, const T *threshold, int n, int mask_len, bool rectify,
                    std::vector<Window> &windows, std::vector<int32_t> &class_masks);

// Adds one window's credit, drop x |footprint|, to the running saliency and to
// the credits of the current level, for every class its mask admits (entry 0
// for all classes when `shared_mask`). Only the window's support is touched.
template <typename T>
void credit_window(T *sal, T *level, int classes, int H, int W, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs,
                   const Window &w, const T *drop, const int32_t *class_mask, bool shared_mask);

// product[i] *= 1 + level[i]: folds a completed level into the product of the
// level maps.
template <typename T>
void fold_level(T *product, const T *level, size_t count);

// The layout of one image in host memory: (C, H, W).
struct ImageLayout {
    Index channels = 0, height = 0, width = 0;
    // The values of one image.
    Index size() const { return channels * height * width; }
};

// Writes into `out` a copy of `image` whose pixel block of rows r0 .. r1 - 1 and
// columns c0 .. c1 - 1, in every channel, holds the values of `substrate`. The
// block must lie inside the image.
template <typename T>
void perturbed_copy(T *out, const T *image, const T *substrate, const ImageLayout &layout, Index r0, Index r1, Index c0,
                    Index c1);

}  // namespace lumvex::vision::perturbation
