// The integer and the host array of the vision modules (both frameworks'
// twins: saliency and keras_attribution, generation and keras_synthesis, ...).
//
// Index. Every extent, count and position a vision module keeps in C++ (image
// sides and channels, targets and items, windows, batch lengths, levels) is an
// Index: the interpreter's own size type, the one `len`, a shape's entries and
// the native layer's conversions (to_ssize, to_size, extent, length) give and
// nanobind takes back (nb::int_, nb::slice, a tuple's index). It is signed, so
// differences and countdowns need no care, and wide enough for any array that
// fits in memory. An unsigned size appears only where a standard container or
// a buffer asks for one, at that very call. The host kernels of
// perturbation.hpp index with C ints; kernel_int() converts an Index for them
// and refuses one past INT_MAX, so a C int exists only behind that check.
//
// HostArray<T>. Values that native code reads and writes over a stretch of
// work live in memory native code owns, never in a Python object's buffer:
// Python code runs between two uses of them (the model, the progress bar, the
// run logger, the module's replaceable bindings), and an array whose memory
// Python can reallocate (a numpy array that owns its data can be resized in
// place, a torch tensor's storage grown) would leave native code with a
// dangling pointer. So values come in by copy_out (copied at once from a
// C-contiguous host array, the framework's own host copy of a tensor), go out
// by lend (a numpy array over the values themselves, which it keeps alive and
// which cannot be resized in place) or lend_copy (the same over a copy), and
// what Python gives back is copied out before Python runs again.
//
// Both live in lumvex::vision::host, and are named in lumvex::vision too, so
// that every vision module reads them as Index and HostArray.
#pragma once

#include "native.hpp"

#include <nanobind/ndarray.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumvex::vision::host {

namespace nb = nanobind;

using Index = std::ptrdiff_t;
static_assert(std::is_same_v<Index, Py_ssize_t>, "an Index is the interpreter's own size type");

// An Index for the host kernels, which index with C ints: a value past that is
// refused with OverflowError naming `what`.
inline int kernel_int(Index value, const char *what) {
    if (value > INT_MAX)
        native::raise(PyExc_OverflowError, std::string(what) + " of " + std::to_string(value) +
                                               " is too large (at most " + std::to_string(INT_MAX) + ")");
    return static_cast<int>(value);
}

// Values in native memory, C order, with their shape.
template <typename T>
struct HostArray {
    std::vector<Index> shape;
    std::vector<T> values;

    HostArray() = default;
    // An array of `shape` with every value `fill`.
    HostArray(std::vector<Index> shape_, T fill) : shape(std::move(shape_)), values(count(shape), fill) {}

    Index size() const { return static_cast<Index>(values.size()); }
    T *data() { return values.data(); }
    const T *data() const { return values.data(); }

    // How many values an array of `shape` holds.
    static size_t count(const std::vector<Index> &shape) {
        size_t n = 1;
        for (Index length : shape) n *= static_cast<size_t>(length);
        return n;
    }
};

template <typename T>
constexpr const char *dtype_name() {
    return sizeof(T) == sizeof(double) ? "float64" : "float32";
}

// The values of a C-contiguous host array of T (what the frameworks' host
// copies are), copied at once; TypeError naming `what` for anything else.
template <typename T>
HostArray<T> copy_out(nb::handle array, const char *what) {
    nb::ndarray<T, nb::c_contig, nb::device::cpu, nb::ro> view;
    if (!nb::try_cast(array, view, false))
        native::raise(PyExc_TypeError, std::string(what) + ": expected a C-contiguous " + dtype_name<T>() +
                                           " host array, got " + native::type_name(array));
    HostArray<T> h;
    for (size_t axis = 0; axis < view.ndim(); ++axis) h.shape.push_back(static_cast<Index>(view.shape(axis)));
    h.values.assign(view.data(), view.data() + view.size());
    return h;
}

// The same, refused with ValueError naming `what` unless it holds `count`
// values: what native code reads from it is bounded by that count.
template <typename T>
HostArray<T> copy_out(nb::handle array, Index count, const char *what) {
    HostArray<T> h = copy_out<T>(array, what);
    if (h.size() != count)
        native::raise(PyExc_ValueError, std::string(what) + " must hold " + std::to_string(count) +
                                            " values; got shape " + native::shape_text(h.shape));
    return h;
}

// A numpy array over the values of `array`, which it keeps alive for as long
// as anything holds it. It does not own its data, so it cannot be resized in
// place.
template <typename T>
nb::object lend(HostArray<T> &&array) {
    const std::vector<size_t> shape(array.shape.begin(), array.shape.end());
    auto owned = std::make_unique<std::vector<T>>(std::move(array.values));
    T *data = owned->data();
    nb::capsule owner(owned.get(), [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    owned.release();
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.data(), owner).cast();
}

// A lent copy of `array`.
template <typename T>
nb::object lend_copy(const HostArray<T> &array) {
    return lend(HostArray<T>(array));
}

}  // namespace lumvex::vision::host

namespace lumvex::vision {

using host::copy_out;
using host::dtype_name;
using host::HostArray;
using host::Index;
using host::kernel_int;
using host::lend;
using host::lend_copy;

}  // namespace lumvex::vision
