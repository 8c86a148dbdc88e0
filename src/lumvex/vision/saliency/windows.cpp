// lumvex.vision.saliency: host-side arithmetic over the window footprints.
#include "windows.hpp"

#include <cmath>
#include <limits>

namespace lumvex::vision::saliency {

namespace {

// Writes the extents as Python prints a tuple, so one axis keeps its trailing comma: (3,) but (3,
// 4).
std::string shape_text(const BufferView &v) {
    std::string s = "(";
    for (int a = 0; a < v.ndim(); ++a) s += (a ? ", " : "") + std::to_string(v.shape(a));
    return s + (v.ndim() == 1 ? ",)" : ")");
}

// The same form for the expected shape, so both halves of the constructor's error message read
// alike; a string longer than its opening bracket means an extent has already been written.
std::string shape_text(std::initializer_list<Py_ssize_t> shape) {
    std::string s = "(";
    for (Py_ssize_t d : shape) s += (s.size() > 1 ? ", " : "") + std::to_string(d);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// The buffer-protocol item code expected for T. Only float and double are told apart, which are
// the two types instantiated below.
template <typename T>
constexpr const char *format_of() {
    return sizeof(T) == sizeof(double) ? "d" : "f";
}

// The address of the first item, or null when there is none.
void *first_item(const BufferView &v) {
    // An empty axis has no item 0 to take the address of, so this test comes before any indexing.
    for (int a = 0; a < v.ndim(); ++a)
        if (v.shape(a) == 0) return nullptr;
    switch (v.ndim()) {
    case 1: return v.item({0});
    case 2: return v.item({0, 0});
    case 3: return v.item({0, 0, 0});
    default: raise(PyExc_ValueError, "a host array of 1 to 3 axes was expected");
    }
}

}  // namespace

// Brings the tensor to the host, takes a writable view and sets the data pointer only after rank,
// item type and every extent match.
template <typename T>
HostArray<T>::HostArray(nb::handle tensor, nb::handle dtype, std::initializer_list<Py_ssize_t> shape,
                        const char *what) {
    // These calls return the same storage when the tensor is already on the host, in this dtype
    // and contiguous; writes through data() then reach the caller's tensor as well.
    tensor_ = tensor.attr("detach")().attr("to")("cpu", dtype).attr("contiguous")();
    array_ = tensor_.attr("numpy")();
    view_.acquire(array_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
    bool fits = view_.ndim() == static_cast<int>(shape.size()) && view_.itemsize() == sizeof(T) &&
                std::string(view_.format()) == format_of<T>();
    size_t count = 1;
    int axis = 0;
    for (Py_ssize_t d : shape) {
        // The rank test comes before the extent lookup, so an expected shape longer than the
        // buffer's never asks for an axis that does not exist.
        fits = fits && axis < view_.ndim() && view_.shape(axis) == d;
        count *= static_cast<size_t>(d);
        ++axis;
    }
    if (!fits)
        raise(PyExc_ValueError, std::string(what) + ": expected shape " + shape_text(shape) + " of " +
                                    (sizeof(T) == sizeof(double) ? "float64" : "float32") + ", got shape " +
                                    shape_text(view_) + " of item format '" + view_.format() + "'");
    size_ = count;
    data_ = static_cast<T *>(first_item(view_));
}

// Turns n per-cell rows of length len into n + 1 window rows, each with the range [lo, hi) outside
// which it is zero.
template <typename T>
AxisProfiles<T> make_profiles(const HostArray<T> &basis, Py_ssize_t n, Py_ssize_t len) {
    AxisProfiles<T> p;
    p.len = len;
    p.values.assign(static_cast<size_t>(n + 1) * len, T(0));
    p.lo.assign(n + 1, 0);
    p.hi.assign(n + 1, 0);
    for (Py_ssize_t k = 0; k <= n; ++k) {
        // Window k joins cells k - 1 and k, clipped at the borders: with n = 4, window 0 has cell
        // 0 alone, window 2 has cells 1 and 2, window 4 has cell 3 alone.
        Py_ssize_t c1 = std::max<Py_ssize_t>(0, k - 1), c2 = std::min(k + 1, n);
        T *out = p.values.data() + static_cast<size_t>(k) * len;
        for (Py_ssize_t c = c1; c < c2; ++c) {
            const T *b = basis.data() + static_cast<size_t>(c) * len;
            for (Py_ssize_t i = 0; i < len; ++i) out[i] += b[i];
        }
        // Only zeros at the ends are trimmed; zeros inside the range stay. A row of zeros ends
        // with lo = hi = len, an empty range that the loops below skip.
        Py_ssize_t lo = 0, hi = len;
        while (lo < hi && out[lo] == T(0)) ++lo;
        while (hi > lo && out[hi - 1] == T(0)) --hi;
        p.lo[k] = lo;
        p.hi[k] = hi;
    }
    return p;
}

// For each window in column kx and each class, takes the maximum of footprint times saliency,
// visiting only the pixels inside the trimmed ranges. Results are laid out window by window,
// classes adjacent.
template <typename T>
void score_column(const T *sal, Py_ssize_t classes, Py_ssize_t H, Py_ssize_t W, const AxisProfiles<T> &ys,
                  const AxisProfiles<T> &xs, Py_ssize_t kx, Py_ssize_t n, T *out) {
    const T *rx = xs.row(kx);
    const Py_ssize_t x0 = xs.lo[kx], x1 = xs.hi[kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (Py_ssize_t ky = 0; ky <= n; ++ky) {
        const T *ry = ys.row(ky);
        const Py_ssize_t y0 = ys.lo[ky], y1 = ys.hi[ky];
        const bool covers_all = y0 == 0 && y1 == H && x0 == 0 && x1 == W;
        for (Py_ssize_t c = 0; c < classes; ++c) {
            const T *s = sal + c * plane;
            T m = -std::numeric_limits<T>::infinity();
            bool nan = false;
            for (Py_ssize_t i = y0; i < y1; ++i) {
                const T r = ry[i];
                const T *srow = s + static_cast<size_t>(i) * W;
                for (Py_ssize_t j = x0; j < x1; ++j) {
                    const T v = (r * rx[j]) * srow[j];
                    m = v > m ? v : m;
                    // A NaN fails the comparison above and would vanish from the maximum, so it is
                    // remembered separately and returned as the score.
                    nan |= v != v;
                }
            }
            // Skipped pixels have a zero footprint and count as 0 in the maximum: a best inner
            // value of -0.2 becomes 0, unless the window reaches every pixel and nothing was
            // skipped.
            if (!covers_all && T(0) > m) m = T(0);
            out[static_cast<size_t>(ky) * classes + c] = nan ? std::numeric_limits<T>::quiet_NaN() : m;
        }
    }
}

// Adds each selected class's drop, weighted by the window's footprint, to both the running
// saliency and the level's own map.
template <typename T>
void credit_window(T *sal, T *level, Py_ssize_t classes, Py_ssize_t H, Py_ssize_t W, const AxisProfiles<T> &ys,
                   const AxisProfiles<T> &xs, const Window &w, const T *drop, const int *class_mask,
                   bool shared_mask) {
    const T *ry = ys.row(w.ky), *rx = xs.row(w.kx);
    const Py_ssize_t y0 = ys.lo[w.ky], y1 = ys.hi[w.ky], x0 = xs.lo[w.kx], x1 = xs.hi[w.kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (Py_ssize_t c = 0; c < classes; ++c) {
        // With a shared mask, entry 0 decides for all classes; otherwise each class has its own
        // entry.
        if (class_mask[shared_mask ? 0 : c] == 0) continue;
        const T d = drop[c];
        if (d == T(0)) continue;
        for (Py_ssize_t i = y0; i < y1; ++i) {
            const size_t off = c * plane + static_cast<size_t>(i) * W;
            T *srow = sal + off, *lrow = level + off;
            const T r = ry[i];
            for (Py_ssize_t j = x0; j < x1; ++j) {
                // The magnitude is used because some interpolation modes, such as bicubic, give
                // negative weights; a positive drop therefore never lowers a map. Scoring above
                // keeps the sign.
                const T v = d * std::abs(r * rx[j]);
                srow[j] += v;
                lrow[j] += v;
            }
        }
    }
}

#define LUMVEX_WINDOWS(T)                                                                                       \
    template class HostArray<T>;                                                                                \
    template AxisProfiles<T> make_profiles(const HostArray<T> &, Py_ssize_t, Py_ssize_t);                       \
    template void score_column(const T *, Py_ssize_t, Py_ssize_t, Py_ssize_t, const AxisProfiles<T> &,          \
                               const AxisProfiles<T> &, Py_ssize_t, Py_ssize_t, T *);                           \
    template void credit_window(T *, T *, Py_ssize_t, Py_ssize_t, Py_ssize_t, const AxisProfiles<T> &,          \
                                const AxisProfiles<T> &, const Window &, const T *, const int *, bool);
LUMVEX_WINDOWS(float)
LUMVEX_WINDOWS(double)
#undef LUMVEX_WINDOWS

}  // namespace lumvex::vision::saliency
