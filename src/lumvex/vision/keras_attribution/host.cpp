// lumvex.vision.keras_attribution: host copies of tensors and arrays.
//
// The level loop keeps its maps, scores, drops and the image it perturbs in
// memory of its own and hands the framework copies of them
// (shared/host.hpp): an array handed to Python code can be resized in place,
// which would leave a pointer into it dangling.
#include "keras_attribution.hpp"

namespace lumvex::vision::keras_attribution {

HostArray<float> host_copy(nb::handle x, const char *what) {
    nb::object np = own("np");
    return copy_out<float>(np.attr("array")(x, "dtype"_a = np.attr("float32"), "order"_a = "C"), what);
}

HostArray<float> host_copy(nb::handle x, Index count, const char *what) {
    nb::object np = own("np");
    return copy_out<float>(np.attr("array")(x, "dtype"_a = np.attr("float32"), "order"_a = "C"), count, what);
}

}  // namespace lumvex::vision::keras_attribution
