// What the runtime modules of both frameworks (lumvex.common_utils.torch_runtime
// and lumvex.common_utils.keras_runtime) share: the modules they bind and the
// functions they register.
#pragma once

#include "native.hpp"

namespace lumvex::common_utils::runtime_base {

namespace nb = nanobind;
using namespace lumvex::native;

// The one parameter of set_seed.
struct SeedArgs {
    nb::object seed;
};

// Binds the framework module under `alias`, then numpy, random and os (read
// at call time, so a caller can stand in for any of them), and registers
// get_device() and set_seed(seed).
inline void define_runtime(nb::module_ m, const char *module_name, const char *alias, const char *framework,
                           nb::object (*get_device)(NoArgs &), const char *get_device_doc,
                           nb::object (*set_seed)(SeedArgs &), const char *set_seed_doc) {
    Module mod(m, module_name);
    m.attr(alias) = import(framework);
    m.attr("np") = import("numpy");
    m.attr("random") = import("random");
    m.attr("os") = import("os");
    define(mod, {
                    def("get_device", get_device_doc, {}, get_device),
                    def("set_seed", set_seed_doc, {{"seed", &SeedArgs::seed}}, set_seed),
                });
}

}  // namespace lumvex::common_utils::runtime_base
