// Exact-type argument checks.
#include "checks.hpp"

#include "errors.hpp"
#include "ops.hpp"
#include "py.hpp"

#include <cstdio>

namespace lumvex::native {

namespace {
[[noreturn]] void refuse(nb::handle value, const char *name, const char *expected) {
    char buf[700];
    std::snprintf(buf, sizeof buf, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                  expected, Py_TYPE(value.ptr())->tp_name);
    raise(PyExc_TypeError, buf);
}
}  // namespace

void check_exact(nb::handle value, const char *name, PyTypeObject *type, bool none_ok) {
    if (Py_TYPE(value.ptr()) == type) return;
    if (none_ok && value.is_none()) return;
    refuse(value, name, type->tp_name);
}

void check_instance(nb::handle value, const char *name, nb::handle type, bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (is_instance(value, type)) return;
    refuse(value, name, reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name);
}

}  // namespace lumvex::native
