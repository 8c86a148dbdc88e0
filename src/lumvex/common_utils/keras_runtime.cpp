// lumvex.common_utils.keras_runtime: device choice and seeding for TensorFlow runs.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.common_utils.keras_runtime";

// The imported modules are read from this module's namespace at call time, so a
// caller (or a test) can stand in for any of them.
nb::object own(const char *name) { return attr(kModule, name); }

}  // namespace

NB_MODULE(keras_runtime, m) {
    Module mod(m, kModule);

    m.attr("tf") = import("tensorflow");
    m.attr("np") = import("numpy");
    m.attr("random") = import("random");
    m.attr("os") = import("os");

    // TensorFlow's own device type names: "GPU" when any physical GPU is listed.
    mod.def(mod.function("get_device").no_doc().body([](Call &) -> nb::object {
        nb::object gpus = own("tf").attr("config").attr("list_physical_devices")("GPU");
        return nb::str(nb::len(gpus) > 0 ? "GPU" : "CPU");
    }));

    // The same seed object goes to every generator; TensorFlow's global seed is
    // set last, after the environment variable.
    mod.def(mod.function("set_seed").no_doc().param("seed").body([](Call &c) -> nb::object {
        nb::handle seed = c.at(0);
        own("np").attr("random").attr("seed")(seed);
        own("random").attr("seed")(seed);
        own("os").attr("environ")["PYTHONHASHSEED"] = nb::str(seed);
        own("tf").attr("random").attr("set_seed")(seed);
        return nb::none();
    }));
}
