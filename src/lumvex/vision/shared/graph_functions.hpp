// The TensorFlow graph functions the Keras modules hand out.
//
// A TensorFlow graph function (tf.function) takes its lock when it is called,
// and when the arguments do not bind to its parameters it raises with the lock
// still held: from then on every call from another thread waits for it forever,
// so one mistaken call in one thread hangs every later run in the others. The
// graph functions the modules offer are of a subclass whose __call__ gives the
// lock back when a call fails.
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
// order after the subclass's.
inline nb::object base_call(nb::handle self) {
    nb::tuple mro =
        nb::borrow<nb::tuple>(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), "__mro__"));
    for (size_t k = 1; k < mro.size(); ++k) {
        nb::object own = nb::getattr(mro[k], "__dict__");
        if (nb::cast<bool>(own.attr("__contains__")("__call__"))) return own["__call__"];
    }
    raise(PyExc_TypeError, "a graph function's class has no __call__ to run");
}

// Calls the graph function; when the call fails, the lock it leaves held in
// this thread is released.
inline nb::object guarded_call(CallArgs &a) {
    nb::object call = base_call(a.self);
    try {
        return call(a.self, *a.args, **a.kwargs);
    } catch (nb::python_error &) {
        nb::object lock = nb::getattr(a.self, "_lock", nb::none());
        if (!lock.is_none() && nb::hasattr(lock, "_is_owned") && nb::cast<bool>(lock.attr("_is_owned")()))
            lock.attr("release")();
        throw;
    }
}

// The __call__ row of the subclass.
inline Function call_method() {
    return def("__call__", nullptr,
               {{"self", &CallArgs::self}, {"*args", &CallArgs::args}, {"**kwargs", &CallArgs::kwargs}}, guarded_call);
}

}  // namespace lumvex::vision::graph_functions
