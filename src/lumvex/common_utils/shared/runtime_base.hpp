// What the runtime modules of both frameworks (lumvex.common_utils.torch_runtime
// and lumvex.common_utils.keras_runtime) share: the modules they bind and the
// functions they register.
#pragma once

#include "native.hpp"

#include <optional>
#include <string>

namespace lumvex::common_utils::runtime_base {

namespace nb = nanobind;
using namespace lumvex::native;

// The one parameter of set_seed.
struct SeedArgs {
    nb::object seed;
};

// The largest seed numpy's global generator takes.
inline constexpr unsigned long long kLargestSeed = 0xFFFFFFFFull;

// set_seed hands one seed to every generator, so it must be one that all of
// them take: an int from 0 to 2**32 - 1 (numpy's generator takes no negative
// or larger one and no float, Python's random module no other number type
// than int and float), or, where `none_too`, None, which every generator of
// that framework takes as "seed afresh". Anything else would be refused by
// one generator after the ones before it were seeded; it is refused here,
// before any is, naming the parameter. The seed itself goes on unchanged;
// what is returned is its value, or nothing for None.
inline std::optional<unsigned long long> check_seed(nb::handle seed, bool none_too) {
    if (none_too && seed.is_none()) return std::nullopt;
    if (!PyLong_Check(seed.ptr()))
        fail(PyExc_TypeError, "set_seed: seed must be an int from 0 to 4294967295 (2**32 - 1){}; got {!r:.80} ({}){}",
             none_too ? " or None" : "", seed, lumvex::native::type_name(seed).c_str(),
             PyIndex_Check(seed.ptr()) ? ": give int(seed)" : "");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(seed.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0 && value >= 0 && static_cast<unsigned long long>(value) <= kLargestSeed)
        return static_cast<unsigned long long>(value);
    nb::object shown = overflow == 0
                           ? nb::str(nb::int_(value))
                           : nb::str(overflow < 0 ? "a negative int beyond 64 bits" : "an int beyond 64 bits");
    fail(PyExc_ValueError, "set_seed: seed must be an int from 0 to 4294967295 (2**32 - 1){}; got {}",
         none_too ? " or None" : "", shown);
}

// Records the seed in the process environment as PYTHONHASHSEED, which only
// interpreters started later read, and which they take only as "random" or
// the decimal digits of a number from 0 to 2**32 - 1: anything else stops
// them before they run a line. So a seed is written as the digits of its
// value (an int whose own text is something else, True say, included), and
// no seed (None: every generator seeded afresh) as "random", which gives each
// later interpreter fresh hash randomisation, as the generators get fresh
// entropy; leaving the variable as it was could keep an earlier call's fixed
// seed for them.
inline void record_hash_seed(nb::handle os, std::optional<unsigned long long> seed) {
    setitem(os.attr("environ"), nb::str("PYTHONHASHSEED"), nb::str(seed ? std::to_string(*seed).c_str() : "random"));
}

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
