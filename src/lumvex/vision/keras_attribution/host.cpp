// lumvex.vision.keras_attribution: host arrays and the model's outputs read
// back from them.
#include "attribution.hpp"

#include <string>

namespace lumvex::keras_attribution {

namespace {

// Takes the data and shape of a float32 array made by numpy for this module.
HostArray held(nb::object array) {
    HostArray h;
    if (!nb::try_cast(array, h.exported, false)) raise(PyExc_TypeError, "expected a C-contiguous float32 host array");
    h.array = std::move(array);
    for (size_t axis = 0; axis < h.exported.ndim(); ++axis) h.shape.push_back(h.exported.shape(axis));
    h.data = h.exported.data();
    return h;
}

}  // namespace

size_t HostArray::size() const {
    size_t n = 1;
    for (size_t s : shape) n *= s;
    return n;
}

HostArray host_full(nb::handle shape, nb::handle fill) {
    nb::object np = own("np");
    nb::object dtype = np.attr("float32");
    HostArray h = held(fill.is_none() ? np.attr("empty")(shape, "dtype"_a = dtype)
                                      : np.attr("full")(shape, fill, "dtype"_a = dtype));
    // The module's `np` may be replaced: native code writes the whole shape
    // asked for, so the array made must have it.
    std::vector<size_t> wanted;
    for (nb::handle n : shape) wanted.push_back(static_cast<size_t>(to_size(n, "an array extent")));
    if (h.shape != wanted)
        raise(PyExc_ValueError, "np.empty and np.full must make an array of the shape asked for, " +
                                    shape_text(wanted) + "; got shape " + shape_text(h.shape));
    return h;
}

HostArray host_copy(nb::handle x) {
    nb::object np = own("np");
    return held(np.attr("array")(x, "dtype"_a = np.attr("float32"), "order"_a = "C"));
}

HostArray host_copy(nb::handle x, size_t count, const char *what) {
    HostArray h = host_copy(x);
    if (h.size() != count)
        raise(PyExc_ValueError, std::string(what) + " must hold " + std::to_string(count) + " values; got shape " +
                                    shape_text(h.shape));
    return h;
}

nb::object Run::batch_shape(long count) const {
    if (layout.channels_last) return nb::make_tuple(count, layout.height, layout.width, layout.channels);
    return nb::make_tuple(count, layout.channels, layout.height, layout.width);
}

std::vector<float> Run::targets_of(nb::handle logits, long rows) const {
    HostArray h = host_copy(logits);
    if (h.shape.size() != 2 || h.shape[0] != static_cast<size_t>(rows))
        raise(PyExc_ValueError, "the model must give one row of class outputs per image, (" + std::to_string(rows) +
                                    ", classes) for " + std::to_string(rows) + " image(s); it gave " +
                                    shape_text(h.shape));
    const size_t K = h.shape[1];
    for (Py_ssize_t column : class_ix)
        if (static_cast<size_t>(column) >= K)
            raise(PyExc_ValueError, "target class " + std::to_string(column) + " is outside the model's " +
                                        std::to_string(K) + " outputs");
    std::vector<float> out;
    out.reserve(static_cast<size_t>(rows) * class_ix.size());
    for (long r = 0; r < rows; ++r)
        for (Py_ssize_t column : class_ix) out.push_back(h.data[static_cast<size_t>(r) * K + column]);
    return out;
}

}  // namespace lumvex::keras_attribution
