// The interpreter's operators as checked calls: each raises the interpreter's own
// error as nb::python_error. What nanobind's object API already does is not
// repeated here: use a + b, a - b, a * b, a / b, a % b, -a, a.floor_div(b) and
// the in-place forms (a *= b calls __imul__); a.equal(b), a.not_equal(b), a < b ...
// (PyObject_RichCompareBool); nb::int_(x) (int(x)), nb::float_(x), nb::list(x),
// nb::slice(start, stop, step), nb::len(x).
#pragma once

#include "py.hpp"

#include <vector>

namespace lumvex::native {

// Owns the new reference a C API call returned, or raises the error it set.
nb::object checked(PyObject *result);

// a ** b.
nb::object power(nb::handle a, nb::handle b);

// `a <op> b` as the interpreter evaluates it: the result object itself (a tensor
// for tensors), before any truth test. op is Py_EQ, Py_LT, ...
nb::object compare(nb::handle a, nb::handle b, int op);
// `if a <op> b:`: the truth of that result. Unlike a.equal(b), no identity
// shortcut (nan == nan stays False, a tensor still meets its own truth test).
bool compare_bool(nb::handle a, nb::handle b, int op);
// `if a == "text":` (a caller's object answers by its own __eq__).
bool equals_text(nb::handle a, const char *text);

// obj[key], read now (nb's obj[key] is a lazy accessor).
nb::object getitem(nb::handle obj, nb::handle key);
// obj[i] with an int key through __getitem__ like Python code (nb's obj[i]
// takes the sequence protocol, which not every indexable type has).
nb::object getitem(nb::handle obj, Py_ssize_t i);
// obj[key] = value.
void setitem(nb::handle obj, nb::handle key, nb::handle value);
// len(obj), signed for index arithmetic.
Py_ssize_t length(nb::handle obj);
// value in container.
bool contains(nb::handle container, nb::handle value);
// isinstance(obj, type) for a Python type object (or tuple of them).
bool is_instance(nb::handle obj, nb::handle type);
// getattr(obj, name, None): only AttributeError counts as missing.
nb::object getattr_or_none(nb::handle obj, nb::handle name);
// iter(value), or an invalid object when the value cannot be iterated (the
// TypeError iter() raises; any other error passes on). Taking an iterator
// reads nothing of a list, and a one-shot iterator is its own.
nb::object iterator_of(nb::handle value);
// record.name for a field of the run configuration: a missing field raises
// AttributeError naming the record as the caller knows it ("config.vision_config
// has no field 'lr'"), with the interpreter's own AttributeError as its cause.
nb::object field(nb::handle record, const char *record_name, const char *name);
// The slice `:`.
nb::object full_slice();
// format(value, ""): what "{}".format(value) puts in its place.
nb::object format_value(nb::handle value);
// operator.index(x) as a C integer: the interpreter's TypeError for a value that
// is not an integer, OverflowError for one that does not fit.
Py_ssize_t to_ssize(nb::handle x);
// to_ssize that also refuses a negative value with ValueError naming `what`.
Py_ssize_t to_size(nb::handle x, const char *what);
// float(x) as a C double, with the interpreter's errors.
double to_double(nb::handle x);
// The length of axis `axis` of x.shape (which a caller's object may make
// anything), as a non-negative C integer.
Py_ssize_t extent(nb::handle x, Py_ssize_t axis);

// `a, b, ... = iterable` for n names, with the interpreter's unpacking errors.
std::vector<nb::object> unpack(nb::handle iterable, size_t n);

}  // namespace lumvex::native
