// The TensorFlow graph functions the Keras modules hand out.
//
// A TensorFlow graph function (tf.function) takes its lock (a reentrant one) when
// it is called, and when the arguments do not bind to its parameters it raises
// with that level of the lock still held: from then on every call from another
// thread waits for it forever, so one mistaken call in one thread hangs every
// later run in the others. Every graph function the modules offer (the
// module-level ones, and the ones their factories make per call) is of a
// subclass whose __call__ gives such a level back when a call fails.
//
// Only the level the failed call itself left held is given back: a call made
// while this thread already holds the lock (the same graph function called again
// while its first trace runs) and that fails in its body has given its own level
// back already, and the level still held is the outer call's, which the outer
// call releases itself.
#pragma once

#include "native.hpp"

namespace lumvex::vision::graph_functions {

namespace nb = nanobind;
using namespace lumvex::native;

struct CallArgs {
    nb::object self;
    nb::tuple args;
    nb::dict kwargs;
};

// The graph function's own __call__: the first one along the class's method
// order that is not a native function (the subclass's guarded __call__).
inline nb::object base_call(nb::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    PyObject *mro = type->tp_mro;  // a tuple once the type is ready
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    nb::str name("__call__");
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *own = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, k))->tp_dict;  // borrowed
        if (!own) continue;
        PyObject *call = PyDict_GetItemWithError(own, name.ptr());  // borrowed
        if (!call && PyErr_Occurred()) throw nb::python_error();
        if (call && !is_native_function(call)) return nb::borrow(call);
    }
    raise(PyExc_TypeError, "a graph function's class has no __call__ to run");
}

// How many levels of `lock` this thread holds, or -1 when the lock cannot say
// (no lock, or one that is not a reentrant lock of the threading module's kind).
inline Py_ssize_t held_levels(nb::handle lock) {
    if (!lock.is_valid() || lock.is_none()) return -1;
    try {
        nb::object count = nb::getattr(lock, "_recursion_count", nb::none());
        if (count.is_none()) return -1;
        count = count();
        if (!PyLong_CheckExact(count.ptr())) return -1;
        Py_ssize_t levels = PyLong_AsSsize_t(count.ptr());
        if (levels < 0) {
            PyErr_Clear();
            return -1;
        }
        return levels;
    } catch (nb::python_error &) {
        return -1;  // a lock that cannot say is left as it is
    }
}

// Calls the graph function; when the call fails, the level of the lock that it
// left held in this thread is released (none when it held none on return).
inline nb::object guarded_call(CallArgs &a) {
    nb::object call = base_call(a.self);
    nb::object lock = nb::getattr(a.self, "_lock", nb::none());
    Py_ssize_t before = held_levels(lock);
    try {
        return call(a.self, *a.args, **a.kwargs);
    } catch (nb::python_error &) {
        if (before >= 0)
            for (Py_ssize_t after = held_levels(lock); after > before; --after) lock.attr("release")();
        throw;
    }
}

// The __call__ row of the subclass.
inline Function call_method() {
    return def("__call__", nullptr,
               {{"self", &CallArgs::self}, {"*args", &CallArgs::args}, {"**kwargs", &CallArgs::kwargs}}, guarded_call);
}

struct ReduceArgs {
    nb::object self;
};

// A graph function pickles and copies as what its module holds under its
// qualified name, as a Python function does. One that a factory made (its
// qualified name holds "<locals>") cannot be found that way, and pickling
// refuses it as the local object it is; copy and deepcopy give the function
// itself either way, as for a Python function.
inline nb::object reduce_by_name(ReduceArgs &a) { return nb::getattr(a.self, "__qualname__"); }

// The __reduce__ row of the subclass.
inline Function reduce_method() { return def("__reduce__", nullptr, {{"self", &ReduceArgs::self}}, reduce_by_name); }

// The guarded class of a module's graph functions is kept in the interpreter's
// state dictionary under `key` (the module's name and the class's), so that the
// graph functions its factories make after loading get it too.
inline void keep_class(const char *key, nb::handle cls) {
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!registry) raise(PyExc_RuntimeError, "the interpreter keeps no state dictionary");
    if (PyDict_SetItemString(registry, key, cls.ptr()) < 0) throw nb::python_error();
}

// `compiled` (what tf.function returned) made of the class kept under `key`, when
// it is of the graph-function class that one derives from; anything else (a
// replaced tf.function's result) is returned as it is.
inline nb::object guarded(nb::object compiled, const char *key) {
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject *cls = registry ? PyDict_GetItemString(registry, key) : nullptr;   // borrowed
    if (!cls || !PyType_Check(cls)) return compiled;
    PyObject *base = reinterpret_cast<PyObject *>(reinterpret_cast<PyTypeObject *>(cls)->tp_base);
    if (reinterpret_cast<PyObject *>(Py_TYPE(compiled.ptr())) == base) nb::setattr(compiled, "__class__", cls);
    return compiled;
}

}  // namespace lumvex::vision::graph_functions
