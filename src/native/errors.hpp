// Raising Python exceptions from C++ and chaining them as the interpreter does.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace lumvex::native {

namespace nb = nanobind;

// Raises exc_type(message) (sets the error indicator and throws nb::python_error).
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);
[[noreturn]] void raise(nb::handle exc_type, const std::string &message);
// Raises an exception instance already made.
[[noreturn]] void raise_instance(nb::handle exc);

// `raise new from cause`: __cause__ set, context suppressed in tracebacks.
[[noreturn]] void raise_from(nb::handle exc, const nb::python_error &cause);
// `raise new` inside `except`: the caught error becomes the implicit __context__.
[[noreturn]] void raise_in_context(nb::handle exc, const nb::python_error &context);

// Turns the C++ exception in flight into a Python error indicator; use inside a
// catch(...) at a C API boundary.
void set_error_from_current_exception();

}  // namespace lumvex::native
