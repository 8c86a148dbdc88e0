// Raising Python exceptions from C++ and chaining them as the interpreter does;
// issuing a warning.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <utility>

namespace lumvex::native {

namespace nb = nanobind;

// Raises exc_type(message) (sets the error indicator and throws nb::python_error).
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);
[[noreturn]] void raise(nb::handle exc_type, const std::string &message);
// Raises an exception instance already made.
[[noreturn]] void raise_instance(nb::handle exc);

// Raises exc_type with a message made by str.format in the interpreter, so that any
// text a caller's object gives (lone surrogates included) reaches the message intact.
template <typename... Args>
[[noreturn]] void fail(PyObject *exc_type, const char *format, Args &&...args) {
    nb::object message = nb::str(format).attr("format")(std::forward<Args>(args)...);
    raise_instance(nb::handle(exc_type)(message));
}

// `raise new from cause`: __cause__ set, context suppressed in tracebacks.
[[noreturn]] void raise_from(nb::handle exc, const nb::python_error &cause);
// `raise new` inside `except`: the caught error becomes the implicit __context__.
[[noreturn]] void raise_in_context(nb::handle exc, const nb::python_error &context);

// Runs `body` as the block of `except` for `handled` would run: while it runs,
// `handled` is the exception being handled, so every exception raised inside
// (by Python code or by raise()) gets it as its implicit __context__. The
// previous handled exception is restored however the body ends.
nb::object while_handling(const nb::python_error &handled, const std::function<nb::object()> &body);

// warnings.warn(message): one UserWarning, attributed to the caller of the
// package's function (stacklevel 1 from C++).
void warn_user(nb::handle message);

// Turns the C++ exception in flight into a Python error indicator; use inside a
// catch(...) at a C API boundary.
void set_error_from_current_exception();

}  // namespace lumvex::native
