// lumvex.common_utils.torch_runtime: device choice and seeding for PyTorch runs.
//
// The imported modules are read from this module's namespace at call time, so a
// caller (or a test) can stand in for any of them.
#include "shared/runtime_base.hpp"

namespace lumvex::common_utils::torch_runtime {

namespace nb = nanobind;
using namespace lumvex::native;
using runtime_base::SeedArgs;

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
    const auto value = runtime_base::check_seed(a.seed, false);
    own("torch").attr("manual_seed")(a.seed);
    own("torch").attr("cuda").attr("manual_seed")(a.seed);
    own("np").attr("random").attr("seed")(a.seed);
    own("random").attr("seed")(a.seed);
    nb::object cudnn = own("torch").attr("backends").attr("cudnn");
    cudnn.attr("deterministic") = nb::bool_(true);
    cudnn.attr("benchmark") = nb::bool_(false);
    runtime_base::record_hash_seed(own("os"), value);
    return nb::none();
}

const char *const kGetDeviceDoc =
    "The best PyTorch device here: \"cuda\" when CUDA is available, else \"mps\" when Apple's MPS is, else\n"
    "\"cpu\".\n"
    "\n"
    "Returns:\n"
    "    str: The device name.\n";

const char *const kSetSeedDoc =
    "Seeds every random generator a PyTorch run draws from, for repeatable runs.\n"
    "\n"
    "Seeds PyTorch (also every CUDA device), numpy's global generator and Python's random module,\n"
    "puts cuDNN into deterministic, non-benchmarking mode and sets PYTHONHASHSEED in the process\n"
    "environment (which only interpreters started later read) to the seed's digits.\n"
    "\n"
    "Args:\n"
    "    seed (int): The seed, from 0 to 2**32 - 1, the same for every generator.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: when seed is no int in that range (None included: torch takes no None),\n"
    "        before any generator is seeded.\n";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() = "Device choice and seeding for PyTorch runs: get_device and set_seed.";
    runtime_base::define_runtime(m, own.name(), "torch", "torch", get_device, kGetDeviceDoc, set_seed, kSetSeedDoc);
}

}  // namespace lumvex::common_utils::torch_runtime

NB_MODULE(torch_runtime, m) { lumvex::common_utils::torch_runtime::define_module(m); }
