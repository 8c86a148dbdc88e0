// The interpreter's operators as checked calls.
#include "ops.hpp"

#include "errors.hpp"

#include <string>

namespace lumvex::native {

nb::object checked(PyObject *result) {
    // Null means the C call has already set an error, which python_error picks up. Pass new
    // references only: steal adds no count, so a borrowed one would be released once too often.
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// None as the third argument means no modulus, as in two-argument pow().
nb::object power(nb::handle a, nb::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

nb::object compare(nb::handle a, nb::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool compare_bool(nb::handle a, nb::handle b, int op) { return truthy(compare(a, b, op)); }

bool equals_text(nb::handle a, const char *text) { return compare_bool(a, nb::str(text), Py_EQ); }

nb::object getitem(nb::handle obj, nb::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

nb::object getitem(nb::handle obj, Py_ssize_t i) {
    // The key object owns the new int until the lookup has returned.
    nb::object key = checked(PyLong_FromSsize_t(i));
    return getitem(obj, key);
}

void setitem(nb::handle obj, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

bool contains(nb::handle container, nb::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_instance(nb::handle obj, nb::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object getattr_or_none(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // The error must be cleared before returning normally, or it would surface later in unrelated
    // code.
    PyErr_Clear();
    return nb::none();
}

nb::object iterator_of(nb::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it) return nb::steal(it);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    // An invalid object, not None: callers test is_valid() before using it.
    return nb::object();
}

nb::object field(nb::handle record, const char *record_name, const char *name) {
    PyObject *r = PyObject_GetAttrString(record.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // Constructing this takes the pending AttributeError out of the interpreter, so the Python
    // calls below run with no error set, and keeps it for raise_from to attach as the cause.
    nb::python_error missing;
    nb::object error =
        nb::handle(PyExc_AttributeError)(nb::str("{} has no field '{}'").attr("format")(record_name, name));
    // What the interpreter's own error carries: the missing name and the object it was looked up on.
    nb::setattr(error, "name", nb::str(name));
    nb::setattr(error, "obj", record);
    raise_from(error, missing);
}

nb::object full_slice() { return checked(PySlice_New(nullptr, nullptr, nullptr)); }

nb::object format_value(nb::handle value) {
    nb::str spec("");
    return checked(PyObject_Format(value.ptr(), spec.ptr()));
}

Py_ssize_t to_ssize(nb::handle x) {
    Py_ssize_t v = PyNumber_AsSsize_t(x.ptr(), PyExc_OverflowError);
    // -1 is also a legitimate result, so only a pending error tells failure apart: an x of -1
    // returns -1, while a str raises TypeError.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

Py_ssize_t to_size(nb::handle x, const char *what) {
    Py_ssize_t v = to_ssize(x);
    // With `what` "an axis length" and x = -2 the message reads "an axis length must not be
    // negative, got -2".
    if (v < 0) raise(PyExc_ValueError, std::string(what) + " must not be negative, got " + std::to_string(v));
    return v;
}

double to_double(nb::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

Py_ssize_t extent(nb::handle x, Py_ssize_t axis) {
    // The axis goes through `__getitem__`, so for a tuple shape (2, 3) axis -1 gives 3 and axis 2
    // raises IndexError.
    return to_size(getitem(nb::getattr(x, "shape"), axis), "an axis length");
}

std::vector<nb::object> unpack(nb::handle iterable, size_t n) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    std::vector<nb::object> out;
    for (;;) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on failure; without this test an error
            // inside the iterator would pass for a short input.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // Tested after fetching, so one item beyond n is consumed: with n = 2 and [1, 2, 3],
        // reading 3 raises. An endless iterator therefore stops too.
        if (out.size() == n) {
            // No nb::object owns `next` yet and raise() throws, so its reference is dropped by
            // hand.
            Py_DECREF(next);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(nb::steal(next));
    }
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

}  // namespace lumvex::native
