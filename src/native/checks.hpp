// Exact-type argument checks.
//
// Parameters annotated as text (and a few others) accept exactly the given type:
// a subclass is refused as well as None, and the refusal happens before the
// function does anything else.
#pragma once

#include <nanobind/nanobind.h>

namespace lumvex::native {

namespace nb = nanobind;

// Raises TypeError "Argument 'NAME' has incorrect type (expected T, got U)"
// unless type(value) is exactly `type` (or value is None and none_ok).
void check_exact(nb::handle value, const char *name, PyTypeObject *type, bool none_ok = false);
inline void check_str(nb::handle value, const char *name, bool none_ok = false) {
    check_exact(value, name, &PyUnicode_Type, none_ok);
}
// isinstance test with the same message (for parameters that take subclasses).
void check_instance(nb::handle value, const char *name, nb::handle type, bool none_ok = false);

}  // namespace lumvex::native
