// lumvex.vision.saliency: host copies of torch tensors.
//
// The level loop keeps its maps, scores and drops in memory of its own and
// hands torch copies of them (shared/host.hpp): a tensor's storage can be
// resized from Python code, which would leave a pointer into it dangling.
#include "saliency.hpp"

namespace lumvex::vision::saliency {

template <typename T>
HostArray<T> host_values(const Run &run, nb::handle tensor, Index count, const char *what) {
    nb::object host = tensor.attr("detach")().attr("to")("cpu", run.host_dtype).attr("contiguous")();
    return copy_out<T>(host.attr("numpy")(), count, what);
}

template <typename T>
nb::object host_tensor(const Run &run, const HostArray<T> &array) {
    return run.torch.attr("from_numpy")(lend_copy(array));
}

nb::object to_numpy(nb::handle t) { return t.attr("detach")().attr("to")("cpu", "copy"_a = true).attr("numpy")(); }

template HostArray<float> host_values<float>(const Run &, nb::handle, Index, const char *);
template HostArray<double> host_values<double>(const Run &, nb::handle, Index, const char *);
template nb::object host_tensor<float>(const Run &, const HostArray<float> &);
template nb::object host_tensor<double>(const Run &, const HostArray<double> &);

}  // namespace lumvex::vision::saliency
