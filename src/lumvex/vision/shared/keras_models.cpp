// How the Keras routines call a caller's model outside their own graphs (see
// keras_models.hpp).
#include "keras_models.hpp"

#include <utility>

namespace lumvex::vision::keras_models {

using namespace lumvex::native;

nb::object widened(nb::handle tf, nb::handle scores) {
    nb::object dtype = getattr_or_none(scores, nb::str("dtype"));
    if (dtype.is_none()) return nb::borrow(scores);
    if (!compare_bool(tf.attr("float16"), dtype, Py_EQ) && !compare_bool(tf.attr("bfloat16"), dtype, Py_EQ))
        return nb::borrow(scores);
    return tf.attr("cast")(scores, tf.attr("float32"));
}

namespace {

// The traced body's state: the model, through its weak reference, and the
// routine's TensorFlow module.
struct ModelRef {
    nb::object model, tf;
};

struct XArgs {
    nb::object x;
};

// The traced body: the model, read through its weak reference, on the batch;
// 16-bit scores are widened inside the graph, whose trace a model of any other
// precision leaves as it was.
nb::object model_call(ModelRef &s, XArgs &a) {
    nb::object model = s.model();
    if (model.is_none()) raise(PyExc_ReferenceError, "the model of this graph function is no longer alive");
    return widened(s.tf, model(a.x));
}

// The weak reference's callback state: the cache and the model's key in it.
struct CacheEntry {
    nb::object cache, key;
};

struct RefArgs {
    nb::object ref;
};

// The weak reference's callback: drops the entry of a model that has gone.
nb::object forget(CacheEntry &s, RefArgs &a) {
    nb::object entry = s.cache.attr("get")(s.key);
    if (!entry.is_none() && getitem(entry, 0).is(a.ref)) s.cache.attr("pop")(s.key, nb::none());
    return nb::none();
}

bool is_keras_layer(nb::handle model) {
    nb::object keras;
    try {
        keras = import("keras");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
    return is_instance(model, keras.attr("layers").attr("Layer"));
}

}  // namespace

nb::object model_function(ModelCache &cache, nb::handle tf, const char *module, const char *routine, nb::handle model,
                          nb::handle batch_shape) {
    if (!is_keras_layer(model)) return nb::borrow(model);
    nb::object key = import("builtins").attr("id")(model);
    nb::object entry = cache.models.attr("get")(key);
    nb::object function;
    if (!entry.is_none() && getitem(entry, 0)().is(model)) {
        function = getitem(entry, 1);
    } else {
        nb::object forget_entry = local_function(module, routine, "forget")
                                      .body(forget, {{"ref", &RefArgs::ref}}, CacheEntry{cache.models, key})
                                      .build();
        nb::object ref = import("weakref").attr("ref")(model, forget_entry);
        nb::object call = local_function(module, routine, "model_call")
                              .body(model_call, {{"x", &XArgs::x}}, ModelRef{ref, nb::borrow(tf)})
                              .build();
        function = tf.attr("function")(call, "autograph"_a = false);
        setitem(cache.models, key, nb::make_tuple(ref, function));
    }
    // Batches of any length of this image shape share one trace.
    nb::list shape;
    for (nb::handle extent : batch_shape) shape.append(length(shape) == 0 ? nb::none() : nb::borrow(extent));
    function.attr("get_concrete_function")(tf.attr("TensorSpec")(nb::tuple(shape), tf.attr("float32")));
    return function;
}

}  // namespace lumvex::vision::keras_models
