// Argument checks every module shares.
#include "checks.hpp"

#include "buffer.hpp"
#include "errors.hpp"
#include "imports.hpp"
#include "ops.hpp"
#include "py.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace lumvex::native {

namespace {
// Turns a wrong argument into a Python exception before a routine uses it. The two type checks
// return silently on a match and otherwise share one TypeError wording, while the target mask
// check reads a shape, insists on two axes and returns them as rows and columns.
[[noreturn]] void refuse(nb::handle value, const char *name, const char *expected) {
    char buf[700];
    // Three texts of up to 200 bytes and 48 bytes of fixed wording make 648, which fits the buffer
    // with its terminator.
    std::snprintf(buf, sizeof buf, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                  Py_TYPE(value.ptr())->tp_name);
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
    // The cast needs `type` to be a single class; a tuple of classes has no tp_name to read.
    refuse(value, name, reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name);
}

const char *const kTargetMaskForm =
    "target_mask must be a 2-D array with one row per target and one column per model output, 1 marking the "
    "row's class (for classes 3 and 7: np.eye(num_classes)[[3, 7]])";

TargetMaskShape target_mask_shape(nb::handle mask) {
    nb::object shape = getattr_or_none(mask, nb::str("shape"));
    if (shape.is_none()) {
        try {
            shape = import("numpy").attr("asarray")(mask).attr("shape");
        } catch (nb::python_error &e) {
            // Only ValueError is reworded, with numpy's error kept as the cause; other errors pass
            // through unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            nb::object error =
                nb::handle(PyExc_ValueError)(nb::str("{}; its rows differ in length").attr("format")(kTargetMaskForm));
            raise_from(error, e);
        }
    }
    std::vector<Py_ssize_t> dims;
    for (nb::handle d : shape) dims.push_back(to_size(d, "a target_mask extent"));
    if (dims.size() == 0)
        fail(PyExc_ValueError, "{}; got {} {!r:.60}", kTargetMaskForm, text(lumvex::native::type_name(mask)), mask);
    // A list of class ids such as [3, 7] arrives here with shape (2,).
    if (dims.size() == 1)
        raise(PyExc_ValueError, std::string(kTargetMaskForm) + "; got a 1-D array of shape " + shape_text(dims) +
                                    " (a list of class ids, or a single one-hot row, needs one row per target)");
    if (dims.size() != 2) raise(PyExc_ValueError, std::string(kTargetMaskForm) + "; got shape " + shape_text(dims));
    return {dims[0], dims[1]};
}

}  // namespace lumvex::native
