// lumvex.vision.keras_attribution: how the model is called.
//
// An eager Keras call costs several times a call of the same model through a
// graph function, and a run makes hundreds of them, so a Keras model is called
// through one. Its trace leaves the batch axis open: the batches of a level,
// the single images of the batching check, the blends and later runs on the
// same model all reuse one trace per image shape. The graph function is kept
// per model for as long as the model lives: the cache refers to the model only
// weakly, and so does the traced function (it reads the model through a weak
// reference, and only while tracing), so keeping the function never keeps the
// model; when the model goes, its entry goes with it.
#include "attribution.hpp"

namespace lumvex::keras_attribution {

namespace {

// The traced body: the model, read through its weak reference, on the batch.
nb::object model_call(Call &c) {
    nb::object model = c.captured("model")();
    if (model.is_none()) raise(PyExc_ReferenceError, "the model of this graph function is no longer alive");
    return model(c["x"]);
}

// The weak reference's callback: drops the entry of a model that has gone.
nb::object forget(Call &c) {
    nb::handle cache = c.captured("cache"), key = c.captured("key");
    nb::object entry = cache.attr("get")(key);
    if (!entry.is_none() && getitem(entry, 0).is(c["ref"])) cache.attr("pop")(key, nb::none());
    return nb::none();
}

bool is_keras_model(nb::handle model) {
    nb::object keras;
    try {
        keras = import("keras");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
    return is_instance(model, keras.attr("Model"));
}

}  // namespace

nb::object compiled_forward(nb::handle cache, nb::handle model, nb::handle image_shape) {
    if (!is_keras_model(model)) return nb::borrow(model);
    nb::object tf = own("tf");
    nb::object key = import("builtins").attr("id")(model);
    nb::object entry = cache.attr("get")(key);
    nb::object function;
    if (!entry.is_none() && getitem(entry, 0)().is(model)) {
        function = getitem(entry, 1);
    } else {
        nb::object forget_entry = local_function(kModule, "hierarchical_perturbation", "forget")
                                      .param("ref")
                                      .capture("cache", cache)
                                      .capture("key", key)
                                      .body(forget)
                                      .build();
        nb::object ref = import("weakref").attr("ref")(model, forget_entry);
        nb::object call = local_function(kModule, "hierarchical_perturbation", "model_call")
                              .param("x")
                              .capture("model", ref)
                              .body(model_call)
                              .build();
        function = tf.attr("function")(call, "autograph"_a = false);
        setitem(cache, key, nb::make_tuple(ref, function));
    }
    // Batches of any length of this image shape share one trace.
    nb::list shape;
    shape.append(nb::none());
    bool first = true;
    for (nb::handle extent : image_shape) {
        if (!first) shape.append(extent);
        first = false;
    }
    function.attr("get_concrete_function")(tf.attr("TensorSpec")(nb::tuple(shape), tf.attr("float32")));
    return function;
}

}  // namespace lumvex::keras_attribution
