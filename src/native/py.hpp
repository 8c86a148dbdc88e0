// Small conveniences over the interpreter's values.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace lumvex::native {

namespace nb = nanobind;
using namespace nb::literals;

// The interpreter's truth test (raises like `if x:` would).
bool truthy(nb::handle h);
// str(h) as UTF-8.
std::string str(nb::handle h);
// repr(h) as UTF-8.
std::string repr(nb::handle h);
// The type's __name__ (what the interpreter shows in messages).
std::string type_name(nb::handle h);
inline nb::object none() { return nb::none(); }
inline nb::str text(const std::string &s) { return nb::str(s.data(), s.size()); }
// a == b by the interpreter's rules.
bool equal(nb::handle a, nb::handle b);

}  // namespace lumvex::native
