// Argument checks every module shares.
//
// Parameters annotated as text (and a few others) accept exactly the given type:
// a subclass is refused as well as None, and the refusal happens before the
// function does anything else. A target mask is checked for its form in the
// same words wherever one is taken.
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

// ---- target masks ----

// The form of a target mask, as every routine that takes one states it when it
// refuses one.
extern const char *const kTargetMaskForm;

struct TargetMaskShape {
    Py_ssize_t rows = 0, columns = 0;
};

// The rows and columns of a target mask, read without converting the mask: its
// own shape when it has one, else the shape numpy reads from it (nested lists).
// Anything but two axes (a list of class ids, one one-hot row, a number), and a
// nested list whose rows differ in length, is refused with ValueError in the
// words of kTargetMaskForm. How many rows a routine needs is its own check.
TargetMaskShape target_mask_shape(nb::handle mask);

}  // namespace lumvex::native
