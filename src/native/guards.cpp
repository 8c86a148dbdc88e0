// Context-manager guards.
#include "guards.hpp"

#include "errors.hpp"

namespace lumvex::native {

namespace {
// An error raised from C or C++ code carries no traceback yet: __exit__ gets None.
nb::object traceback_of(const nb::python_error &e) {
    nb::object tb = e.traceback();
    return tb.is_valid() ? tb : nb::none();
}
}  // namespace

nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)> &body) {
    nb::object exit = nb::getattr(nb::borrow(nb::handle((PyObject *)Py_TYPE(manager.ptr()))), "__exit__");
    nb::object enter = nb::getattr(nb::borrow(nb::handle((PyObject *)Py_TYPE(manager.ptr()))), "__enter__");
    nb::object entered = enter(manager);
    nb::object result;
    try {
        result = body(entered);
    } catch (nb::python_error &e) {
        nb::object suppress = exit(manager, e.type(), e.value(), traceback_of(e));
        int t = PyObject_IsTrue(suppress.ptr());
        if (t < 0) throw nb::python_error();
        if (t) return nb::none();
        throw;
    } catch (...) {
        // A C++ error: let the manager see it as the Python error it becomes.
        set_error_from_current_exception();
        nb::python_error err;
        nb::object suppress = exit(manager, err.type(), err.value(), traceback_of(err));
        int t = PyObject_IsTrue(suppress.ptr());
        if (t < 0) throw nb::python_error();
        if (t) return nb::none();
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
