// lumvex.vision.saliency: host-side arithmetic over the window footprints.
//
// A window's footprint is the corner-aligned upsampling of its cell mask. Both
// modes the library allows with corner alignment (bilinear, bicubic) are
// separable, so the footprint is the outer product of two 1-D profiles, each a
// sum of the library's own upsampled cell basis vectors. Scores and credits are
// computed over the footprint's support on host arrays, instead of upsampling a
// full-size mask per window.
#pragma once

#include "saliency.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace lumvex::vision::saliency {

// A host tensor of T read and written in place through its numpy view, after
// checking that its buffer has exactly the shape and item type the routine
// expects (ValueError naming both otherwise). The tensor is detached, brought
// to the host in T's dtype and made contiguous first.
template <typename T>
class HostArray {
public:
    HostArray(nb::handle tensor, nb::handle dtype, std::initializer_list<Py_ssize_t> shape, const char *what);
    HostArray(const HostArray &) = delete;
    HostArray &operator=(const HostArray &) = delete;

    // The host tensor (it shares its memory with the array).
    const nb::object &tensor() const { return tensor_; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }

private:
    nb::object tensor_, array_;
    BufferView view_;
    T *data_ = nullptr;
    size_t size_ = 0;
};

// The footprint profiles of one level along one axis: for every window index
// k = 0..n (window start cell k - 1) the sum of the upsampled basis vectors of
// the window's cells, and the range of pixels where it is not zero.
template <typename T>
struct AxisProfiles {
    Py_ssize_t len = 0;
    std::vector<T> values;  // (n + 1) x len
    std::vector<Py_ssize_t> lo, hi;
    const T *row(Py_ssize_t k) const { return values.data() + static_cast<size_t>(k) * len; }
};

// Profiles from the basis (n, len): one upsampled cell per row.
template <typename T>
AxisProfiles<T> make_profiles(const HostArray<T> &basis, Py_ssize_t n, Py_ssize_t len);

// Window scores of one grid column kx: per window and class, the maximum over
// all pixels of footprint x saliency (pixels outside the support count as 0).
// `sal` is (classes, H, W); `out` receives (n + 1) x classes values.
template <typename T>
void score_column(const T *sal, Py_ssize_t classes, Py_ssize_t H, Py_ssize_t W, const AxisProfiles<T> &ys,
                  const AxisProfiles<T> &xs, Py_ssize_t kx, Py_ssize_t n, T *out);

// Adds one window's credit, drop x |footprint|, to the running saliency and to
// the credits of the current level (both (classes, H, W)), for every class its
// class mask admits (one mask value for all classes when `shared_mask`).
template <typename T>
void credit_window(T *sal, T *level, Py_ssize_t classes, Py_ssize_t H, Py_ssize_t W, const AxisProfiles<T> &ys,
                   const AxisProfiles<T> &xs, const Window &w, const T *drop, const int *class_mask,
                   bool shared_mask);

}  // namespace lumvex::vision::saliency
