// Context-manager guards: `with ctx: body` from C++.
//
// __exit__ always runs: with (None, None, None) after a normal exit, and with the
// exception's type, value and traceback when the body raised, in which case a
// true result from __exit__ suppresses the error as a `with` statement would.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace lumvex::native {

namespace nb = nanobind;

// Returns the body's result, or None when __exit__ suppressed an error.
nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle entered)> &body);

// Same, for bodies without a result.
void with_context_void(nb::handle manager, const std::function<void(nb::handle entered)> &body);

}  // namespace lumvex::native
