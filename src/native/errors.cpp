// Raising Python exceptions from C++ and chaining them as the interpreter does;
// issuing a warning.
#include "errors.hpp"

#include <exception>
#include <stdexcept>

namespace lumvex::native {

void warn_user(nb::handle message) {
    using namespace nb::literals;
    nb::module_::import_("warnings").attr("warn")(message, nb::handle(PyExc_UserWarning), "stacklevel"_a = 1);
}

void raise(PyObject *exc_type, const std::string &message) {
    PyErr_SetString(exc_type, message.c_str());
    throw nb::python_error();
}

void raise(nb::handle exc_type, const std::string &message) { raise(exc_type.ptr(), message); }

namespace {
// What `raise exc` raises: an exception instance itself, an exception class
// called without arguments; anything else is the interpreter's TypeError. The
// object raised may come from a replaceable module name, so it is never taken
// on trust as an exception.
nb::object exception_of(nb::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) return nb::borrow(exc);
    if (PyExceptionClass_Check(exc.ptr())) {
        nb::object made = exc();
        if (PyExceptionInstance_Check(made.ptr())) return made;
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", exc.ptr(),
                     Py_TYPE(made.ptr())->tp_name);
        throw nb::python_error();
    }
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
}
}  // namespace

void raise_instance(nb::handle exc) {
    nb::object e = exception_of(exc);
    PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
    throw nb::python_error();
}

namespace {
// Sets the error indicator to an exception whose chain is already set. Unlike
// PyErr_SetObject this does no implicit chaining, which would replace the context
// with whatever exception the caller is handling when it calls us.
[[noreturn]] void raise_chained(nb::handle exc) {
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()), PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

// An exception is never its own context: raising the handled exception again
// leaves its chain as it was, as the interpreter does.
void set_context(nb::handle exc, const nb::python_error &context) {
    if (!exc.is(context.value())) PyException_SetContext(exc.ptr(), Py_NewRef(context.value().ptr()));
}
}  // namespace

void raise_from(nb::handle exc_arg, const nb::python_error &cause) {
    // As `raise exc from cause` inside the handler of `cause`.
    nb::object exc = exception_of(exc_arg);
    set_context(exc, cause);
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.value().ptr()));
    raise_chained(exc);
}

void raise_in_context(nb::handle exc_arg, const nb::python_error &context) {
    nb::object exc = exception_of(exc_arg);
    set_context(exc, context);
    raise_chained(exc);
}

nb::object while_handling(const nb::python_error &handled, const std::function<nb::object()> &body) {
    struct Restore {
        PyObject *previous;  // new reference or null (nothing was being handled)
        ~Restore() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } restore{PyErr_GetHandledException()};
    PyErr_SetHandledException(handled.value().ptr());
    return body();
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const nb::cast_error &) {
        // nanobind's text for this is the C++ type's ("std::bad_cast"), which says
        // nothing to a Python caller.
        PyErr_SetString(PyExc_TypeError, "a value could not be converted to the type this operation needs");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace lumvex::native
