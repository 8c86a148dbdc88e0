// Small conveniences over the interpreter's values.
#include "py.hpp"

namespace lumvex::native {

bool truthy(nb::handle h) {
    // -1 reports an error raised by the object's own truth test.
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

std::string str(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

std::string repr(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

std::string type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

bool equal(nb::handle a, nb::handle b) {
    // Identical objects count as equal without calling `__eq__`, so a nan object equals itself
    // here, unlike in compare_bool.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace lumvex::native
