// lumvex.common_utils.keras_runtime: device choice and seeding for TensorFlow runs.
//
// The imported modules are read from this module's namespace at call time, so a
// caller (or a test) can stand in for any of them.
#include "shared/runtime_base.hpp"

namespace lumvex::common_utils::keras_runtime {

namespace nb = nanobind;
using namespace lumvex::native;
using runtime_base::SeedArgs;

namespace {

const ModuleAttrs own{"lumvex.common_utils.keras_runtime"};

// TensorFlow's own device type names: "GPU" when any physical GPU is listed.
nb::object get_device(NoArgs &) {
    nb::object gpus = own("tf").attr("config").attr("list_physical_devices")("GPU");
    return nb::str(length(gpus) > 0 ? "GPU" : "CPU");
}

// The same seed object goes to every generator (None too: each then seeds
// itself afresh); TensorFlow's global seed is set last, after the environment
// variable.
nb::object set_seed(SeedArgs &a) {
    const auto value = runtime_base::check_seed(a.seed, true);
    own("np").attr("random").attr("seed")(a.seed);
    own("random").attr("seed")(a.seed);
    runtime_base::record_hash_seed(own("os"), value);
    own("tf").attr("random").attr("set_seed")(a.seed);
    return nb::none();
}

const char *const kGetDeviceDoc =
    "The TensorFlow device type to run on: \"GPU\" when TensorFlow lists a physical GPU, else \"CPU\".\n"
    "\n"
    "Returns:\n"
    "    str: The device type.\n";

const char *const kSetSeedDoc =
    "Seeds every random generator a TensorFlow run draws from, for repeatable runs.\n"
    "\n"
    "Seeds numpy's global generator and Python's random module, sets PYTHONHASHSEED in the process\n"
    "environment (which only interpreters started later read) to the seed's digits, and sets\n"
    "TensorFlow's global seed.\n"
    "\n"
    "Args:\n"
    "    seed (int or None): The seed, from 0 to 2**32 - 1, the same for every generator. None seeds\n"
    "        every generator afresh from the system's entropy and sets PYTHONHASHSEED to \"random\",\n"
    "        so that interpreters started later draw their hash seed afresh too.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: when seed is neither such an int nor None, before any generator is seeded.\n";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() = "Device choice and seeding for TensorFlow runs: get_device and set_seed.";
    runtime_base::define_runtime(m, own.name(), "tf", "tensorflow", get_device, kGetDeviceDoc, set_seed, kSetSeedDoc);
}

}  // namespace lumvex::common_utils::keras_runtime

NB_MODULE(keras_runtime, m) { lumvex::common_utils::keras_runtime::define_module(m); }
