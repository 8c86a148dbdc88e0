// Context-manager guards.
#include "guards.hpp"

#include "errors.hpp"
#include "py.hpp"

namespace lumvex::native {

namespace {
// An error raised from C or C++ code carries no traceback yet: __exit__ gets None.
nb::object traceback_of(const nb::python_error &e) {
    nb::object tb = e.traceback();
    return tb.is_valid() ? tb : nb::none();
}

// __exit__ for a body that raised `e`: called, and its answer tested, as inside
// `except`, so that an error either raises carries the body's error as its
// __context__, as a `with` statement would. True when __exit__ asks to
// suppress `e`.
bool exit_with_error(nb::handle exit, nb::handle manager, const nb::python_error &e) {
    nb::object suppress = while_handling(
        e, [&]() -> nb::object { return nb::bool_(truthy(exit(manager, e.type(), e.value(), traceback_of(e)))); });
    return suppress.is(Py_True);
}
}  // namespace

nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)> &body) {
    nb::object type = nb::borrow(nb::handle((PyObject *)Py_TYPE(manager.ptr())));
    nb::object enter = nb::getattr(type, "__enter__");
    nb::object exit = nb::getattr(type, "__exit__");
    nb::object entered = enter(manager);
    nb::object result;
    try {
        result = body(entered);
    } catch (nb::python_error &e) {
        if (exit_with_error(exit, manager, e)) return nb::none();
        throw;
    } catch (...) {
        // A C++ error: let the manager see it as the Python error it becomes.
        set_error_from_current_exception();
        nb::python_error err;
        if (exit_with_error(exit, manager, err)) return nb::none();
        throw err;
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result.is_valid() ? result : nb::none();
}

void with_context_void(nb::handle manager, const std::function<void(nb::handle)> &body) {
    with_context(manager, [&](nb::handle entered) {
        body(entered);
        return nb::none();
    });
}

}  // namespace lumvex::native
