// lumvex.vision.keras_attribution: host copies and the model's outputs read
// back from them.
#include "attribution.hpp"

#include <string>

namespace lumvex::keras_attribution {

HostArray host_copy(nb::handle x, const char *what) {
    nb::object np = own("np");
    return copy_out<float>(np.attr("array")(x, "dtype"_a = np.attr("float32"), "order"_a = "C"), what);
}

HostArray host_copy(nb::handle x, size_t count, const char *what) {
    nb::object np = own("np");
    return copy_out<float>(np.attr("array")(x, "dtype"_a = np.attr("float32"), "order"_a = "C"), count, what);
}

std::vector<size_t> Run::batch_shape(long count) const {
    const size_t n = static_cast<size_t>(count), C = static_cast<size_t>(layout.channels),
                 H = static_cast<size_t>(layout.height), W = static_cast<size_t>(layout.width);
    if (layout.channels_last) return {n, H, W, C};
    return {n, C, H, W};
}

HostArray Run::outputs_of(nb::handle logits, long rows) const {
    HostArray h = host_copy(logits, "the model's outputs");
    check_output_rows(h.shape, static_cast<size_t>(rows));
    return h;
}

std::vector<float> Run::targets(const HostArray &outputs) const {
    const size_t rows = outputs.shape[0], K = outputs.shape[1];
    for (Py_ssize_t column : class_ix)
        if (static_cast<size_t>(column) >= K)
            raise(PyExc_ValueError, "target class " + std::to_string(column) + " is outside the model's " +
                                        std::to_string(K) + " outputs");
    std::vector<float> out;
    out.reserve(rows * class_ix.size());
    for (size_t r = 0; r < rows; ++r)
        for (Py_ssize_t column : class_ix) out.push_back(outputs.values[r * K + static_cast<size_t>(column)]);
    return out;
}

}  // namespace lumvex::keras_attribution
