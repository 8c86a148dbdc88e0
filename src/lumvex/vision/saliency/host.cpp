// lumvex.vision.saliency: host copies of torch tensors.
//
// The level loop keeps its maps, scores and drops in memory of its own and
// hands torch copies of them (shared/saliency_base.hpp): a tensor's storage
// can be resized from Python code, which would leave a pointer into it
// dangling.
#include "saliency.hpp"

namespace lumvex::vision::saliency {

template <typename T>
HostValues<T> host_values(const Run &run, nb::handle tensor, size_t count, const char *what) {
    nb::object host = tensor.attr("detach")().attr("to")("cpu", run.host_dtype).attr("contiguous")();
    return copy_out<T>(host.attr("numpy")(), count, what);
}

template <typename T>
nb::object host_tensor(const Run &run, const T *data, size_t count, const std::vector<size_t> &shape) {
    return run.torch.attr("from_numpy")(lend_copy(data, count, shape));
}

template HostValues<float> host_values<float>(const Run &, nb::handle, size_t, const char *);
template HostValues<double> host_values<double>(const Run &, nb::handle, size_t, const char *);
template nb::object host_tensor<float>(const Run &, const float *, size_t, const std::vector<size_t> &);
template nb::object host_tensor<double>(const Run &, const double *, size_t, const std::vector<size_t> &);

}  // namespace lumvex::vision::saliency
