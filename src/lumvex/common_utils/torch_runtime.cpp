// lumvex.common_utils.torch_runtime: device choice and seeding for PyTorch runs.
//
// The imported modules are read from this module's namespace at call time, so a
// caller (or a test) can stand in for any of them.
#include "shared/runtime_base.hpp"

namespace nb = nanobind;
using namespace lumvex::native;
using lumvex::common_utils::runtime_base::SeedArgs;

namespace {

const ModuleAttrs own{"lumvex.common_utils.torch_runtime"};

// CUDA first, then Apple's MPS, then the processor; MPS is asked only when
// CUDA is absent.
nb::object get_device(NoArgs &) {
    nb::object torch = own("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) return nb::str("cuda");
    if (truthy(torch.attr("backends").attr("mps").attr("is_available")())) return nb::str("mps");
    return nb::str("cpu");
}

// The same seed object goes to every generator. The CUDA call is made even
// without CUDA (PyTorch queues it until CUDA is initialised), and cuDNN is put
// into deterministic, non-benchmarking mode on every call.
nb::object set_seed(SeedArgs &a) {
    own("torch").attr("manual_seed")(a.seed);
    own("torch").attr("cuda").attr("manual_seed")(a.seed);
    own("np").attr("random").attr("seed")(a.seed);
    own("random").attr("seed")(a.seed);
    nb::object cudnn = own("torch").attr("backends").attr("cudnn");
    cudnn.attr("deterministic") = nb::bool_(true);
    cudnn.attr("benchmark") = nb::bool_(false);
    setitem(own("os").attr("environ"), nb::str("PYTHONHASHSEED"), nb::str(a.seed));
    return nb::none();
}

}  // namespace

NB_MODULE(torch_runtime, m) {
    lumvex::common_utils::runtime_base::define_runtime(m, own.name(), "torch", "torch", get_device, set_seed);
}
